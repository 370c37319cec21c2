/*
 * Exercises date.formats and clock through ops::call. The formats helper sends a millisecond
 * timestamp with a zone name, "UTC" by default. The tests check the order and text of every result
 * member, UTC calendar fields at range edges and week boundaries, the effect of the zone, failure
 * messages, the relative field against the current system clock, and the zone that clock reports.
 */
#include <chrono>
#include <cmath>

#include <gtest/gtest.h>

#include "ops/operation.h"

namespace larkspan::ops {
namespace {

// The timestamp is a Json, so callers can pass numbers, text or objects to reach the conversion
// and failure paths.
Result<Json> formats(Json timestamp, std::string_view zone = "UTC")
{
    JsonObject args{{"zone", Json(zone)}};
    args.set("timestamp", std::move(timestamp));
    return call("date.formats", Json(std::move(args)));
}

// Current system time in whole milliseconds since the epoch, as a double to match Json numbers.
double system_now()
{
    using namespace std::chrono;
    return static_cast<double>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// Member order is read by iterating as_object, so the expected list relies on that iteration
// following insertion order.
TEST(DateFormats, AllMembersInOrder)
{
    auto result = formats(Json(1'700'000'000'000.0));
    ASSERT_TRUE(result) << result.error().message;
    std::vector<std::string> keys;
    for (auto const& [key, value] : result->as_object())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"format1", "format2", "format3", "format4", "format5", "format6", "local",
                        "utc", "relative", "unix", "milliseconds", "dayOfYear", "week", "leap"}));
    // ICU's en-US data puts a narrow no-break space before AM and PM.
    EXPECT_EQ(result->get("format1")->as_string(), "11/14/23, 10:13\u202FPM");
    EXPECT_EQ(result->get("format2")->as_string(), "Nov 14, 2023, 10:13:20\u202FPM");
    EXPECT_EQ(result->get("format3")->as_string(), "November 14, 2023 at 10:13:20\u202FPM UTC");
    EXPECT_EQ(result->get("format4")->as_string(), "Tuesday, November 14, 2023");
    EXPECT_EQ(result->get("format5")->as_string(), "Tue, 14 Nov 2023 22:13:20 GMT");
    // format6 is the millisecond timestamp as text, and unix is the same instant in seconds.
    EXPECT_EQ(result->get("format6")->as_string(), "1700000000000");
    EXPECT_EQ(result->get("local")->as_string(), "11/14/2023, 22:13:20");
    EXPECT_EQ(result->get("utc")->as_string(), "2023-11-14T22:13:20.000Z");
    EXPECT_EQ(*result->get("unix"), Json(1'700'000'000));
    EXPECT_EQ(*result->get("milliseconds"), Json(1'700'000'000'000.0));
    // 318 is 304 days from January to October of the common year 2023, plus 14.
    EXPECT_EQ(*result->get("dayOfYear"), Json(318));
    EXPECT_EQ(*result->get("week"), Json(46));
    EXPECT_EQ(*result->get("leap"), Json(false));
}

// Weeks are counted so that week 1 holds 1 January and each Sunday starts a new week. Sunday
// 2023-12-31 is therefore week 53, and Sunday 2024-01-07 is week 2. Timestamps of ±8.64e15 ms are
// the accepted limits, and years outside 0 to 9999 print with a sign and six digits.
TEST(DateFormats, UtcCalendar)
{
    struct Case {
        const char* name;
        Json timestamp;
        const char* utc;
        int day_of_year;
        int week;
        bool leap;
    };
    const Case cases[] = {
        {"epoch", Json(0), "1970-01-01T00:00:00.000Z", 1, 1, false},
        {"one millisecond before the epoch", Json(-1), "1969-12-31T23:59:59.999Z", 365, 53, false},
        {"leap day", Json(1'709'208'000'000.0), "2024-02-29T12:00:00.000Z", 60, 9, true},
        {"last day of a common year", Json(1'703'980'800'000.0), "2023-12-31T00:00:00.000Z", 365, 53, false},
        {"Saturday at midnight", Json(1'704'499'200'000.0), "2024-01-06T00:00:00.000Z", 6, 1, true},
        {"Saturday just before Sunday", Json(1'704'585'599'999.0), "2024-01-06T23:59:59.999Z", 6, 1, true},
        {"the next Sunday starts a week", Json(1'704'585'600'000.0), "2024-01-07T00:00:00.000Z", 7, 2, true},
        {"1 January on a Friday is week 1", Json(1'609'459'200'000.0), "2021-01-01T00:00:00.000Z", 1, 1, false},
        {"timestamp given as text", Json("1609459200000"), "2021-01-01T00:00:00.000Z", 1, 1, false},
        {"fractions of a millisecond are dropped", Json(1.9), "1970-01-01T00:00:00.001Z", 1, 1, false},
        {"latest representable date", Json(8.64e15), "+275760-09-13T00:00:00.000Z", 257, 37, true},
        {"earliest representable date", Json(-8.64e15), "-271821-04-20T00:00:00.000Z", 110, 17, false},
        {"year 2000 is a leap year", Json(951'782'400'000.0), "2000-02-29T00:00:00.000Z", 60, 10, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = formats(c.timestamp);
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->get("utc")->as_string(), c.utc);
        EXPECT_EQ(*result->get("dayOfYear"), Json(c.day_of_year));
        EXPECT_EQ(*result->get("week"), Json(c.week));
        EXPECT_EQ(*result->get("leap"), Json(c.leap));
    }
}

// Zone names match case-insensitively. The local form is month/day/year with a 24-hour clock,
// while format3 uses a 12-hour clock with a short zone name, or a GMT offset when no short name is
// given.
TEST(DateFormats, Zones)
{
    struct Case {
        const char* zone;
        const char* format3;
        const char* local;
    };
    const Case cases[] = {
        {"America/New_York", "November 14, 2023 at 5:13:20\u202FPM EST", "11/14/2023, 17:13:20"},
        {"america/new_york", "November 14, 2023 at 5:13:20\u202FPM EST", "11/14/2023, 17:13:20"},
        {"Asia/Tokyo", "November 15, 2023 at 7:13:20\u202FAM GMT+9", "11/15/2023, 07:13:20"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.zone);
        auto result = formats(Json(1'700'000'000'000.0), c.zone);
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->get("format3")->as_string(), c.format3);
        EXPECT_EQ(result->get("local")->as_string(), c.local);
        // The zone never changes the UTC forms.
        EXPECT_EQ(result->get("format5")->as_string(), "Tue, 14 Nov 2023 22:13:20 GMT");
        EXPECT_EQ(*result->get("dayOfYear"), Json(318));
    }
}

// Missing, non-numeric and out-of-range timestamps share one message, while an unknown zone's
// message repeats the zone name.
TEST(DateFormats, Failures)
{
    struct Case {
        const char* name;
        Json args;
        const char* message;
    };
    const Case cases[] = {
        {"missing timestamp", Json(JsonObject{{"zone", Json("UTC")}}), "Invalid date"},
        {"text that is not a number", Json(JsonObject{{"timestamp", Json("soon")}}), "Invalid date"},
        {"an object", Json(JsonObject{{"timestamp", Json::object()}}), "Invalid date"},
        {"after the last date", Json(JsonObject{{"timestamp", Json(8.64e15 + 1)}}), "Invalid date"},
        {"before the first date", Json(JsonObject{{"timestamp", Json(-8.64e15 - 1)}}), "Invalid date"},
        {"unknown zone", Json(JsonObject{{"timestamp", Json(0)}, {"zone", Json("Mars/Olympus")}}),
            "Invalid time zone specified: Mars/Olympus"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = call("date.formats", c.args);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, c.message);
    }
}

// relative is a signed count of whole seconds, negative for the past. Exact values hold only if
// each call runs within well under a second of system_now.
TEST(DateFormats, RelativeToNow)
{
    auto result = formats(Json(system_now() - 3'600'000));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->get("relative")->as_string(), "-3600 seconds");
    result = formats(Json(system_now() + 90'000));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->get("relative")->as_string(), "90 seconds");
}

// now must be a whole number of milliseconds, no earlier than the time taken just before the call.
TEST(Clock, NowAndSystemZone)
{
    double before = system_now();
    auto clock = call("clock", Json::object());
    ASSERT_TRUE(clock);
    double now = clock->get("now")->as_number();
    EXPECT_GE(now, before);
    EXPECT_EQ(now, std::floor(now));
    auto const& zone = clock->get("timezone")->as_string();
    ASSERT_FALSE(zone.empty());

    // An empty zone means the system's zone, the one "clock" names.
    auto named = formats(Json(1'700'000'000'000.0), zone);
    auto system = formats(Json(1'700'000'000'000.0), "");
    ASSERT_TRUE(named) << named.error().message;
    ASSERT_TRUE(system);
    EXPECT_EQ(named->get("local")->as_string(), system->get("local")->as_string());
    EXPECT_EQ(named->get("format3")->as_string(), system->get("format3")->as_string());
}

}
}
