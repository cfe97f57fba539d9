/*
 * Reads the text from left to right through one cursor, `i`, which two lambdas advance, then turns
 * the fields into milliseconds since 1970. A field out of range ends the parse with nullopt, so
 * the arithmetic at the end works on checked values.
 */
#include "platform/foundation/instant.h"

#include <cmath>

namespace vk {

std::optional<double> ParseInstant(const std::string& text) {
  std::size_t i = 0;
  // Moves `i` only once all n digits are read; a short text or a non-digit gives nullopt.
  auto digits = [&](std::size_t n) -> std::optional<int> {
    if (i + n > text.size()) return std::nullopt;
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const char c = text[i + k];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    i += n;
    return v;
  };
  auto take = [&](char c) {
    if (i < text.size() && text[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  const auto year = digits(4);
  if (!year || *year < 1 || !take('-')) return std::nullopt;
  const auto month = digits(2);
  if (!month || *month < 1 || *month > 12 || !take('-')) return std::nullopt;
  const auto day = digits(2);
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  // The month is already known to be 1 to 12, so the index stays inside the table. February gets
  // 29 days in 2000, 28 in 1900.
  const int month_days = kDays[*month - 1] + (*month == 2 && leap ? 1 : 0);
  if (!day || *day < 1 || *day > month_days) return std::nullopt;
  int hour = 0, minute = 0, second = 0;
  double fraction = 0;
  if (take('T') || take('t')) {
    const auto h = digits(2);
    if (!h || *h > 23 || !take(':')) return std::nullopt;
    const auto m = digits(2);
    if (!m || *m > 59) return std::nullopt;
    hour = *h;
    minute = *m;
    if (take(':')) {
      const auto sec = digits(2);
      if (!sec || *sec > 59) return std::nullopt;
      second = *sec;
      if (take('.') || take(',')) {
        double scale = 0.1;
        std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 9) {
          fraction += (text[i] - '0') * scale;
          scale /= 10;
          ++i;
        }
        if (i == start) return std::nullopt;
      }
    }
  }
  int offset_minutes = 0;
  if (take('Z') || take('z')) {
  } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    const int sign = text[i] == '-' ? -1 : 1;
    ++i;
    const auto h = digits(2);
    if (!h || *h > 23) return std::nullopt;
    take(':');
    const auto m = digits(2);
    if (!m || *m > 59) return std::nullopt;
    offset_minutes = sign * (*h * 60 + *m);
  }
  // Leftover text fails here, such as the Q of "09:30:00Q".
  if (i != text.size()) return std::nullopt;
  // Days since 1970-01-01 in the proleptic Gregorian calendar.
  const long y = *month <= 2 ? *year - 1 : *year;
  const long era = (y >= 0 ? y : y - 399) / 400;
  const long yoe = y - era * 400;
  // Months count from March (0) to February (11), which puts the leap day last in the year: May 1
  // has mp 2 and doy 61.
  const long mp = (*month + 9) % 12;
  const long doy = (153 * mp + 2) / 5 + *day - 1;
  const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 2024-05-01, era is 5 and doe 8827: 730485 + 8827 - 719468 = 19844 days.
  const long days = era * 146097 + doe - 719468;
  const double seconds =
      static_cast<double>(days) * 86400 + hour * 3600 + minute * 60 + second - offset_minutes * 60;
  // The fraction counts forward before 1970 too: 1969-12-31T23:59:59.25Z is -1000 + 250 = -750.
  // The 1e-6 makes up for rounding in the summed digits.
  return seconds * 1000 + std::floor(fraction * 1000 + 1e-6);
}

}  // namespace vk
