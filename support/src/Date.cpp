#include "support/Date.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace AL::Date {

namespace {

const char* const kBadFormat = "Bad date format, must be yyyy/mm/dd";
const char* const kNotValid = "Specified date is not valid";

constexpr int64_t kDaysPer400Years = 146097;

bool FitsInt(int64_t value) { return value >= INT_MIN && value <= INT_MAX; }

// Moves whole units of `low` into `high` so that 0 <= low < unit (floor
// division: a negative amount borrows from the larger unit).
void Carry(int64_t& low, int64_t& high, int64_t unit) {
    int64_t q = low / unit;
    int64_t r = low % unit;
    if (r < 0) {
        r += unit;
        q -= 1;
    }
    low = r;
    high += q;
}

// Fills `fields` for timegm from a full year and a month from 1; false when a
// field does not fit the int members of struct tm.
bool ToFields(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second,
              struct tm& fields) {
    const int64_t tmYear = year - 1900;
    const int64_t tmMonth = month - 1;
    if (!FitsInt(tmYear) || !FitsInt(tmMonth) || !FitsInt(day) || !FitsInt(hour) || !FitsInt(minute) ||
        !FitsInt(second)) {
        return false;
    }
    fields = {};
    fields.tm_sec = static_cast<int>(second);
    fields.tm_min = static_cast<int>(minute);
    fields.tm_hour = static_cast<int>(hour);
    fields.tm_mday = static_cast<int>(day);
    fields.tm_mon = static_cast<int>(tmMonth);
    fields.tm_year = static_cast<int>(tmYear);
    return true;
}

// Converts a field text with strtol in base 10; the conversion must consume
// the whole text (an empty text gives 0).
bool ParseField(const std::string& text, long& value) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    value = std::strtol(begin, &end, 10);
    return errno == 0 && end == begin + text.size();
}

}  // namespace

Date::Date() { SetFromLocalTime(false); }

Date::Date(const std::string& text) {
    if (text.size() < 8) {
        throw std::invalid_argument(kBadFormat);
    }
    const std::string yearText = text.substr(0, 4);
    const std::string monthText = text.substr(5, 2);
    const std::string dayText = text.size() >= 10 ? text.substr(8, 2) : text.substr(8);
    long year = 0;
    long month = 0;
    long day = 0;
    if (text[4] != '/' || text[7] != '/' || !ParseField(yearText, year) || !ParseField(monthText, month) ||
        !ParseField(dayText, day)) {
        throw std::invalid_argument(kBadFormat);
    }
    // Four characters at most: the values fit in an int.
    Validate(static_cast<int>(year), static_cast<int>(month), static_cast<int>(day), 0, 0, 0);
    UpdateText();
}

Date::Date(int year, int month, int day, int hour, int minute, int second) {
    Validate(year, month, day, hour, minute, second);
    UpdateText();
}

Date::~Date() = default;

void Date::Validate(int year, int month, int day, int hour, int minute, int second) {
    struct tm fields;
    if (!ToFields(year, month, day, hour, minute, second, fields)) {
        throw std::invalid_argument(kNotValid);
    }
    // timegm normalises the fields in place; a date exists when nothing moved.
    const struct tm given = fields;
    const time_t t = timegm(&fields);
    if (t < 0 || fields.tm_year != given.tm_year || fields.tm_mon != given.tm_mon || fields.tm_mday != given.tm_mday ||
        fields.tm_hour != given.tm_hour || fields.tm_min != given.tm_min || fields.tm_sec != given.tm_sec) {
        throw std::invalid_argument(kNotValid);
    }
    year_ = year;
    month_ = month;
    day_ = day;
    hour_ = hour;
    minute_ = minute;
    second_ = second;
}

void Date::SetFromLocalTime(bool withTime) {
    const time_t now = time(nullptr);
    struct tm local = {};
    localtime_r(&now, &local);
    year_ = static_cast<int64_t>(local.tm_year) + 1900;
    month_ = local.tm_mon + 1;
    day_ = local.tm_mday;
    hour_ = withTime ? local.tm_hour : 0;
    minute_ = withTime ? local.tm_min : 0;
    second_ = withTime ? local.tm_sec : 0;
    UpdateText();
}

void Date::UpdateText() {
    const std::string month = (month_ < 10 ? "0" : "") + std::to_string(month_);
    const std::string day = (day_ < 10 ? "0" : "") + std::to_string(day_);
    text_ = std::to_string(year_) + "/" + month + "/" + day;
}

std::string Date::GetText() const { return text_; }

time_t Date::ToTime() const {
    struct tm fields;
    if (!ToFields(year_, month_, day_, hour_, minute_, second_, fields)) {
        return -1;
    }
    return timegm(&fields);
}

int64_t Date::ToDays() const { return static_cast<int64_t>(ToTime()) / 86400; }

bool Date::operator<(const Date& other) const { return ToTime() < other.ToTime(); }

bool Date::operator<=(const Date& other) const { return ToTime() <= other.ToTime(); }

bool Date::operator==(const Date& other) const { return ToTime() == other.ToTime(); }

bool Date::operator>=(const Date& other) const { return ToTime() >= other.ToTime(); }

bool Date::operator>(const Date& other) const { return ToTime() > other.ToTime(); }

void Date::AddYears(int32_t amount) { year_ += amount; }

void Date::AddMonths(int32_t amount) { Normalise(Field::Month, amount); }

void Date::AddDays(int32_t amount) { Normalise(Field::Day, amount); }

void Date::AddHours(int32_t amount) { Normalise(Field::Hour, amount); }

void Date::AddMinutes(int32_t amount) { Normalise(Field::Minute, amount); }

void Date::AddSeconds(int32_t amount) { Normalise(Field::Second, amount); }

void Date::Normalise(Field field, int32_t amount) {
    int64_t year = year_;
    int64_t month = month_ - 1;
    int64_t day = day_;
    int64_t hour = hour_;
    int64_t minute = minute_;
    int64_t second = second_;
    switch (field) {
        case Field::Month:
            month += amount;
            break;
        case Field::Day:
            day += amount;
            break;
        case Field::Hour:
            hour += amount;
            break;
        case Field::Minute:
            minute += amount;
            break;
        case Field::Second:
            second += amount;
            break;
    }
    // Carry the small units first, in 64 bits, so that a large amount cannot
    // overflow the int fields of struct tm; timegm then does the calendar
    // work (days beyond the end of a month move into the next one). The
    // carries give the same instant as letting timegm carry them itself.
    Carry(second, minute, 60);
    Carry(minute, hour, 60);
    Carry(hour, day, 24);
    Carry(month, year, 12);
    // Every 400 Gregorian years hold exactly 146097 days, so whole cycles of
    // a large day count can move into the year without changing the date.
    int64_t cycles = 0;
    day -= 1;
    Carry(day, cycles, kDaysPer400Years);
    day += 1;
    year += cycles * 400;
    struct tm fields;
    if (!ToFields(year, month + 1, day, hour, minute, second, fields)) {
        throw std::out_of_range("Date out of range");
    }
    errno = 0;
    const time_t t = timegm(&fields);
    if (t == static_cast<time_t>(-1) && errno == EOVERFLOW) {
        throw std::out_of_range("Date out of range");
    }
    year_ = static_cast<int64_t>(fields.tm_year) + 1900;
    month_ = fields.tm_mon + 1;
    day_ = fields.tm_mday;
    hour_ = fields.tm_hour;
    minute_ = fields.tm_min;
    second_ = fields.tm_sec;
}

void Date::SetNow() { SetFromLocalTime(true); }

void Date::SetTomorrowAtRandomTime() {
    AddDays(1);
    srand(static_cast<unsigned int>(time(nullptr)));
    hour_ = rand() % 24;
    minute_ = rand() % 60;
}

}  // namespace AL::Date
