// JSON and number text must not depend on the process's global locale: a host
// may install one with a decimal comma (std::locale::global, setlocale).

#include "support/JsonSerializer.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <locale>
#include <map>
#include <string>
#include <vector>

#include "JsonTestRecords.hpp"
#include "support/LocaleFreeJson.hpp"

#if defined(__SANITIZE_ADDRESS__)
// glibc does not free the copy of the LOCPATH search path that it makes while
// loading the German locale compiled into the build tree.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:__argz_add_sep\n";
}
#endif

namespace {

using json_test::One;
using json_test::Read;

// German number punctuation: decimal comma, '.' grouping digits by three.
class GermanNumbers : public std::numpunct<char> {
protected:
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};

// Decimal comma without grouping: a stream then stops at the '.' of "1.5".
class CommaOnly : public std::numpunct<char> {
protected:
    char do_decimal_point() const override { return ','; }
};

std::locale WithNumbers(std::numpunct<char>* numbers) { return std::locale(std::locale::classic(), numbers); }

// Installs a global C++ locale for the scope (a named one sets the C locale
// too); the previous one comes back at the end.
class GlobalLocale {
public:
    explicit GlobalLocale(const std::locale& locale) : previous_(std::locale::global(locale)) {}
    ~GlobalLocale() { std::locale::global(previous_); }
    GlobalLocale(const GlobalLocale&) = delete;
    GlobalLocale& operator=(const GlobalLocale&) = delete;

private:
    std::locale previous_;
};

// What the JSON library's classic reader gives for a text.
struct ParseResult {
    bool ok = false;
    Json::Value root;
    std::string errors;
};

ParseResult ReaderInClassicLocale(const std::string& text) {
    GlobalLocale classic(std::locale::classic());
    ParseResult result;
    Json::Reader reader;
    result.ok = reader.parse(text, result.root, true);
    result.errors = reader.getFormattedErrorMessages();
    return result;
}

TEST(LocaleFreeJson, ReadsAsTheClassicReaderDoesInTheClassicLocale) {
    const std::vector<std::string> texts = {
        "[1.5, -2.25e3, 1E+2, 1e-400, -.5, 1., 0.1, 7, -0.0]",
        "  1.5  ",
        "{\"a\":1.5,\"a\":2.5,\"b\":{\"c\":[0.25,[3.5e-3]]}}",
        "{\"a\":1e,\"a\":2}",  // an unreadable number overwritten later still fails
        "[1e]",
        "1e999",
        "-1e999",
        "[1, 1e5x]",
        "{1.5:2}",
        "[1.5x]",
        "[\"1.5\", \"a\\\"1.5 1e\", 2.5]",
        "/* 1e */ [2.5] // 1e",
        "// 1e\r\n[2.5]",
        "[2.5 /* 1e */, 3.5]",
        "/*/ 1e */ 1.25",
        "{} 1e",
        "[1,2] 1.5 garbage",
        "18446744073709551615",
        "18446744073709551616",
        "-9223372036854775808",
        "-9223372036854775809",
        "000000000000000000000018446744073709551615",
        "123456789012345678901234567890",
        "[1,\n 2.5,\r\n 1e, 3]",
        "[1.5, ]",
        "[1.5, nul]",
        "tru1.5",
        "\"unterminated 1.5",
        "[1.5] /* unterminated",
        "[2.5, /* unterminated 1e",
        "-",
        "[-]",
        "-x",
        "",
    };
    for (const std::locale& comma : {WithNumbers(new GermanNumbers), WithNumbers(new CommaOnly)}) {
        for (const std::string& text : texts) {
            SCOPED_TRACE(text);
            const ParseResult expected = ReaderInClassicLocale(text);
            GlobalLocale host(comma);
            ParseResult actual;
            actual.ok = AL::Detail::ParseJson(text, actual.root, actual.errors);
            ASSERT_EQ(actual.ok, expected.ok) << actual.errors;
            if (expected.ok) {
                EXPECT_EQ(actual.root, expected.root) << actual.root.toStyledString();
            } else {
                EXPECT_EQ(actual.errors, expected.errors);
            }
        }
        // The JSON library's own reader does go wrong under this locale.
        GlobalLocale host(comma);
        Json::Reader reader;
        Json::Value root;
        EXPECT_FALSE(reader.parse("[1.5]", root, true) && root[0].asDouble() == 1.5);
    }
}

// A record of doubles, an integer and a double kept as text.
struct Numbers {
    double ratio = 0.1;
    std::list<double> values = {2.5, -1e-3, 12345678.25};
    int count = 1234567;
    std::map<std::string, std::string> text = {{"gain", "0.75"}};

    void serialize(AL::Serializer& s) {
        if (s.BeginMember("ratio")) {
            AL::serialize(s, ratio);
            s.EndMember();
        }
        if (s.BeginMember("values")) {
            AL::serialize<double>(s, values);
            s.EndMember();
        }
        if (s.BeginMember("count")) {
            AL::serialize(s, count);
            s.EndMember();
        }
        if (s.BeginMember("text")) {
            AL::serialize<std::string, std::string>(s, text);
            s.EndMember();
        }
    }
    bool operator==(const Numbers&) const = default;
};

struct Texts {
    std::string compact;
    std::string styled;
};

Texts Write(Numbers& record) {
    AL::JsonSerializer s;
    record.serialize(s);
    return {s.ToString(), s.ToStyledString()};
}

// Everything the serializer writes and reads under `locale` is what it
// writes and reads in the classic locale.
void ExpectClassicBehaviourUnder(const std::locale& locale) {
    Numbers written;
    const Texts classic = [&] {
        GlobalLocale host(std::locale::classic());
        return Write(written);
    }();
    EXPECT_NE(classic.compact.find("\"ratio\":0.1,"), std::string::npos) << classic.compact;

    GlobalLocale host(locale);
    const Texts texts = Write(written);
    EXPECT_EQ(texts.compact, classic.compact);
    EXPECT_EQ(texts.styled, classic.styled);
    Numbers empty;
    empty.values.clear();  // reading appends to a list
    EXPECT_EQ(Read<Numbers>(texts.compact, empty), written);
    EXPECT_EQ(Read<Numbers>(texts.styled, empty), written);

    AL::JsonSerializer s;
    s.FromString("{\"v\":0.1}");
    ASSERT_TRUE(s.BeginMember("v"));
    EXPECT_EQ(s.ReadString(), "0.10000000000000001");
    EXPECT_EQ(Read<One<double>>("{\"v\":1.5}").v, 1.5);
    // Numbers kept as text are read in the classic locale too: "1.234" is
    // one and a bit, never 1234, and "2,5" is 2.
    EXPECT_EQ(Read<One<double>>("{\"v\":\"2.5e3\"}").v, 2500.0);
    EXPECT_EQ(Read<One<double>>("{\"v\":\"2,5\"}").v, 2.0);
    EXPECT_EQ(Read<One<int>>("{\"v\":\"1.234\"}").v, 1);
}

TEST(JsonSerializerLocale, CommaDecimalGlobalLocaleChangesNothing) {
    {
        SCOPED_TRACE("German number punctuation");
        ExpectClassicBehaviourUnder(WithNumbers(new GermanNumbers));
    }
    {
        SCOPED_TRACE("decimal comma alone");
        ExpectClassicBehaviourUnder(WithNumbers(new CommaOnly));
    }
}

// A named German locale sets the C locale as well, so snprintf writes a
// decimal comma. The machine's own, or the one compiled into the build tree.
TEST(JsonSerializerLocale, GermanLocaleOfTheCLibraryChangesNothing) {
    std::locale german;
    bool found = false;
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8"}) {
        try {
            german = std::locale(name);
            found = true;
            break;
        } catch (const std::runtime_error&) {}
    }
#ifdef LUMO_TEST_LOCPATH
    if (!found) {
        setenv("LOCPATH", LUMO_TEST_LOCPATH, 1);
        try {
            german = std::locale("de_DE.UTF-8");
            found = true;
        } catch (const std::runtime_error&) {}
    }
#endif
    if (!found) {
        unsetenv("LOCPATH");
        GTEST_SKIP() << "no German locale on this machine, and none could be compiled";
    }
    {
        GlobalLocale host(german);
        char text[16];
        std::snprintf(text, sizeof text, "%.1f", 1.5);
        ASSERT_STREQ(text, "1,5") << "the C locale did not take the decimal comma";
        ExpectClassicBehaviourUnder(german);
    }
    unsetenv("LOCPATH");
}

}  // namespace
