/*
 * Reads the clocks and converts between microsecond counts and ISO 8601 text. Parsing matches a
 * pattern, checks the ranges, counts days from the epoch and then takes off the zone offset.
 * Formatting splits the count into whole seconds and a remainder, lets the C library break down
 * the seconds and prints both. The arithmetic is in integers throughout, so no microsecond is lost
 * to rounding.
 */
#include "app/base/time.h"

#include <fmt/format.h>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <regex>

namespace hvl {

Micros SystemClock::now() const {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

const Clock& systemClock() {
  static const SystemClock clock;
  return clock;
}

Micros nowMicros() { return systemClock().now(); }

// Comparable only with other values of this clock; it has no relation to calendar time.
Micros steadyMicros() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

namespace {

// Days from 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so January and February belong to the year before and the leap
  // day comes last.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first: January of year 0 becomes
  // year -1, era -1, year 399 of that era.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 moves day zero to the epoch. 1970-01-01 gives
  // era 4 and day 135080 of it: 584388 + 135080 - 719468 = 0.
  return era * 146097 + int64_t(doe) - 719468;
}

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysInMonth(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : days[month - 1];
}

std::string formatFields(const std::tm& tm, Micros micros, bool alwaysMillis) {
  int64_t ms = micros / 1000, us = micros % 1000;
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                 tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Expects micros in 0 to 999999. 120000 prints as ".120" and 123456 as ".123456", the last three
  // digits being added only when they are not all zero.
  if (alwaysMillis || micros != 0) text += fmt::format(".{:03}", ms);
  if (us != 0) text += fmt::format("{:03}", us);
  return text;
}

void split(Micros value, std::time_t& seconds, Micros& micros) {
  seconds = std::time_t(value / kMicrosPerSecond);
  micros = value % kMicrosPerSecond;
  // The remainder takes the sign of the value, so times before the epoch borrow a second: -1
  // becomes second -1 with 999999 microseconds.
  if (micros < 0) {
    micros += kMicrosPerSecond;
    seconds -= 1;
  }
}

}  // namespace

std::optional<Micros> parseIso8601(std::string_view text) {
  static const std::regex pattern(
      R"(^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2}):(\d{2})(?:[.,](\d{1,9}))?(Z|z|[+-]\d{2}:?\d{2})$)");
  std::cmatch m;
  if (!std::regex_match(text.begin(), text.end(), m, pattern)) return std::nullopt;
  int year = std::stoi(m[1]), month = std::stoi(m[2]), day = std::stoi(m[3]);
  int hour = std::stoi(m[4]), minute = std::stoi(m[5]), second = std::stoi(m[6]);
  // Impossible fields are refused rather than carried into the next day or month.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  Micros fraction = 0;
  if (m[7].matched) {
    std::string digits = m[7].str();
    // Digits past the sixth are cut, not rounded, and short fractions are padded on the right: "5"
    // becomes 500000 and "1234567" becomes 123456.
    digits = digits.substr(0, 6);
    while (digits.size() < 6) digits += '0';
    fraction = std::stoll(digits);
  }
  int64_t offsetMinutes = 0;
  std::string zone = m[8].str();
  if (zone != "Z" && zone != "z") {
    int sign = zone[0] == '-' ? -1 : 1;
    std::string rest = zone.substr(1);
    // Without the colon both offset spellings have the same shape: "+05:30" and "+0530" give
    // "0530", or 330 minutes.
    rest.erase(std::remove(rest.begin(), rest.end(), ':'), rest.end());
    int offsetHours = std::stoi(rest.substr(0, 2)), offsetMinute = std::stoi(rest.substr(2, 2));
    if (offsetHours > 23 || offsetMinute > 59) return std::nullopt;
    offsetMinutes = sign * (offsetHours * 60 + offsetMinute);
  }
  int64_t days = daysFromCivil(year, unsigned(month), unsigned(day));
  // The offset is subtracted because local time is UTC plus offset: 10:00+05:30 is 04:30 UTC.
  int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offsetMinutes * 60;
  return seconds * kMicrosPerSecond + fraction;
}

std::string formatIso8601Utc(Micros value) {
  std::time_t seconds;
  Micros micros;
  split(value, seconds, micros);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return formatFields(tm, micros, true) + "Z";
}

std::string formatIso8601Local(Micros value) {
  std::time_t seconds;
  Micros micros;
  split(value, seconds, micros);
  std::tm tm{};
  localtime_r(&seconds, &tm);
  return formatFields(tm, micros, true);
}

}  // namespace hvl
