/*
 * Checks the key and value store that holds the plugin's settings: how texts turn into booleans,
 * how lookups treat missing and empty values, and what a copy shares with its source. Values are
 * kept as strings and interpreted on reading. A copy has its own strings but holds the same preset
 * provider as its source.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "plugin/host/Parameters.hpp"
#include "plugin/host/PresetProvider.hpp"

namespace {

using quorvel::Parameters;

TEST(ParametersTest, GetBoolReadsTheHostsTexts) {
    struct Case {
        const char* value;
        bool expected;
    };
    // A text that reads as a whole number is true unless it is zero: "0x10" is 16 and true, "0x0"
    // is false, and leading blanks are accepted. Anything else is true except words for no, such
    // as "False", "NO" and "N"; so "off" and "disabled" are true, and so is "0x", which has no
    // digits.
    const Case cases[] = {
        {"", true},
        {"1", true},
        {"0", false},
        {"5", true},
        {"-3", false},
        {"0x0", false},
        {"0x10", true},
        {"007", true},
        {" 1", true},
        {" 0", false},
        {"2147483647", true},
        {"2147483648", true},  // out of range: any other text
        {"-2147483649", true},
        {"TRUE", true},
        {"Yes", true},
        {"Y", true},
        {"False", false},
        {"NO", false},
        {"N", false},
        {"off", true},
        {"disabled", true},
        {"1 ", true},
        {"0x", true},
        {"+", true},
    };
    Parameters parameters;
    // A key that was never set gives no value, which differs from a key set to an empty text: that
    // one is true.
    EXPECT_FALSE(parameters.GetBool("STORAGE_RO").has_value());
    for (const Case& c : cases) {
        parameters.Set("STORAGE_RO", c.value);
        const std::optional<bool> value = parameters.GetBool("STORAGE_RO");
        ASSERT_TRUE(value.has_value()) << c.value;
        EXPECT_EQ(*value, c.expected) << '"' << c.value << '"';
    }
}

TEST(ParametersTest, LookupsAndStores) {
    Parameters parameters;
    EXPECT_EQ(parameters.GetString("FILE_MODE", "default"), "default");
    EXPECT_FALSE(parameters.Find("FILE_MODE").has_value());
    parameters.Set("FILE_MODE", "");
    // The default stands in for a missing key only; a stored empty text wins over it.
    EXPECT_EQ(parameters.GetString("FILE_MODE", "default"), "");
    EXPECT_EQ(parameters.Find("FILE_MODE"), std::optional<std::string>(""));
    parameters.Set("FILE_MODE", "60");
    EXPECT_EQ(parameters.GetString("FILE_MODE", ""), "60");
    // Keys are compared byte for byte.
    EXPECT_FALSE(parameters.Find("file_mode").has_value());
    // The explicit length keeps the zero byte inside the key; built from the bare literal, the
    // string would end after "a".
    parameters.Set(std::string("a\0b", 3), std::string("x\0y", 3));
    EXPECT_EQ(parameters.GetString(std::string("a\0b", 3), ""), std::string("x\0y", 3));
    EXPECT_FALSE(parameters.Find("a").has_value());
}

TEST(ParametersTest, CopyIsIndependentAndSharesTheProvider) {
    auto host = std::make_unique<Parameters>();
    host->Set("LOG_HEADER", "[x] ");
    host->SetProvider(
        std::make_shared<quorvel::CPreset_Provider_Custom>("presets", quorvel::PresetCallbacks{}, false, nullptr));
    // Held weakly, so that the test itself does not keep the provider alive and the last check
    // means something.
    std::weak_ptr<quorvel::CPreset_Provider> provider = host->Provider();

    Parameters copy(*host);
    host->Set("LOG_HEADER", "[changed] ");
    EXPECT_EQ(copy.GetString("LOG_HEADER", ""), "[x] ");
    EXPECT_EQ(copy.Provider().get(), provider.lock().get());
    host.reset();
    EXPECT_FALSE(provider.expired());  // the copy keeps it
}

}  // namespace
