/*
 * Turns failures of different origin into the API's codes and checks text encoding. Engine codes
 * go through a table built at compile time, while exceptions are sorted by type and sent to the
 * listener as alarms. The UTF-8 check walks the bytes once, and both public forms limit the length
 * before they call it.
 */
#include "embedder_api/ResultCodes.hpp"

#include <array>
#include <exception>
#include <new>
#include <typeinfo>

#include "embedder_api/EmbedderInterfaces.hpp"
#include "embedder_api/MessageTexts.hpp"

namespace QuorvelMedia {

AUDIOSDK_Exception::~AUDIOSDK_Exception() = default;

// Throws a copy, so the raised exception does not depend on how long this object lives.
void AUDIOSDK_Exception::Raise() const { throw AUDIOSDK_Exception(*this); }

namespace {

// API code of every engine code from -100 (index 0) to 0 (index 100).
constexpr std::array<uint8_t, 101> BuildTranslation() {
    std::array<uint8_t, 101> table{};
    for (auto& entry : table) entry = 1;  // general failures and the unused codes
    // Shifts the engine code to an index: -96 goes to entry 4, and 0 to entry 100. Codes without a
    // call here keep the general failure set above.
    auto set = [&table](int engineCode, uint8_t apiCode) {
        table[static_cast<size_t>(engineCode + 100)] = apiCode;
    };
    for (int code : {-99, -98, -97, -95, -93, -85, -83, -82, -81, -78, -77, -76, -75, -71, -70}) set(code, 6);
    set(-96, 2);
    set(-94, 27);
    set(-92, 25);
    set(-91, 26);
    set(-89, 60);
    set(-88, 61);
    set(-87, 62);
    // Quality and pilot-tone strength out of range: wrong layer settings.
    set(-80, 28);
    set(-79, 28);
    set(-73, 8);
    set(-72, 81);
    set(-69, 100);
    set(0, 0);
    return table;
}

constexpr std::array<uint8_t, 101> kTranslation = BuildTranslation();

}  // namespace

AUDIOSDK_Error TranslateAwmErrorCode(quorvelmedia::AwmSyncEmbedderError code) {
    const int32_t value = static_cast<int32_t>(code);
    // Must precede the table access, which has no entries outside this range.
    if (value < -100 || value > 0) return AUDIOSDK_ERROR_UNDEFINED;
    return static_cast<AUDIOSDK_Error>(kTranslation[static_cast<size_t>(value + 100)]);
}

// To be called while an exception is being handled. A type that none of the handlers names leaves
// this function and travels on to the caller.
AUDIOSDK_Error HandleException(IEmbedderListener* listener, AUDIOSDK_Error defaultCode) {
    if (!std::current_exception()) {
        return SendAlarmEvent(listener, AUDIOSDK_ERROR_INTERNAL, "No exception to report (internal error)");
    }
    try {
        // Rethrows the current exception so its type can pick a handler. Handlers are tried from
        // top to bottom, so std::bad_cast and std::bad_alloc must stay above std::exception, their
        // base, or they would lose their own codes.
        throw;
    } catch (const AL::UnAuthorizedException& e) {
        return SendAlarmEvent(listener, AUDIOSDK_ERROR_INVALID_CREDENTIALS, e.GetMessage());
    } catch (const AL::NetworkException& e) {
        return SendAlarmEvent(listener, AUDIOSDK_ERROR_CONNECTION_FAILED, e.GetMessage());
    } catch (const AL::BadParameterException& e) {
        // defaultCode lets the caller say which operation failed when the type alone does not
        // tell.
        return SendAlarmEvent(listener, defaultCode, e.GetMessage());
    } catch (const AL::HttpException& e) {
        std::string text = Texts::kHttpErrorText + std::to_string(e.GetCode());
        // A redirect names the service's new address; the user needs it to
        // change the settings.
        if (e.GetCode() >= 300 && e.GetCode() < 400) text = e.GetMessage() + ". " + text;
        return SendAlarmEvent(listener, AUDIOSDK_ERROR_HTTP, text);
    } catch (const AUDIOSDK_Exception& e) {
        return SendAlarmEvent(listener, static_cast<AUDIOSDK_Error>(e.GetCode()), e.GetMessage());
    } catch (const AL::Exception& e) {
        return SendAlarmEvent(listener, defaultCode, e.GetMessage());
    } catch (const std::bad_cast&) {
        return SendAlarmEvent(listener, AUDIOSDK_ERROR_BAD_OBJECT_TYPE, Texts::kBadCastText);
    } catch (const std::bad_alloc&) {
        return SendAlarmEvent(listener, AUDIOSDK_ERROR_OUT_OF_MEMORY, Texts::kBadAllocText);
    } catch (const std::exception& e) {
        return SendAlarmEvent(listener, AUDIOSDK_ERROR_INTERNAL, e.what());
    }
}

namespace {

// The lead byte tells how many continuation bytes must follow; the walk then jumps past the whole
// sequence. Empty text is valid.
bool IsUTF8Bytes(const unsigned char* text, int32_t length) {
    int32_t i = 0;
    while (i < length) {
        const unsigned char lead = text[i];
        int32_t continuation = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        if (lead >= 0xC0 && lead <= 0xDF) {
            continuation = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            continuation = 2;
        } else if (lead >= 0xF0 && lead <= 0xF7) {
            continuation = 3;
        } else {
            return false;  // a stray continuation byte, or 0xF8 to 0xFF
        }
        // Also guards the reads below. With length 4 and a three-byte lead at i = 2, one byte
        // remains but two are needed, so the text is refused.
        if (continuation > length - i - 1) return false;  // cut off by the end
        // UTF-16 surrogates (U+D800 to U+DFFF) are not characters.
        if (lead == 0xED && (text[i + 1] & 0xA0) == 0xA0) return false;
        for (int32_t k = 1; k <= continuation; ++k) {
            // A continuation byte has the top bits 10, that is 0x80 to 0xBF.
            if ((text[i + k] & 0xC0) != 0x80) return false;
        }
        i += continuation + 1;
    }
    return true;
}

}  // namespace

// The text must not be null, as its length is measured first. The limit keeps the length within
// int32_t.
bool IsUTF8(const char* text) {
    const size_t length = std::char_traits<char>::length(text);
    if (length >= (size_t{1} << 31)) return false;
    return IsUTF8Bytes(reinterpret_cast<const unsigned char*>(text), static_cast<int32_t>(length));
}

// Takes the length from the string, so NUL bytes inside it are checked as characters and do not
// end the text.
bool IsUTF8(std::string text) {
    if (text.size() >= (size_t{1} << 31)) return false;
    return IsUTF8Bytes(reinterpret_cast<const unsigned char*>(text.data()), static_cast<int32_t>(text.size()));
}

}  // namespace QuorvelMedia
