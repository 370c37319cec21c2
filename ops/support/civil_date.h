#pragma once
#include <cstdint>
#include <string>

// Calendar arithmetic on the proleptic Gregorian calendar, over the whole range of a JavaScript Date.
namespace larkspan::ops {

// The civil date of a day count from 1970-01-01.
struct CivilDate {
    int64_t year;
    int month; // 1..12
    int day;
};

CivilDate civil_from_days(int64_t days);
int64_t days_from_civil(int64_t year, int month, int day);

// Sunday = 0.
inline int weekday(int64_t days) { return static_cast<int>(((days % 7) + 7 + 4) % 7); }

inline bool leap_year(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int64_t year, int month);

// A time value (milliseconds since 1970, UTC) split into its fields.
struct UtcFields {
    CivilDate date;
    int64_t days;
    int hour, minute, second, millisecond;
};

UtcFields utc_fields(double t);

// Date.prototype.toISOString: four-digit years, or six digits with a sign outside 0..9999.
std::string iso_text(const UtcFields& f);

}
