/*
 * Converts between day counts from 1970-01-01 and proleptic Gregorian dates, and splits a
 * millisecond time value into UTC fields for ISO 8601 text. The day arithmetic counts in 400-year
 * eras of 146097 days, with each year starting on March 1 so the leap day falls last. utc_fields
 * feeds civil_from_days, and iso_text formats what it returns.
 */
#include <cstdio>
#include <cstdlib>

#include "ops/support/civil_date.h"

namespace larkspan::ops {

CivilDate civil_from_days(int64_t days)
{
    // Worked example: days 0 gives z 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, so day
    // 1, month 1 and year 369 + 1600 + 1, that is 1970-01-01.
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (month <= 2), month, day};
}

int64_t days_from_civil(int64_t y, int m, int d)
{
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

int days_in_month(int64_t year, int month)
{
    static constexpr int days[] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    return month == 2 && leap_year(year) ? 29 : days[month - 1];
}

UtcFields utc_fields(double t)
{
    int64_t ms = static_cast<int64_t>(t);
    // Floors toward negative infinity: ms -1 gives day -1 and rest 86399999, which is 23:59:59.999
    // on 1969-12-31.
    int64_t days = ms >= 0 ? ms / 86'400'000 : -((-ms + 86'399'999) / 86'400'000);
    int64_t rest = ms - days * 86'400'000;
    return {civil_from_days(days), days, static_cast<int>(rest / 3'600'000), static_cast<int>(rest / 60'000 % 60),
        static_cast<int>(rest / 1000 % 60), static_cast<int>(rest % 1000)};
}

std::string iso_text(const UtcFields& f)
{
    char year[32];
    if (f.date.year >= 0 && f.date.year <= 9999)
        std::snprintf(year, sizeof year, "%04lld", static_cast<long long>(f.date.year));
    else
        std::snprintf(year, sizeof year, "%c%06lld", f.date.year < 0 ? '-' : '+', static_cast<long long>(std::llabs(f.date.year)));
    char out[96];
    std::snprintf(out, sizeof out, "%s-%02d-%02dT%02d:%02d:%02d.%03dZ", year, f.date.month, f.date.day, f.hour, f.minute,
        f.second, f.millisecond);
    return out;
}

}
