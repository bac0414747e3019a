#pragma once

// The readings of the stage's host parameters that are more than a lookup.

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel {

// The online job service the stage names when the host names none: a name
// under the reserved ".invalid" domain, so that nothing (a log-on name and
// password least of all) leaves the machine unless the host sets
// QUORVEL_SERVER.
constexpr char kDefaultOnlineHost[] = "jobservice.quorvel.invalid";
constexpr int kDefaultOnlinePort = 443;

// No processor mask given: in live mode the output thread takes the audio
// thread's processors.
constexpr uint64_t kAffinityUnset = ~uint64_t{0};

// QUORVEL_Affinity: an unsigned 64-bit number, hexadecimal after 0x, octal
// after a leading 0, else decimal; leading blanks and a sign accepted,
// trailing text ignored. Nothing for a text that is no number or does not
// fit.
std::optional<uint64_t> ParseAffinityText(const std::string& text);

// QUORVEL_SERVER_PORT: a whole decimal number from 1 to 65535, else nothing.
std::optional<int> ParsePortText(const std::string& text);

}  // namespace quorvel
