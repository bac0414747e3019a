/*
 * Checks how failures become API result codes: engine codes through a translation table, and C++
 * exceptions through a handler that also sends an alarm to the listener. It also tests the UTF-8
 * check on strings. The cases are tables of inputs with literal expected values, so a change in a
 * mapping shows up as a named row or engine code.
 */
#include "embedder_api/ResultCodes.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "embedder_api/EmbedderInterfaces.hpp"

using namespace QuorvelMedia;

namespace {

TEST(TranslateAwmErrorCodeTest, EveryEngineCodeHasItsApiCode) {
    // Written out from the engine's list, independently of the table's build.
    std::map<int, int> expected;
    // Fills the whole range with the general failure 1 first; the lines below overwrite the codes
    // that have a meaning of their own, so this loop has to come first.
    for (int code = -100; code <= 0; ++code) expected[code] = 1;
    for (int code : {-99, -98, -97, -95, -93, -85, -83, -82, -81, -78, -77, -76, -75, -71, -70}) expected[code] = 6;
    expected[0] = 0;
    expected[-96] = 2;
    expected[-94] = 27;
    expected[-92] = 25;
    expected[-91] = 26;
    expected[-89] = 60;
    expected[-88] = 61;
    expected[-87] = 62;
    expected[-80] = 28;
    expected[-79] = 28;
    expected[-73] = 8;
    expected[-72] = 81;
    expected[-69] = 100;
    expected[5] = 1;  // outside the engine's range
    expected[-101] = 1;
    // The extreme value catches a translation that negates or offsets the code before checking its
    // range.
    expected[INT32_MIN] = 1;
    for (const auto& [engine, api] : expected) {
        EXPECT_EQ(TranslateAwmErrorCode(static_cast<quorvelmedia::AwmSyncEmbedderError>(engine)), api)
            << "engine code " << engine;
    }
}

// Keeps the last event and a count. The initial -1 values match no expected type or code, so an
// event that never came cannot pass for a correct one.
class AlarmListener : public IEmbedderListener {
public:
    void OnEvent(const EmbedderEvent* event) override {
        ++count;
        type = event->type;
        code = event->code;
        message = event->message;
    }
    void OnData(const char*, uint64_t, const void*) override {}
    int count = 0;
    int32_t type = -1;
    int32_t code = -1;
    std::string message;
};

template <class E>
std::function<void()> Thrower(int32_t code, const char* message) {
    // Captures the message pointer, not the text, so callers must pass strings that outlive the
    // function; the table uses literals. The exception is built when the function is called,
    // inside the test's try block.
    return [code, message] {
        E error;
        error.SetCode(code);
        error.Throw(message);
    };
}

// An HTTP error gets a sentence made from its code: 404 loses its own text, while 301 keeps it in
// front, since it says where the service moved.
TEST(HandleExceptionTest, EachKindOfExceptionGivesItsCodeAndText) {
    struct Case {
        const char* name;
        std::function<void()> thrower;
        int32_t code;
        std::string message;
    };
    // The fallback for support library exceptions without a code of their own: the rows with codes
    // 400 and 3 both end up with this value.
    const AUDIOSDK_Error kDefault = AUDIOSDK_ERROR_CREATION_FAILED;
    const std::vector<Case> cases = {
        {"unauthorised", Thrower<AL::UnAuthorizedException>(401, "Wrong password"), 43, "Wrong password"},
        {"network", Thrower<AL::NetworkException>(7, "Couldn't connect"), 47, "Couldn't connect"},
        {"bad parameter", Thrower<AL::BadParameterException>(400, "Bad login"), kDefault, "Bad login"},
        {"http", Thrower<AL::HttpException>(404, "Not found"), 48,
         "The online job service answered with HTTP error code 404"},
        {"redirect", Thrower<AL::HttpException>(301, "Moved to https://svc/"), 48,
         "Moved to https://svc/. The online job service answered with HTTP error code 301"},
        {"sdk", Thrower<AUDIOSDK_Exception>(115, "Too many"), 115, "Too many"},
        {"other AL", Thrower<AL::Exception>(3, "Plain"), kDefault, "Plain"},
        {"bad cast", [] { throw std::bad_cast(); }, 4, "Invalid Object used (Internal error)"},
        {"bad alloc", [] { throw std::bad_alloc(); }, 5, "Unable to allocate memory"},
        {"std", [] { throw std::runtime_error("broken"); }, 6, "broken"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AlarmListener listener;
        AUDIOSDK_Error result = AUDIOSDK_NO_ERROR;
        AUDIOSDK_Error withoutListener = AUDIOSDK_NO_ERROR;
        try {
            c.thrower();
        } catch (...) {
            // Has to run inside the catch block, because the handler takes no exception argument
            // and works on the one in flight. That exception is still current for the second call.
            result = HandleException(&listener, kDefault);
            withoutListener = HandleException(nullptr, kDefault);
        }
        EXPECT_EQ(result, c.code);
        // One event after two calls: the call with a null listener sent nothing here.
        EXPECT_EQ(listener.count, 1);
        EXPECT_EQ(listener.type, 2);
        EXPECT_EQ(listener.code, c.code);
        EXPECT_EQ(listener.message, c.message);
        // Without a listener the caller gets the null-listener code, and the code of the exception
        // itself is lost.
        EXPECT_EQ(withoutListener, AUDIOSDK_ERROR_NULL_LISTENER);
    }
}

// An int is neither a standard nor a support library exception, so the handler lets it go on to
// the caller and sends no alarm.
TEST(HandleExceptionTest, ForeignExceptionsPassThroughAndNoneInFlightIsInternal) {
    AlarmListener listener;
    EXPECT_THROW(
        {
            try {
                throw 42;
            } catch (...) {
                HandleException(&listener, AUDIOSDK_ERROR_CREATION_FAILED);
            }
        },
        int);
    EXPECT_EQ(listener.count, 0);
    // Runs after the catch block has ended, with no exception to examine, and gives the internal
    // error instead of the default passed in.
    EXPECT_EQ(HandleException(&listener, AUDIOSDK_ERROR_CREATION_FAILED), AUDIOSDK_ERROR_INTERNAL);
}

// The rows fix what the check accepts as well as what it refuses. ED A0 80 decodes to D800, the
// first surrogate, and is refused, while ED 9F BF decodes to D7FF and passes.
TEST(IsUTF8Test, ByteSequences) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"", true},
        {"plain ASCII", true},
        {"\xC3\xA9", true},               // é
        {"\xE2\x82\xAC", true},           // €
        {"\xF0\x9F\x8E\xB5", true},       // a four-byte character
        {"\xC0\x80", true},               // overlong forms are not checked
        {"\xF5\x80\x80\x80", true},       // nor lead bytes above U+10FFFF up to 0xF7
        {"\xED\x9F\xBF", true},           // U+D7FF, just below the surrogates
        {"\xC3", false},                  // cut off at the end
        {"a\xE2\x82", false},             // cut off at the end
        {"\xED\xA0\x80", false},          // a UTF-16 surrogate
        {"\xED\xBF\xBF", false},          // the last surrogate
        {"\x80", false},                  // a stray continuation byte
        {"\xF8\x88\x80\x80\x80", false},  // five-byte leads are not UTF-8
        {"\xFF", false},
        {"\xC3\x28", false},  // a continuation byte that is not 10xxxxxx
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsUTF8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
        // No row contains a zero byte, so both forms must agree on all of them.
        EXPECT_EQ(IsUTF8(c.bytes.c_str()), c.valid) << testing::PrintToString(c.bytes);
    }
    // The pointer form stops at the first zero byte; the string form does not.
    const std::string withZero("a\0\x80", 3);
    // This form sees just "a", while the string form goes on to the stray continuation byte 0x80
    // and refuses it.
    EXPECT_TRUE(IsUTF8(withZero.c_str()));
    EXPECT_FALSE(IsUTF8(withZero));
}

}  // namespace
