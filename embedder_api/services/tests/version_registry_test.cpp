/*
 * Exercises the version registry, the build-name and beta-suffix helpers and the build stamp
 * parser. The registry is one table per process that the tests share, and each look-up of an
 * absent key adds to it for good. Tests therefore compare sizes with a value taken just before
 * instead of a fixed count, and use keys of their own where a key must start out absent. One test
 * replaces the global locale and has to put it back before it ends.
 */
#include "embedder_api/VersionRegistry.hpp"

#include <cstring>
#include <locale>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace {

using QuorvelMedia::VersionRegistry;

TEST(VersionRegistry, VersionTextAndBuildConstants) {
    const char* version = QuorvelMedia::GetVersion();
    EXPECT_STREQ(version, "9.0.0.45695058");
    EXPECT_LT(std::strlen(version), VersionRegistry::kVersionBufferSize);
    // EXPECT_EQ on two char pointers compares addresses, not text.
    EXPECT_EQ(QuorvelMedia::GetVersion(), version);  // one static buffer

    EXPECT_STREQ(QuorvelMedia::GetLibraryVersion(), "9.0.0");
    EXPECT_STREQ(QuorvelMedia::GetBuildRevision(), "45695058");
    EXPECT_STREQ(QuorvelMedia::GetFullVersion(), "9.0.0-45695058-");
    EXPECT_STREQ(QuorvelMedia::GetBuildDate(), "Mar 22 2024");
    // The static library alone answers the file-mode library's build time.
    EXPECT_STREQ(QuorvelMedia::GetBuildTime(), "17:37:40");
}

TEST(VersionRegistry, BuiltEntries) {
    EXPECT_STREQ(VersionRegistry::GetProductVersion(), "9.0.0");
    EXPECT_STREQ(VersionRegistry::GetBuildRevision(), "45695058");
    EXPECT_STREQ(VersionRegistry::GetGitHash(), "2b94052");
    EXPECT_STREQ(VersionRegistry::GetBuildInfo(), "");
    EXPECT_STREQ(VersionRegistry::GetBuildUrl(), "");
}

// The components' entries: base version, ".BETA" for the components that
// carry it, and the build stamp (this is a beta build; the static library
// answers the file-mode library's build time).
TEST(VersionRegistry, ComponentEntries) {
    // The stamp is year, month, day, hour and minute in two digits each: 24 03 22 17 37.
    const std::map<std::string, std::string> expected = {
        {"WM_SUPPORT_VERSION", "9.0.0.2403221737"},        {"WM_DSP_VERSION", "9.0.0.2403221737"},
        {"WM_WATERMARK_VERSION", "9.0.0.BETA.2403221737"}, {"WM_ENGINE_VERSION", "9.0.0.BETA.2403221737"},
        {"WM_EMBEDDER_VERSION", "9.0.0.2403221737"},       {"WM_ONLINE_VERSION", "9.0.0.2403221737"},
    };
    ASSERT_EQ(VersionRegistry::Components().size(), expected.size());
    for (const VersionRegistry::Component& component : VersionRegistry::Components()) {
        const std::string key = component.key;
        // Must stop the test here, because expected.at(key) below would throw for an unlisted key.
        ASSERT_TRUE(expected.count(key)) << key;
        // Asked before Get, which would insert a missing key and so hide that it was never filled
        // in.
        EXPECT_TRUE(VersionRegistry::Contains(key)) << key;
        EXPECT_STREQ(VersionRegistry::Get(key), expected.at(key).c_str()) << key;
    }
}

TEST(VersionRegistry, AbsentKeyIsInsertedEmpty) {
    // Holds only while nothing in the process has looked this key up: the getter inserts it and
    // nothing removes it again.
    ASSERT_FALSE(VersionRegistry::Contains("WM_RELEASE_NUMBER"));
    const std::size_t before = VersionRegistry::Size();
    EXPECT_STREQ(VersionRegistry::GetReleaseNumber(), "");
    EXPECT_TRUE(VersionRegistry::Contains("WM_RELEASE_NUMBER"));
    EXPECT_EQ(VersionRegistry::Size(), before + 1);
    // This getter reads the registry key, not the constant that QuorvelMedia::GetBuildDate
    // returns, so no date is expected here.
    EXPECT_STREQ(VersionRegistry::GetBuildDate(), "");
    EXPECT_TRUE(VersionRegistry::Contains("WM_BUILD_DATE"));
}

// Compares the value's address as well as its text, since callers may keep the pointer for as long
// as the entry is not rewritten.
TEST(VersionRegistry, EnsureBuiltAgainChangesNothing) {
    const std::size_t size = VersionRegistry::Size();
    const char* product = VersionRegistry::GetProductVersion();
    VersionRegistry::EnsureBuilt();
    VersionRegistry::EnsureBuilt();
    EXPECT_EQ(VersionRegistry::Size(), size);
    EXPECT_EQ(VersionRegistry::GetProductVersion(), product);  // entry not rewritten
    EXPECT_STREQ(product, "9.0.0");
}

TEST(VersionRegistry, ConcurrentFirstLookupsOfAbsentKeysAgree) {
    constexpr int kThreads = 8;
    constexpr int kKeys = 50;
    // Sized in full before the threads start. Each thread then writes only its own row, so the
    // results need no lock.
    std::vector<std::vector<const char*>> seen(kThreads, std::vector<const char*>(kKeys));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &seen] {
            for (int k = 0; k < kKeys; ++k) {
                seen[t][k] = VersionRegistry::Get("WM_CONCURRENT_" + std::to_string(k) + "_VERSION");
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int k = 0; k < kKeys; ++k) {
        for (int t = 0; t < kThreads; ++t) {
            // An address comparison: all threads must have received the same map entry, and the
            // insertions that followed must not have moved it.
            EXPECT_EQ(seen[t][k], seen[0][k]) << k;
            EXPECT_STREQ(seen[t][k], "");
        }
    }
    EXPECT_STREQ(QuorvelMedia::GetVersion(), "9.0.0.45695058");
}

TEST(VersionRegistry, BuildName) {
    try {
        VersionRegistry::GetBuildName();
        FAIL() << "expected std::runtime_error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid build url");
    }
    // An empty name takes the same path as no name and meets the same exception, while "nightly"
    // never touches the build URL and only gets the suffix.
    EXPECT_THROW(VersionRegistry::GetBuildName(std::string()), std::runtime_error);
    EXPECT_EQ(VersionRegistry::GetBuildName("nightly"), "nightly.BETA");
}

TEST(VersionRegistry, BetaSuffix) {
    EXPECT_FALSE(VersionRegistry::IsReleaseBuild());
    EXPECT_EQ(VersionRegistry::WithBetaSuffix("1.2.3"), "1.2.3.BETA");
    // `plain` leaves the suffix off even in a beta build.
    EXPECT_EQ(VersionRegistry::WithBetaSuffix("1.2.3", true), "1.2.3");
}

TEST(VersionRegistry, BuildStamp) {
    // Beyond the plain cases, the rows cover leading zeros, the year cut to two digits (2100 gives
    // "00"), and a time with a one-digit hour and no seconds ("9:03" gives "0903").
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"Mar 22 2024", "17:37:40", "2403221737"},
        {"Mar 22 2024", "17:39:16", "2403221739"},
        {"Jan 01 2030", "00:05:59", "3001010005"},
        {"Dec  7 2100", "23:59:59", "0012072359"},  // compiler pads one-digit days with a blank
        {"Jun 30 1999", "9:03", "9906300903"},
    };
    for (const auto& [date, time, stamp] : cases) {
        EXPECT_EQ(VersionRegistry::BuildStamp(date, time), stamp) << date << " " << time;
    }
    EXPECT_EQ(VersionRegistry::BuildStamp(), "2403221737");
}

// Digits grouped in pairs by ':': a stream in this locale reads "17:37" as
// the number 1737.
class ColonGrouping : public std::numpunct<char> {
protected:
    char do_thousands_sep() const override { return ':'; }
    // The grouping string holds group sizes as character codes, so this is the byte 2, not the
    // digit '2'.
    std::string do_grouping() const override { return "\2"; }
};

TEST(VersionRegistry, BuildStampIgnoresTheGlobalLocale) {
    // New string streams start with the global locale, so without the imbue in BuildStamp the
    // hours would swallow the whole of "17:37:40" and no separator would be left. The locale takes
    // ownership of the facet and deletes it.
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new ColonGrouping));
    std::string stamp;
    try {
        stamp = VersionRegistry::BuildStamp("Mar 22 2024", "17:37:40");
    } catch (const std::logic_error& e) {
        // Keeps the error text instead of letting the exception leave the test, so that the locale
        // is restored and the comparison below shows what went wrong.
        stamp = e.what();
    }
    // Restored before the check, so that later tests run in the original locale whatever the
    // outcome.
    std::locale::global(previous);
    EXPECT_EQ(stamp, "2403221737");
}

TEST(VersionRegistry, BuildStampRejectsUnreadableText) {
    try {
        VersionRegistry::BuildStamp("Foo 01 2030", "00:05:59");
        FAIL() << "expected std::logic_error";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Error parsing BUILD month: 'Foo'");
    }
    // Month names are case-sensitive three-letter abbreviations.
    EXPECT_THROW(VersionRegistry::BuildStamp("mar 22 2024", "17:37:40"), std::logic_error);
    // The whole first word is compared, so a longer name does not pass for its abbreviation.
    EXPECT_THROW(VersionRegistry::BuildStamp("March 22 2024", "17:37:40"), std::logic_error);

    // Each row breaks one thing: a missing or unreadable part, a day of 0, a time without a
    // separator, or an hour or minute one past its limit (24 and 60).
    const std::pair<const char*, const char*> malformed[] = {
        {"", "17:37:40"},         {"Mar", "17:37:40"},        {"Mar xx 2024", "17:37:40"},
        {"Mar 22", "17:37:40"},   {"Mar 0 2024", "17:37:40"}, {"Mar 22 2024", ""},
        {"Mar 22 2024", "17"},    {"Mar 22 2024", "ab:cd"},   {"Mar 22 2024", "24:00:00"},
        {"Mar 22 2024", "12:60"},
    };
    for (const auto& [date, time] : malformed) {
        EXPECT_THROW(VersionRegistry::BuildStamp(date, time), std::logic_error) << date << "|" << time;
    }
}

}  // namespace
