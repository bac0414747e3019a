/*
 * Runs the AL string helpers through tables of inputs and expected results, holding each in-place
 * function and its Copy counterpart to the same answer. Blanks and letters follow the ASCII rule
 * alone, so bytes from 128 up pass through unchanged, and a zero byte is an ordinary character. A
 * loop over all 256 byte values backs up the tables for trimming and case.
 */
#include "support/StringUtils.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Bytes of 128 and above: in the default locale neither blanks nor letters.
const std::string kHigh = "\xA0\xC3\xA9\xFF\x85";

TEST(StringUtilsTest, TrimRemovesOnlyOuterBlanks) {
    struct Case {
        std::string in, left, right, both;
    };
    // The last case gives its length explicitly, because a string built from the bare literal
    // would end at the zero byte. That byte is not a blank, so it also shields the blank behind it
    // from trimming.
    const std::vector<Case> cases = {
        {"", "", "", ""},
        {" \t\n\v\f\r", "", "", ""},
        {"abc", "abc", "abc", "abc"},
        {"  a b\tc  ", "a b\tc  ", "  a b\tc", "a b\tc"},
        {"line\r\n", "line\r\n", "line", "line"},
        {"\n\tx", "x", "\n\tx", "x"},
        {kHigh, kHigh, kHigh, kHigh},
        {" " + kHigh + " ", kHigh + " ", " " + kHigh, kHigh},
        {std::string("\0 a", 3), std::string("\0 a", 3), std::string("\0 a", 3), std::string("\0 a", 3)},
    };
    for (const Case& c : cases) {
        // PrintToString escapes unprintable bytes, which keeps a failing case readable.
        SCOPED_TRACE(testing::PrintToString(c.in));
        std::string left = c.in, right = c.in, both = c.in;
        // Comparing addresses proves that the in-place functions return their own argument and not
        // a copy.
        EXPECT_EQ(&AL::TrimLeft(left), &left);
        EXPECT_EQ(&AL::TrimRight(right), &right);
        EXPECT_EQ(&AL::Trim(both), &both);
        EXPECT_EQ(left, c.left);
        EXPECT_EQ(right, c.right);
        EXPECT_EQ(both, c.both);
        EXPECT_EQ(AL::TrimLeftCopy(c.in), c.left);
        EXPECT_EQ(AL::TrimRightCopy(c.in), c.right);
        EXPECT_EQ(AL::TrimCopy(c.in), c.both);
    }
}

TEST(StringUtilsTest, CaseChangesAsciiLettersOnly) {
    struct Case {
        std::string in, lower, upper;
    };
    // The signs @ [ ` { are the direct neighbours of A, Z, a and z in ASCII, so a range that is
    // off by one would change them.
    const std::vector<Case> cases = {
        {"", "", ""},
        {"Token Expired", "token expired", "TOKEN EXPIRED"},
        {"aZ09 !@[`{~_-", "az09 !@[`{~_-", "AZ09 !@[`{~_-"},
        {kHigh, kHigh, kHigh},
        {"x" + kHigh + "Y", "x" + kHigh + "y", "X" + kHigh + "Y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        std::string lower = c.in, upper = c.in;
        EXPECT_EQ(&AL::ToLower(lower), &lower);
        EXPECT_EQ(&AL::ToUpper(upper), &upper);
        EXPECT_EQ(lower, c.lower);
        EXPECT_EQ(upper, c.upper);
        EXPECT_EQ(AL::ToLowerCopy(c.in), c.lower);
        EXPECT_EQ(AL::ToUpperCopy(c.in), c.upper);
    }

    // Every byte value, against the ASCII rule.
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        // The two cases lie 32 apart: 'A' is 65 and 'a' is 97.
        const char lower = (b >= 'A' && b <= 'Z') ? static_cast<char>(b + 32) : c;
        const char upper = (b >= 'a' && b <= 'z') ? static_cast<char>(b - 32) : c;
        EXPECT_EQ(AL::ToLowerCopy(std::string(1, c)), std::string(1, lower)) << b;
        EXPECT_EQ(AL::ToUpperCopy(std::string(1, c)), std::string(1, upper)) << b;
        // The range from '\t' to '\r' is the codes 9 to 13: tab, line feed, vertical tab, form
        // feed and carriage return.
        const bool blank = b == ' ' || (b >= '\t' && b <= '\r');
        EXPECT_EQ(AL::TrimCopy(std::string(1, c)).empty(), blank) << b;
    }
}

TEST(StringUtilsTest, StartsWithAndEndsWithCompareBytesExactly) {
    struct Case {
        std::string text, affix;
        bool starts, ends;
    };
    // An empty affix matches any text, even an empty one, and an affix longer than the text
    // matches nothing. The zero-byte cases fail if the comparison stops at the first zero.
    const std::vector<Case> cases = {
        {"", "", true, true},
        {"abc", "", true, true},
        {"", "a", false, false},
        {"abc", "abc", true, true},
        {"abc", "abcd", false, false},
        {"abc", "xabc", false, false},
        {"abc", "ab", true, false},
        {"abc", "bc", false, true},
        {"abc", "AB", false, false},
        {"abc", "BC", false, false},
        {"aba", "a", true, true},
        {kHigh + "x", kHigh, true, false},
        {"x" + kHigh, kHigh, false, true},
        {std::string("a\0b", 3), std::string("a\0", 2), true, false},
        {std::string("a\0b", 3), "a", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text) + " / " + testing::PrintToString(c.affix));
        EXPECT_EQ(AL::StartsWith(c.text, c.affix), c.starts);
        EXPECT_EQ(AL::EndsWith(c.text, c.affix), c.ends);
    }
}

}  // namespace
