// The JSON file layer of every storage provider: parse with precise error
// codes, load with retries, save through a temporary entry and a rename.

#include <rapidjson/document.h>
#include <rapidjson/ostreamwrapper.h>
#include <rapidjson/prettywriter.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "plugin/host/JsonParse.hpp"
#include "plugin/host/Logging.hpp"
#include "plugin/host/PresetProvider.hpp"

namespace quorvel {

namespace {

constexpr int kNoSuchEntry = 2;  // ENOENT
constexpr int kIoError = 5;      // EIO

// True for anything stat can reach, links followed. A failure of any kind, such as a directory
// that may not be searched, counts as absent.
bool Exists(const char* path) {
    struct stat status {};
    return ::stat(path, &status) == 0;
}

// Computed before any other code of the library runs, read only afterwards.
const bool g_in_container = DetectContainer();

// Splits the wait because nanosleep takes less than a full second in its nanosecond field: 1500 ms
// becomes 1 s and 500000000 ns. A signal ends the call early with the rest written back to
// `remaining`, and the loop sleeps on for that rest.
void SleepFor(std::chrono::milliseconds wait) {
    timespec remaining{static_cast<time_t>(wait.count() / 1000), static_cast<long>(wait.count() % 1000) * 1000000L};
    while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {}
}

// LoadJson calls through these pointers without a null test; SetLoadJsonHooks keeps them non-null.
std::atomic<bool (*)()> g_in_container_hook{&IsInContainer};
std::atomic<void (*)(std::chrono::milliseconds)> g_sleep_hook{&SleepFor};

// Provider code of each RapidJSON parse error code 0 to 17: an empty text,
// content that cannot be taken (a second value, a bad encoding, a number
// too big), a syntax error that a text cut short would also give, or a
// stopped parse.
constexpr int kProviderCodes[] = {
    kJsonContentError, kJsonEmpty,        kJsonContentError, kJsonSyntaxError, kJsonSyntaxError, kJsonSyntaxError,
    kJsonSyntaxError,  kJsonSyntaxError,  kJsonSyntaxError,  kJsonSyntaxError, kJsonSyntaxError, kJsonSyntaxError,
    kJsonContentError, kJsonContentError, kJsonSyntaxError,  kJsonSyntaxError, kJsonStopped,     kJsonStopped,
};

// A code past the end of the table counts as a content error, which LoadJson does not retry.
int ProviderCode(rapidjson::ParseErrorCode code) {
    const auto index = static_cast<std::size_t>(code);
    return index < std::size(kProviderCodes) ? kProviderCodes[index] : kJsonContentError;
}

// Failures that may pass by themselves: an entry caught half written reads as empty or cut short,
// and the system codes report an interrupted or busy resource.
bool RetriedPersistently(int code) {
    switch (code) {
        case kJsonSyntaxError:
        case kJsonEmpty:
        case EINTR:
        case EAGAIN:
        case EBUSY:
        case EPIPE:
            return true;
        default:
            return false;
    }
}

}  // namespace

bool DetectContainer() {
    if (std::getenv("KUBERNETES_SERVICE_HOST") != nullptr) return true;
    return Exists("/.dockerenv") || Exists("/run/.containerenv");
}

bool IsInContainer() { return g_in_container; }

// A null member puts the built-in function back. Passing the returned hooks in again restores the
// former state. The two exchanges are separate, so a concurrent load may see one new and one old
// hook.
LoadJsonHooks SetLoadJsonHooks(const LoadJsonHooks& hooks) {
    LoadJsonHooks previous;
    previous.in_container =
        g_in_container_hook.exchange(hooks.in_container != nullptr ? hooks.in_container : &IsInContainer);
    previous.sleep = g_sleep_hook.exchange(hooks.sleep != nullptr ? hooks.sleep : &SleepFor);
    return previous;
}

bool CPreset_Provider::ParseJson(rapidjson::Document& document, const std::filesystem::path& name) {
    ClearError();
    std::unique_ptr<std::istream> in = OpenRead(name, std::ios_base::in);
    if (!in) {
        if (LastError() == 0) SetLastError(kNoSuchEntry);
        return false;
    }
    // Cleared so that a nonzero value after a failed read comes from that read and not from an
    // earlier call.
    errno = 0;
    if (in->peek() == std::char_traits<char>::eof()) {
        // A read error before the first byte is not an empty entry.
        SetLastError(in->bad() ? (errno != 0 ? errno : kIoError) : kJsonEmpty);
        return false;
    }
    errno = 0;
    const rapidjson::ParseResult result = ParseJsonBounded(document, *in);
    if (!result.IsError()) return true;
    // Tested before the parse code, because a read that breaks off looks to the parser like a text
    // cut short.
    if (in->bad()) {
        SetLastError(errno != 0 ? errno : kIoError);
        return false;
    }
    const int code = ProviderCode(result.Code());
    SetLastError(code);
    // An entry of blanks only passes the peek above and gets the empty code here, without a text.
    // The entry {"a":1 without its closing brace gives parse error 6 at offset 6, marked as
    // perhaps truncated.
    if (code != kJsonEmpty) {
        std::string text = "JSON Parsing error " + std::to_string(static_cast<int>(result.Code())) + ":" +
                           JsonParseErrorText(result.Code()) + " @offset=" + std::to_string(result.Offset());
        if (code == kJsonSyntaxError) text += " [truncated?]";
        SetErrorText(std::move(text));
    }
    return false;
}

// Parses, and after a failure waits and parses again. The ordinary case has one further attempt
// after 5 ms; the persistent case has four, after 5, 10, 20 and 40 ms, 75 ms in all.
bool CPreset_Provider::LoadJson(rapidjson::Document& document, const std::filesystem::path& name) {
    if (ParseJson(document, name)) return true;

    // Decided once, from the first failure; later errors do not change the number of attempts.
    const bool persistent = g_in_container_hook.load()() || RetriedPersistently(LastError());
    const int further_attempts = persistent ? 4 : 1;
    std::chrono::milliseconds wait(5);
    for (int attempt = 1;; ++attempt) {
        const int code = LastError();
        // A missing or forbidden entry is final in the ordinary case, but in a container it is
        // retried. A content error is final in both, since reading the same text again cannot
        // help.
        if (!persistent && (code == EPERM || code == ENOENT || code == EACCES)) return false;
        if (code == kJsonContentError) return false;
        QUORVEL_LOG(WARN, "Loading " << name.string() << ": failed to read file (" << ErrorText() << "), retrying in "
                                     << wait.count() << " ms");
        g_sleep_hook.load()(wait);
        if (ParseJson(document, name)) return true;
        if (attempt >= further_attempts) return false;
        wait *= 2;
    }
}

// The target name is touched only by the rename at the end, so a failure before that leaves its
// former content in place.
bool CPreset_Provider::SaveJson(const rapidjson::Document& document, const std::filesystem::path& name) {
    ClearError();
    if (IsReadOnly()) {
        SetLastError(EROFS);
        return false;
    }
    if (name.empty()) {
        SetLastError(EINVAL);
        return false;
    }
    std::filesystem::path temporary = name;
    temporary += ".tmp";

    std::unique_ptr<std::ostream> out = OpenWrite(temporary, std::ios_base::out);
    if (!out) {
        if (LastError() == 0) SetLastError(kNoSuchEntry);
        QUORVEL_LOG(ERROR, "Failed to save  " << temporary.string() << ":" << std::strerror(LastError()));
        return false;
    }

    errno = 0;
    rapidjson::OStreamWrapper stream(*out);
    rapidjson::PrettyWriter<rapidjson::OStreamWrapper> writer(stream);
    // Digits after the thirteenth decimal place are cut, not rounded: 0.12345678901234567 is
    // written as 0.1234567890123.
    writer.SetMaxDecimalPlaces(13);
    // The writer refuses values that JSON cannot express, such as NaN or infinity.
    if (!document.Accept(writer)) {
        out.reset();
        QUORVEL_LOG(ERROR, "Failed to save  " << temporary.string());
        SetLastError(kIoError);
        SetErrorText("JSON serialization failed");
        return false;
    }

    out->flush();
    bool written = out->good();
    if (written) {
        // Some streams learn only on finishing whether the text was stored, and a destructor could
        // not report that.
        if (auto* finishing = dynamic_cast<FinishingOutputStream*>(out.get())) written = finishing->Finish();
    }
    // Saved before the stream is destroyed, as its destructor may change errno.
    const int write_error = errno;
    // A host's stream delivers its text when destroyed, before the rename.
    out.reset();
    if (!written) {
        SetLastError(write_error != 0 ? write_error : kIoError);
        return false;
    }

    if (Rename(temporary, name)) return true;
    // Providers that answer a refusal without a code: still a failure.
    if (LastError() == 0) SetLastError(kIoError);
    return false;
}

}  // namespace quorvel
