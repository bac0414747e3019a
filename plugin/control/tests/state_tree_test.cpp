/*
 * Pins the values a new state tree starts with, that settings copy and compare by value, and the
 * table that turns status codes into texts. Nothing is loaded or written here; the checks read the
 * types and constants directly, so a changed default or table entry shows up at once.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "plugin/control/CloudState.hpp"

namespace {

using namespace quorvel;

TEST(StateTreeTest, Defaults) {
    const CCloudState state;
    EXPECT_FALSE(state.settings.on);
    EXPECT_EQ(state.settings.channelname, "");
    EXPECT_FALSE(state.settings.online_mode);
    EXPECT_EQ(state.settings.online_login, "");
    EXPECT_EQ(state.settings.online_passwd, "");
    EXPECT_FALSE(state.vu.online_possible);
    EXPECT_EQ(state.vu.status, CloudWmStatus::Off);
    EXPECT_FALSE(state.vu.error || state.vu.display_error || state.vu.showstatus);
    EXPECT_EQ(state.vu.cur_id, 0);
    EXPECT_EQ(state.vu.cur_channel, "");
    EXPECT_TRUE(state.vu.channels_name.empty());
    const CCloudShow& show = state.vu.show;
    EXPECT_TRUE(show.online_select && show.login && show.password && show.channelname && show.online_mode);
    EXPECT_EQ(state.status.version, "1.2.0");

    // Copies of the settings carry the shared flag's value.
    CCloudSettings settings;
    // True differs from the default, so a copy that left the flag out would be noticed.
    settings.on = true;
    const CCloudSettings copy = settings;
    EXPECT_TRUE(copy.on);
    EXPECT_TRUE(copy == settings);
}

TEST(StateTreeTest, StatusTexts) {
    struct Case {
        int32_t code;
        const char* text;
    };
    // Codes without an entry, such as 2, 18 and -1, must give an empty string and not a null
    // pointer, which EXPECT_STREQ tells apart.
    const Case cases[] = {{0, "Off"},
                          {1, "Not available"},
                          {6, "Invalid login or password"},
                          {11, "Starting"},
                          {16, "Underrun (audio not watermarked)"},
                          {17, "Invalid Output"},
                          {2, ""},
                          {18, ""},
                          {-1, ""}};
    for (const Case& c : cases) EXPECT_STREQ(CloudWmStatusText(static_cast<CloudWmStatus>(c.code)), c.text) << c.code;

    // One entry per code, ascending, with distinct identifiers.
    std::set<std::string> identifiers;
    for (size_t i = 0; i < std::size(kCloudWmStatusTable); ++i) {
        // The first entry has no predecessor to compare with. The strict comparison rules out
        // duplicate codes as well as a wrong order.
        if (i > 0) {
            EXPECT_LT(kCloudWmStatusTable[i - 1].code, kCloudWmStatusTable[i].code);
        }
        identifiers.insert(kCloudWmStatusTable[i].identifier);
    }
    // A set drops repeats, so equal sizes mean that no identifier occurs twice.
    EXPECT_EQ(identifiers.size(), std::size(kCloudWmStatusTable));
    EXPECT_STREQ(kPasswordPlaceholder, "\u2463password hidden\u2463");
}

}  // namespace
