#pragma once

// Calendar date and time of day, read as UTC, with a text form "yyyy/mm/dd".
//
// The validating constructors throw std::invalid_argument:
//   "Bad date format, must be yyyy/mm/dd" for a text of another form,
//   "Specified date is not valid" for a date that does not exist or lies
//   before 1970-01-01 00:00:00 UTC.
//
// The add operations change the fields only; the text keeps showing the date
// the object had before them. AddMonths to AddSeconds normalise all fields
// (31 January plus one month is 3 March, or 2 March in a leap year); AddYears
// changes the year alone. A result beyond the calendar's range throws
// std::out_of_range and leaves the date unchanged.

#include <cstdint>
#include <ctime>
#include <string>

namespace AL::Date {

class Date {
public:
    // Today in local time, at 00:00:00.
    Date();
    // "yyyy/mm/dd" at 00:00:00; characters after the tenth are ignored.
    explicit Date(const std::string& text);
    Date(int year, int month, int day, int hour, int minute, int second);
    Date(const Date&) = default;
    Date& operator=(const Date&) = default;
    virtual ~Date();

    std::string GetText() const;
    int64_t GetYear() const { return year_; }
    int64_t GetMonth() const { return month_; }
    int64_t GetDay() const { return day_; }
    int64_t GetHour() const { return hour_; }
    int64_t GetMinute() const { return minute_; }
    int64_t GetSecond() const { return second_; }

    // Seconds since 1970-01-01 00:00:00 with the fields read as UTC; -1 when
    // the fields cannot be represented.
    time_t ToTime() const;
    // ToTime in whole days, truncated toward zero.
    int64_t ToDays() const;

    // Comparisons of ToTime.
    bool operator<(const Date& other) const;
    bool operator<=(const Date& other) const;
    bool operator==(const Date& other) const;
    bool operator>=(const Date& other) const;
    bool operator>(const Date& other) const;

    void AddYears(int32_t amount);
    void AddMonths(int32_t amount);
    void AddDays(int32_t amount);
    void AddHours(int32_t amount);
    void AddMinutes(int32_t amount);
    void AddSeconds(int32_t amount);

    // All six fields and the text from the current local time.
    void SetNow();
    // One day later, at a random hour and minute (the C library generator,
    // seeded with the current time); the second and the text stay.
    void SetTomorrowAtRandomTime();

private:
    enum class Field { Month, Day, Hour, Minute, Second };

    void Validate(int year, int month, int day, int hour, int minute, int second);
    void SetFromLocalTime(bool withTime);
    void Normalise(Field field, int32_t amount);
    void UpdateText();

    std::string text_;
    int64_t year_ = 1970;
    int64_t month_ = 1;
    int64_t day_ = 1;
    int64_t hour_ = 0;
    int64_t minute_ = 0;
    int64_t second_ = 0;
};

}  // namespace AL::Date
