/*
 * Parses setting texts into numbers, with an empty optional for text that gives no valid value.
 */
#include "plugin/stage/StageSettings.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>

namespace quorvel {

std::optional<uint64_t> ParseAffinityText(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    // Base 0 lets the prefix choose: "0x10" is 16, "010" is 8 and "10" is ten.
    const unsigned long long value = std::strtoull(begin, &end, 0);
    if (end == begin || errno == ERANGE) return std::nullopt;
    return static_cast<uint64_t>(value);
}

std::optional<int> ParsePortText(const std::string& text) {
    int port = 0;
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, port);
    // The whole text has to be digits, so "80 " and "" are refused.
    if (error != std::errc() || at != end || port < 1 || port > 65535) return std::nullopt;
    return port;
}

}  // namespace quorvel
