/*
 * Checks the Date class against fixed tables, against a calendar computed here, and against the
 * system clock. Seconds turns a Date's fields into an instant without using ToTime, so the two
 * results can be compared as separate calculations. The tests also pin down that the text is fixed
 * when a Date is built from fields or text: the add operations move the fields and the instant but
 * leave GetText at the old date. Rejected input is told apart by the message of the
 * std::invalid_argument it raises.
 */
#include "support/Date.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <stdexcept>
#include <string>

using AL::Date::Date;

namespace {

// Reference calendar, independent of the C library: days since 1970-01-01 of
// a proleptic Gregorian date (month 1..12, any day count).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
    // Counting years from March puts the leap day at the end of the year, so January and February
    // belong to the year before.
    y -= m <= 2;
    // Division truncates towards zero, so negative years are shifted first to round down: -1 gives
    // -400 / 400 = -1, not 0.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // Days since 1 March: March itself gives 0, January gives (153 * 10 + 2) / 5 = 306. The day is
    // simply added, which is why a count outside the month still works.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 years have 146097 days, and 719468 days separate 0000-03-01 from 1970-01-01. For
    // 1970-01-01, era 4 and doe 135080 give 584388 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

// Accepts fields that are not normalised, such as 29 February 2021, as long as the month is within
// 1..12.
int64_t Seconds(const Date& d) {
    return DaysFromCivil(d.GetYear(), d.GetMonth(), d.GetDay()) * 86400 + d.GetHour() * 3600 + d.GetMinute() * 60 +
           d.GetSecond();
}

// Prints the fields as they are stored, so a date that was not normalised shows up as such.
std::string Fields(const Date& d) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%lld-%02lld-%02lld %02lld:%02lld:%02lld", static_cast<long long>(d.GetYear()),
                  static_cast<long long>(d.GetMonth()), static_cast<long long>(d.GetDay()),
                  static_cast<long long>(d.GetHour()), static_cast<long long>(d.GetMinute()),
                  static_cast<long long>(d.GetSecond()));
    return buf;
}

// An accepted text yields a string that equals neither message, so the comparison fails and prints
// the fields that were read.
std::string InvalidArgumentMessage(const std::string& text) {
    try {
        Date d(text);
        return "accepted as " + Fields(d);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
}

const std::string kBadFormat = "Bad date format, must be yyyy/mm/dd";
const std::string kNotValid = "Specified date is not valid";

}  // namespace

TEST(Date, TextConstructorAccepts) {
    struct Case {
        std::string text;
        std::string fields;
        std::string normalisedText;
        time_t time;
    };
    // The last rows fix the tolerated forms: text after the tenth character is ignored, the day
    // may have one digit, and a space may stand for the month's leading zero. GetText gives the
    // padded form for them all.
    const Case cases[] = {
        {"1970/01/01", "1970-01-01 00:00:00", "1970/01/01", 0},
        {"2006/01/01", "2006-01-01 00:00:00", "2006/01/01", 1136073600},  // time-code epoch
        {"2020/02/29", "2020-02-29 00:00:00", "2020/02/29", 1582934400},
        {"2000/02/29", "2000-02-29 00:00:00", "2000/02/29", 951782400},
        {"2038/01/19", "2038-01-19 00:00:00", "2038/01/19", 2147472000},  // past 32 bits soon
        {"2020/01/05 and more", "2020-01-05 00:00:00", "2020/01/05", 1578182400},
        {"2020/01/5", "2020-01-05 00:00:00", "2020/01/05", 1578182400},
        {"2020/ 1/05", "2020-01-05 00:00:00", "2020/01/05", 1578182400},
        {"9999/12/31", "9999-12-31 00:00:00", "9999/12/31", 253402214400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Date d(c.text);
        EXPECT_EQ(Fields(d), c.fields);
        EXPECT_EQ(d.GetText(), c.normalisedText);
        EXPECT_EQ(d.ToTime(), c.time);
        // The quotient is exact, because a Date read from text lies at midnight.
        EXPECT_EQ(d.ToDays(), c.time / 86400);
    }
}

TEST(Date, TextConstructorRejects) {
    struct Case {
        std::string text;
        // A reference suffices, since the two message constants outlive the table.
        const std::string& message;
    };
    // Texts of the right shape with an impossible date give kNotValid, those of the wrong shape
    // kBadFormat. The last row passes its length, as otherwise the string would end before the
    // embedded NUL.
    const Case cases[] = {
        {"2021/02/29", kNotValid},  {"1900/02/29", kNotValid},  // a century that is no leap year
        {"1969/12/31", kNotValid},                              // before 1970
        {"2020/13/01", kNotValid},  {"2020/00/10", kNotValid},  {"2020/04/31", kNotValid},
        {"2020/01/00", kNotValid},  {"2020/01/", kNotValid},  // eight characters: the day counts as 0
        {"2020-01-01", kBadFormat}, {"2020/1/05", kBadFormat},  {"2020/01", kBadFormat},
        {"", kBadFormat},           {"20x0/01/01", kBadFormat}, {"2020/01/0x", kBadFormat},
        {"2020/01-05", kBadFormat}, {"2020.01.05", kBadFormat}, {std::string("2020/01/0\0", 10), kBadFormat},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(InvalidArgumentMessage(c.text), c.message) << c.text;
    }
}

TEST(Date, FieldsConstructorValidates) {
    const Date d(1970, 1, 2, 0, 0, 0);
    EXPECT_EQ(d.ToTime(), 86400);
    EXPECT_EQ(d.ToDays(), 1);
    EXPECT_EQ(d.GetText(), "1970/01/02");
    EXPECT_EQ(Date(2006, 1, 1, 0, 0, 0).ToTime(), 1136073600);
    EXPECT_EQ(Date(2024, 2, 29, 23, 59, 59).ToTime(), 1709251199);
    EXPECT_EQ(Date(INT_MAX, 12, 31, 0, 0, 0).GetText(), "2147483647/12/31");

    // Each row is refused as a whole. Second 60 is among them, so leap seconds are not accepted,
    // and the INT_MIN and INT_MAX rows must end in the same exception as ordinary bad values.
    const int bad[][6] = {
        {2020, 2, 30, 0, 0, 0},   {2020, 1, 1, 24, 0, 0},      {2020, 1, 1, 0, 60, 0},
        {2020, 1, 1, 0, 0, 60},   {2020, 1, 1, -1, 0, 0},      {1969, 12, 31, 23, 59, 59},
        {INT_MIN, 1, 1, 0, 0, 0}, {2020, INT_MIN, 1, 0, 0, 0}, {2020, 1, INT_MAX, 0, 0, 0},
    };
    for (const auto& f : bad) {
        try {
            Date x(f[0], f[1], f[2], f[3], f[4], f[5]);
            ADD_FAILURE() << "accepted " << Fields(x);
        } catch (const std::invalid_argument& e) {
            // kNotValid is a std::string, so this compares the characters and not the pointers.
            EXPECT_EQ(e.what(), kNotValid);
        }
    }
}

TEST(Date, MatchesAnIndependentCalendar) {
    // The fixed seed makes each run use the same dates, so a failure can be repeated.
    std::mt19937_64 rng(1970);
    for (int i = 0; i < 2000; ++i) {
        const time_t t = static_cast<time_t>(rng() % 253402300800ull);  // up to year 9999
        struct tm utc = {};
        ASSERT_NE(gmtime_r(&t, &utc), nullptr);
        // struct tm counts years from 1900 and months from 0.
        const Date d(utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
        ASSERT_EQ(d.ToTime(), t);
        ASSERT_EQ(Seconds(d), t);
        ASSERT_EQ(d.ToDays(), t / 86400);

        char text[32];
        std::snprintf(text, sizeof text, "%d/%02d/%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);
        ASSERT_EQ(d.GetText(), text);
        // The text carries no time of day, so only the day number can be compared.
        ASSERT_EQ(Date(text).ToDays(), t / 86400);

        // Each add operation moves the instant by exactly its amount.
        const int32_t amount = static_cast<int32_t>(rng() % 2000001) - 1000000;
        // Four copies, so that each operation starts from the same instant.
        Date s(d), m(d), h(d), days(d);
        s.AddSeconds(amount);
        m.AddMinutes(amount);
        // The divisions bound the moves to 100000 hours and 1000 days; the expectations below must
        // divide in the same way.
        h.AddHours(amount / 10);
        days.AddDays(amount / 1000);
        ASSERT_EQ(Seconds(s), t + amount) << Fields(d) << " + " << amount;
        ASSERT_EQ(Seconds(m), t + int64_t{amount} * 60);
        ASSERT_EQ(Seconds(h), t + int64_t{amount / 10} * 3600);
        ASSERT_EQ(Seconds(days), t + int64_t{amount / 1000} * 86400);
        ASSERT_EQ(s.ToTime(), Seconds(s));
        ASSERT_EQ(s.GetText(), d.GetText());  // the text keeps the old date

        // Months: the same day in the target month, overflowing into the next.
        const int32_t months = static_cast<int32_t>(rng() % 2401) - 1200;
        Date mo(d);
        mo.AddMonths(months);
        // Months counted from year 0. The total stays positive even 1200 months before 1970, so /
        // and % need no correction. For 2021-01-31 plus one month it gives February 2021, and 1
        // February plus 30 days is 3 March.
        const int64_t total = (d.GetYear() * 12 + d.GetMonth() - 1) + months;
        const int64_t expect = DaysFromCivil(total / 12, total % 12 + 1, 1) + d.GetDay() - 1;
        // Taking off the original time of day leaves midnight, provided AddMonths kept that time;
        // the remainder check below confirms it.
        const int64_t moDays = (Seconds(mo) - Seconds(d) % 86400) / 86400;  // exact division
        ASSERT_EQ(moDays, expect) << Fields(d) << " + " << months << " months";
        ASSERT_EQ((Seconds(mo) - Seconds(d)) % 86400, 0);

        // Comparisons follow the instants.
        const Date later(s);
        ASSERT_EQ(d < later, t < later.ToTime());
        ASSERT_EQ(d <= later, t <= later.ToTime());
        ASSERT_EQ(d == later, t == later.ToTime());
        ASSERT_EQ(d >= later, t >= later.ToTime());
        ASSERT_EQ(d > later, t > later.ToTime());
    }
}

TEST(Date, AddOperationsAtMonthAndYearEnds) {
    struct Case {
        Date start;
        void (Date::*add)(int32_t);
        int32_t amount;
        std::string fields;
    };
    // The AddYears row keeps 29 February in a common year, whereas AddMonths carries 31 February
    // over into March. INT32_MIN minutes are 1491308 days and 128 minutes back, hence 21:52.
    const Case cases[] = {
        {Date(2021, 1, 31, 0, 0, 0), &Date::AddMonths, 1, "2021-03-03 00:00:00"},
        {Date(2020, 1, 31, 0, 0, 0), &Date::AddMonths, 1, "2020-03-02 00:00:00"},
        {Date(2020, 3, 1, 0, 0, 0), &Date::AddDays, -1, "2020-02-29 00:00:00"},
        {Date(2021, 3, 1, 0, 0, 0), &Date::AddDays, -1, "2021-02-28 00:00:00"},
        {Date(2020, 12, 31, 23, 59, 59), &Date::AddSeconds, 1, "2021-01-01 00:00:00"},
        {Date(2020, 1, 15, 0, 0, 0), &Date::AddMonths, -13, "2018-12-15 00:00:00"},
        {Date(1970, 1, 1, 0, 0, 0), &Date::AddSeconds, -1, "1969-12-31 23:59:59"},
        {Date(2020, 2, 29, 0, 0, 0), &Date::AddYears, 1, "2021-02-29 00:00:00"},
        {Date(2020, 6, 1, 12, 0, 0), &Date::AddHours, -36, "2020-05-31 00:00:00"},
        {Date(2020, 6, 1, 0, 0, 0), &Date::AddMinutes, INT32_MIN, "-2063-05-09 21:52:00"},
    };
    for (const Case& c : cases) {
        // Works on a copy, because the start is still needed for the failure message and the text
        // comparison.
        Date d(c.start);
        (d.*c.add)(c.amount);
        EXPECT_EQ(Fields(d), c.fields) << Fields(c.start) << " + " << c.amount;
        EXPECT_EQ(d.GetText(), c.start.GetText());
    }

    // AddYears does not normalise, but the instant does: 29 February 2021 is
    // 1 March 2021.
    Date leap(2020, 2, 29, 0, 0, 0);
    leap.AddYears(1);
    EXPECT_EQ(leap.ToTime(), Date(2021, 3, 1, 0, 0, 0).ToTime());
    EXPECT_EQ(leap.GetText(), "2020/02/29");
    EXPECT_TRUE(leap == Date("2021/03/01"));
    EXPECT_EQ(Date(1970, 1, 1, 0, 0, 0).ToDays(), 0);
}

TEST(Date, ResultsBeyondTheCalendarAreRefused) {
    Date far(2020, 1, 1, 0, 0, 0);
    // AddYears does no range check here: two calls bring the year to 4294969314, beyond 32 bits.
    // The trouble shows first in ToTime, which returns -1, and in AddDays, which throws and leaves
    // the year alone.
    far.AddYears(INT32_MAX);
    far.AddYears(INT32_MAX);
    EXPECT_EQ(far.ToTime(), -1);
    EXPECT_THROW(far.AddDays(1), std::out_of_range);
    EXPECT_EQ(far.GetYear(), 2020 + 2 * int64_t{INT32_MAX});  // unchanged

    // The largest amounts stay within the calendar and are exact.
    Date d(2020, 1, 1, 0, 0, 0);
    const int64_t t = d.ToTime();
    d.AddDays(INT32_MAX);
    EXPECT_EQ(Seconds(d), t + int64_t{INT32_MAX} * 86400);
    // INT32_MAX + INT32_MIN is -1, so the date ends one day before the start.
    d.AddDays(INT32_MIN);
    EXPECT_EQ(Seconds(d), t - 86400);
}

TEST(Date, CurrentLocalTime) {
    // Fourteen hours east of UTC: the local date differs from the UTC date for
    // ten hours a day, and from a western zone's date always.
    setenv("TZ", "<+14>-14", 1);
    tzset();
    for (int attempt = 0; attempt < 3; ++attempt) {
        const time_t before = time(nullptr);
        Date today;
        Date now(today);
        now.SetNow();
        const time_t after = time(nullptr);
        // SetNow must have read the clock in the same minute as `before`, or the hour and minute
        // compared below could differ.
        if (before / 60 != after / 60) {
            continue;  // a minute boundary passed: try again
        }
        // Shifting the instant by the zone offset lets gmtime_r produce the local fields.
        const time_t local = before + 14 * 3600;
        struct tm expect = {};
        gmtime_r(&local, &expect);
        char text[32];
        std::snprintf(text, sizeof text, "%d/%02d/%02d", expect.tm_year + 1900, expect.tm_mon + 1, expect.tm_mday);
        EXPECT_EQ(today.GetText(), text);
        // A default-constructed Date is the local date at midnight, so the time of day is cut off
        // the expected value.
        EXPECT_EQ(Seconds(today), local / 86400 * 86400);
        EXPECT_EQ(now.GetText(), text);
        EXPECT_EQ(now.GetHour(), expect.tm_hour);
        EXPECT_EQ(now.GetMinute(), expect.tm_min);

        Date tomorrow(today);
        // The hour and minute are random, so they are checked by range; the day, the zero second
        // and the unchanged text are exact.
        tomorrow.SetTomorrowAtRandomTime();
        EXPECT_EQ(tomorrow.ToDays(), today.ToDays() + 1);
        EXPECT_LT(tomorrow.GetHour(), 24);
        EXPECT_GE(tomorrow.GetHour(), 0);
        EXPECT_LT(tomorrow.GetMinute(), 60);
        EXPECT_GE(tomorrow.GetMinute(), 0);
        EXPECT_EQ(tomorrow.GetSecond(), 0);
        EXPECT_EQ(tomorrow.GetText(), today.GetText());
        return;
    }
    // Reached only if all three attempts crossed a minute boundary.
    FAIL() << "clock kept crossing minute boundaries";
}
