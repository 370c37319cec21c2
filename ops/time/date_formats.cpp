#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include <unicode/datefmt.h>
#include <unicode/dtptngen.h>
#include <unicode/gregocal.h>
#include <unicode/smpdtfmt.h>
#include <unicode/strenum.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "ops/operation.h"
#include "ops/time/clock.h"
#include "ops/support/civil_date.h"

namespace larkspan::ops {

namespace {

using timeutil::now_ms;
using timeutil::utf8;

constexpr double ms_per_day = 86'400'000;
// The range of a JavaScript Date.
constexpr double max_time = 8.64e15;

// An IANA zone by name; names are matched without regard to case, as Intl does.
Result<std::unique_ptr<icu::TimeZone>> find_zone(const std::string& name)
{
    auto unknown = [](const icu::TimeZone& zone) {
        icu::UnicodeString id;
        zone.getID(id);
        return id == icu::UnicodeString(u"Etc/Unknown");
    };
    auto const requested = icu::UnicodeString::fromUTF8(name);
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(requested));
    if (zone && !unknown(*zone)) return zone;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::StringEnumeration> ids(icu::TimeZone::createEnumeration(status));
    if (U_SUCCESS(status)) {
        while (auto const* id = ids->snext(status)) {
            if (U_FAILURE(status)) break;
            if (id->caseCompare(requested, U_FOLD_CASE_DEFAULT) == 0) {
                zone.reset(icu::TimeZone::createTimeZone(*id));
                if (zone && !unknown(*zone)) return zone;
            }
        }
    }
    return fail("Invalid time zone specified: " + name);
}

// Date.prototype.toUTCString, the RFC 7231 form.
std::string http_date(const UtcFields& f)
{
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char out[96];
    std::snprintf(out, sizeof out, "%s, %02d %s %s%04lld %02d:%02d:%02d GMT", days[weekday(f.days)], f.date.day,
        months[f.date.month - 1], f.date.year < 0 ? "-" : "", static_cast<long long>(std::llabs(f.date.year)), f.hour,
        f.minute, f.second);
    return out;
}

// The en-US formats, made once per thread; only their zone changes between calls.
struct Formats {
    std::unique_ptr<icu::DateFormat> short_style, medium_style, long_style, weekday_date, numeric_24h;
    bool ok = false;

    Formats()
    {
        icu::Locale us("en", "US");
        short_style.reset(icu::DateFormat::createDateTimeInstance(icu::DateFormat::kShort, icu::DateFormat::kShort, us));
        medium_style.reset(icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kMedium, us));
        long_style.reset(icu::DateFormat::createDateTimeInstance(icu::DateFormat::kLong, icu::DateFormat::kLong, us));
        weekday_date.reset(icu::DateFormat::createDateInstance(icu::DateFormat::kFull, us));
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::DateTimePatternGenerator> generator(icu::DateTimePatternGenerator::createInstance(us, status));
        if (U_SUCCESS(status)) {
            auto pattern = generator->getBestPattern(icu::UnicodeString(u"yMdHHmmss"), status);
            if (U_SUCCESS(status)) numeric_24h = std::make_unique<icu::SimpleDateFormat>(pattern, us, status);
        }
        ok = U_SUCCESS(status) && short_style && medium_style && long_style && weekday_date && numeric_24h;
        if (!ok) return;
        // Proleptic Gregorian throughout, as JavaScript dates are.
        for (auto* format : {short_style.get(), medium_style.get(), long_style.get(), weekday_date.get(), numeric_24h.get()}) {
            std::unique_ptr<icu::Calendar> calendar(format->getCalendar()->clone());
            if (auto* gregorian = dynamic_cast<icu::GregorianCalendar*>(calendar.get()))
                gregorian->setGregorianChange(-max_time - ms_per_day, status);
            format->adoptCalendar(calendar.release());
        }
    }
};

std::string format_in(icu::DateFormat& format, const icu::TimeZone& zone, double t)
{
    format.setTimeZone(zone);
    icu::UnicodeString out;
    format.format(t, out);
    return utf8(out);
}

}

Result<Json> date_formats(const Args& args)
{
    auto const* member = args.get("timestamp");
    double t = member ? to_number(*member) : NAN;
    if (std::isnan(t) || std::fabs(t) > max_time) return fail("Invalid date");
    t = std::trunc(t) + 0.0; // TimeClip: whole milliseconds, no negative zero

    std::string zone_name = args.string("zone");
    std::unique_ptr<icu::TimeZone> zone;
    if (zone_name.empty())
        zone.reset(icu::TimeZone::createDefault());
    else
        zone = TRY(find_zone(zone_name));

    thread_local Formats formats;
    if (!formats.ok) return fail("Date formats are unavailable");

    auto const f = utc_fields(t);
    const int64_t day_of_year = f.days - days_from_civil(f.date.year - 1, 12, 31);
    const int first_weekday = weekday(days_from_civil(f.date.year, 1, 1));
    const int64_t week = (day_of_year + first_weekday + 6) / 7;
    // Math.round: halves go up.
    const double relative = std::floor((t - now_ms()) / 1000 + 0.5) + 0.0;

    JsonObject out;
    out.reserve(14);
    out.append("format1", Json(format_in(*formats.short_style, *zone, t)));
    out.append("format2", Json(format_in(*formats.medium_style, *zone, t)));
    out.append("format3", Json(format_in(*formats.long_style, *zone, t)));
    out.append("format4", Json(format_in(*formats.weekday_date, *zone, t)));
    out.append("format5", Json(http_date(f)));
    out.append("format6", Json(json::number_to_string(t)));
    out.append("local", Json(format_in(*formats.numeric_24h, *zone, t)));
    out.append("utc", Json(iso_text(f)));
    out.append("relative", Json(json::number_to_string(relative) + " seconds"));
    out.append("unix", Json(std::floor(t / 1000)));
    out.append("milliseconds", Json(t));
    out.append("dayOfYear", Json(day_of_year));
    out.append("week", Json(week));
    out.append("leap", Json(leap_year(f.date.year)));
    return Json(std::move(out));
}

}
