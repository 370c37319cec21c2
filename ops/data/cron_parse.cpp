/*
 * Parses a cron schedule, finds its next run times in a named time zone after a start instant, and
 * builds an English or Chinese description, returning them as JSON. `cron_parse` validates and
 * converts the start date with `parse_start` and opens the zone with `Zone::open`. It then parses
 * the expression into per-field bitsets and special items (`parse_expression`, `parse_field`,
 * `parse_value`). `next_runs` walks local calendar days, filters them with `day_matches`, and maps
 * each matching wall-clock time to UTC instants through `Zone::instants`. `format_instant` and
 * `describe` turn the result into text.
 */
#include <algorithm>
#include <bitset>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <vector>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "ops/operation.h"
#include "ops/support/civil_date.h"

namespace larkspan::ops {

namespace {

// ---- Expression ----

enum class Unit { Second, Minute, Hour, DayOfMonth, Month, DayOfWeek };

// Inclusive bounds and display name of one field; entries of `units` follow the order of `Unit`,
// so a `Unit` cast to int indexes them.
struct UnitInfo {
    const char* name;
    int low, high;
};

// Day of week accepts 0 through 7, and 7 is folded onto Sunday (0) by `% 7` wherever a weekday
// value is stored.
constexpr UnitInfo units[] = {
    { "second", 0, 59 }, { "minute", 0, 59 }, { "hour", 0, 23 }, { "day of month", 1, 31 }, { "month", 1, 12 }, { "day of week", 0, 7 },
};

// Matched exactly and case-sensitively; `parse_field` upper-cases its input first, so "jan" and
// "Jan" also match.
constexpr const char* month_names[] = { "JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC" };
constexpr const char* day_names[] = { "SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT" };

// Meaning of `a` and `b` depends on `kind`: Value has a == b; Star and Range give inclusive bounds
// walked by `step` (0 means 1); LastOffset stores the day offset in `a`; NearestWeekday stores the
// day in `a`; LastOf stores the weekday in `a`; Nth stores the weekday in `a` and the occurrence 1
// to 5 in `b`.
struct Item {
    enum class Kind { Star, Value, Range, Last, LastOffset, NearestWeekday, LastWeekday, LastOf, Nth } kind = Kind::Star;
    int a = 0, b = 0, step = 0;
};

// `values` holds one bit per plain value; 64 bits cover the largest index, 59. Special forms (L,
// W, #) set no bits and are checked per day in `day_matches`.
struct Field {
    Unit unit;
    std::bitset<64> values;
    std::vector<Item> items;
    bool all = false; // every value of the unit is allowed, with no special forms
};

// `fields` is indexed by `Unit`; five-field expressions still fill all six, with seconds fixed at
// 0.
struct Expression {
    bool seconds = false; // six fields
    Field fields[6];
    const Field& operator[](Unit u) const { return fields[static_cast<int>(u)]; }
};

std::string upper(std::string_view s)
{
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Month and weekday names map to 1-12 and 0-6 respectively, so "FEB" gives 2 and "SUN" gives 0.
// Anything else must be plain digits within the unit's bounds.
Result<int> parse_value(std::string_view text, Unit unit)
{
    const UnitInfo& info = units[static_cast<int>(unit)];
    auto invalid = [&] { return fail("Invalid value \"" + std::string(text) + "\" in the " + info.name + " field"); };
    if (text.empty()) return invalid();
    if (unit == Unit::Month || unit == Unit::DayOfWeek) {
        auto const* names = unit == Unit::Month ? month_names : day_names;
        int count = unit == Unit::Month ? 12 : 7;
        for (int i = 0; i < count; ++i)
            if (text == names[i]) return unit == Unit::Month ? i + 1 : i;
    }
    // At most four digits keeps `std::stoi` far from int overflow before the range check runs, so
    // "99999" fails here rather than throwing.
    if (text.size() > 4 || text.find_first_not_of("0123456789") != std::string_view::npos) return invalid();
    int value = std::stoi(std::string(text));
    if (value < info.low || value > info.high)
        return fail("Value " + std::to_string(value) + " is out of range " + std::to_string(info.low) + "-" + std::to_string(info.high)
                    + " in the " + info.name + " field");
    return value;
}

// Each comma-separated part becomes one Item, and plain values are expanded into `values`. An
// empty part, such as the one in "1,,2", reaches `parse_value` with empty text and fails.
Result<Field> parse_field(std::string_view text, Unit unit)
{
    const UnitInfo& info = units[static_cast<int>(unit)];
    Field field { unit, {}, {}, false };
    std::string upper_text = upper(text);
    std::string_view rest = upper_text;
    while (true) {
        size_t comma = rest.find(',');
        std::string_view part = rest.substr(0, comma);
        Item item;
        std::string_view base = part;
        size_t slash = part.find('/');
        if (slash != std::string_view::npos) {
            base = part.substr(0, slash);
            auto step_text = part.substr(slash + 1);
            if (step_text.empty() || step_text.size() > 4 || step_text.find_first_not_of("0123456789") != std::string_view::npos)
                return fail("Invalid step \"" + std::string(step_text) + "\" in the " + info.name + " field");
            item.step = std::stoi(std::string(step_text));
            // The step must lie between 1 and the unit's high bound, so a weekday step may be at
            // most 7 and a minute step at most 59.
            if (item.step == 0 || item.step > info.high) return fail("Invalid step \"" + std::string(step_text) + "\" in the " + info.name + " field");
        }
        bool special = false;
        // Special day-of-month forms are only recognised without a step. "L-3" means three days
        // before the last day, with an offset of at most 30, and "15W" means the weekday nearest
        // the 15th.
        if (unit == Unit::DayOfMonth && item.step == 0) {
            if (base == "L") {
                item.kind = Item::Kind::Last, special = true;
            } else if (base == "LW") {
                item.kind = Item::Kind::LastWeekday, special = true;
            } else if (base.starts_with("L-")) {
                item.kind = Item::Kind::LastOffset, special = true;
                auto n = base.substr(2);
                if (n.empty() || n.size() > 2 || n.find_first_not_of("0123456789") != std::string_view::npos || std::stoi(std::string(n)) > 30)
                    return fail("Invalid value \"" + std::string(base) + "\" in the day of month field");
                item.a = std::stoi(std::string(n));
            } else if (base.size() > 1 && base.back() == 'W') {
                item.kind = Item::Kind::NearestWeekday, special = true;
                item.a = TRY(parse_value(base.substr(0, base.size() - 1), unit));
            }
        }
        // "5L" is the last Friday of the month and "1#3" the third Monday. `% 7` maps "7L" and
        // "7#2" onto Sunday.
        if (unit == Unit::DayOfWeek && item.step == 0) {
            if (base.size() > 1 && base.back() == 'L') {
                item.kind = Item::Kind::LastOf, special = true;
                item.a = TRY(parse_value(base.substr(0, base.size() - 1), unit)) % 7;
            } else if (auto hash = base.find('#'); hash != std::string_view::npos) {
                item.kind = Item::Kind::Nth, special = true;
                item.a = TRY(parse_value(base.substr(0, hash), unit)) % 7;
                auto nth = base.substr(hash + 1);
                if (nth.size() != 1 || nth[0] < '1' || nth[0] > '5')
                    return fail("Invalid value \"" + std::string(base) + "\" in the day of week field");
                item.b = nth[0] - '0';
            }
        }
        if (!special) {
            // "?" is accepted only in the two day fields and behaves exactly like "*".
            if (base == "*" || (base == "?" && (unit == Unit::DayOfMonth || unit == Unit::DayOfWeek))) {
                item.kind = Item::Kind::Star;
                item.a = info.low, item.b = info.high;
            } else if (auto dash = base.find('-', 1); dash != std::string_view::npos) {
                item.kind = Item::Kind::Range;
                item.a = TRY(parse_value(base.substr(0, dash), unit));
                item.b = TRY(parse_value(base.substr(dash + 1), unit));
                if (item.b < item.a)
                    return fail("Invalid range " + std::string(base) + " in the " + info.name + " field");
            } else {
                item.a = TRY(parse_value(base, unit));
                // A single value with a step runs to the unit's high bound. For minutes, "5/15"
                // sets 5, 20, 35 and 50.
                item.kind = item.step ? Item::Kind::Range : Item::Kind::Value;
                item.b = item.step ? info.high : item.a;
            }
            // Each value from `a` to `b` is set, advancing by the step or by 1 when there is none.
            // Weekday 7 lands on bit 0.
            for (int v = item.a; v <= item.b; v += item.step ? item.step : 1)
                field.values.set(static_cast<size_t>(unit == Unit::DayOfWeek ? v % 7 : v));
        }
        field.items.push_back(item);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    bool specials = std::any_of(field.items.begin(), field.items.end(), [](auto const& i) {
        return i.kind != Item::Kind::Star && i.kind != Item::Kind::Value && i.kind != Item::Kind::Range;
    });
    int high = unit == Unit::DayOfWeek ? 6 : info.high;
    field.all = !specials;
    for (int v = info.low; v <= high && field.all; ++v)
        if (!field.values.test(static_cast<size_t>(v))) field.all = false;
    return field;
}

// Surrounding whitespace is trimmed, an "@" macro is replaced by its expansion, and the rest is
// split on runs of whitespace into five or six fields.
Result<Expression> parse_expression(std::string_view input)
{
    std::string text;
    {
        std::string_view s = input;
        while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
        while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
        text = s;
    }
    if (!text.empty() && text[0] == '@') {
        static constexpr std::pair<std::string_view, std::string_view> macros[] = {
            { "@yearly", "0 0 1 1 *" }, { "@annually", "0 0 1 1 *" }, { "@monthly", "0 0 1 * *" }, { "@weekly", "0 0 * * 0" },
            { "@daily", "0 0 * * *" }, { "@hourly", "0 * * * *" }, { "@minutely", "* * * * *" }, { "@secondly", "* * * * * *" },
            { "@weekdays", "0 0 * * 1-5" }, { "@weekends", "0 0 * * 0,6" },
        };
        // Macro names are compared in lower case, so "@DAILY" is accepted. "@secondly" expands to
        // six fields, and every other macro to five.
        auto lowered = text;
        for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto it = std::find_if(std::begin(macros), std::end(macros), [&](auto const& m) { return m.first == lowered; });
        if (it == std::end(macros)) return fail("Unknown cron macro " + text);
        text = it->second;
    }
    std::vector<std::string_view> parts;
    std::string_view s = text;
    while (!s.empty()) {
        size_t end = 0;
        while (end < s.size() && !std::isspace(static_cast<unsigned char>(s[end]))) ++end;
        parts.push_back(s.substr(0, end));
        s.remove_prefix(end);
        while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    }
    if (parts.size() > 6) return fail("Invalid cron expression, too many fields");
    if (parts.size() < 5) return fail("Invalid cron expression, too few fields");
    Expression expression;
    expression.seconds = parts.size() == 6;
    // With five fields every part shifts one slot right, and the seconds field is parsed from "0",
    // so runs fall on whole minutes.
    size_t offset = expression.seconds ? 0 : 1;
    if (!expression.seconds) expression.fields[0] = TRY(parse_field("0", Unit::Second));
    for (size_t i = 0; i < parts.size(); ++i)
        expression.fields[i + offset] = TRY(parse_field(parts[i], static_cast<Unit>(i + offset)));
    return expression;
}

// Decides whether a civil date is a run day. `weekday` is 0 for Sunday and must be the weekday of
// `day` itself, because the special forms derive other dates' weekdays from it.
bool day_matches(const Expression& e, int64_t year, int month, int day, int weekday)
{
    if (!e[Unit::Month].values.test(static_cast<size_t>(month))) return false;
    int last = days_in_month(year, month);
    auto const& dom = e[Unit::DayOfMonth];
    auto const& dow = e[Unit::DayOfWeek];
    bool dom_match = dom.values.test(static_cast<size_t>(day));
    for (auto const& item : dom.items) {
        switch (item.kind) {
        case Item::Kind::Last: dom_match |= day == last; break;
        case Item::Kind::LastOffset: dom_match |= day == last - item.a; break;
        case Item::Kind::LastWeekday: {
            // The weekday of the month's last day is found by adding the days remaining. If it is
            // Saturday the target becomes the Friday before; if Sunday, the Friday two days
            // earlier. For example, a 30-day month ending on Sunday targets the 28th.
            int target = last, wd = (weekday + (last - day)) % 7;
            if (wd == 6) target -= 1;
            else if (wd == 0) target -= 2;
            dom_match |= day == target;
            break;
        }
        case Item::Kind::NearestWeekday: {
            // A day missing from this month, such as 31W in April, matches nothing rather than
            // moving to another day.
            if (item.a > last) break;
            // The weekday of day `a` is derived from today's, with the double modulo keeping it in
            // 0-6 when `a` is earlier than today.
            int wd = ((weekday + (item.a - day)) % 7 + 7) % 7;
            int target = item.a;
            // A Saturday moves back to Friday, unless it is the 1st, in which case it moves to
            // Monday the 3rd. A Sunday moves forward to Monday, unless it is the month's last day,
            // in which case it moves back to Friday. The target therefore never leaves the month.
            if (wd == 6) target = item.a == 1 ? item.a + 2 : item.a - 1;
            else if (wd == 0) target = item.a == last ? item.a - 2 : item.a + 1;
            dom_match |= day == target;
            break;
        }
        default: break;
        }
    }
    bool dow_match = dow.values.test(static_cast<size_t>(weekday));
    for (auto const& item : dow.items) {
        // "Last" means within the final seven days. "#n" counts whole weeks from the 1st, so day
        // 15 is the third occurrence: (15 - 1) / 7 + 1 = 3.
        if (item.kind == Item::Kind::LastOf) dow_match |= weekday == item.a && day + 7 > last;
        if (item.kind == Item::Kind::Nth) dow_match |= weekday == item.a && (day - 1) / 7 + 1 == item.b;
    }
    // When both day fields are restricted, a day matching either is enough. If either is
    // unrestricted ("*", "?"), both must match, which reduces to the restricted one.
    if (!dom.all && !dow.all) return dom_match || dow_match;
    return dom_match && dow_match;
}

// ---- Zone ----

class Zone {
public:
    // ICU answers an unrecognised ID with its unknown zone instead of null, so the resolved ID is
    // compared against it. An empty name is rejected explicitly.
    static Result<Zone> open(const std::string& name)
    {
        auto id = icu::UnicodeString::fromUTF8(name);
        std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(id));
        icu::UnicodeString resolved;
        if (!zone || name.empty() || zone->getID(resolved) == icu::UnicodeString(UCAL_UNKNOWN_ZONE_ID))
            return fail("Invalid time zone specified: " + name);
        // The ICU object moves into a shared pointer, so copies of a Zone share one TimeZone.
        return Zone(std::move(zone));
    }

    // Offset from UTC in seconds at a UTC instant (seconds).
    int64_t offset(int64_t utc) const
    {
        // ICU reports raw and daylight offsets in milliseconds for a UTC instant given in
        // milliseconds. A failed lookup yields an offset of 0.
        int32_t raw = 0, dst = 0;
        UErrorCode status = U_ZERO_ERROR;
        zone_->getOffset(static_cast<UDate>(utc) * 1000.0, false, raw, dst, status);
        return U_SUCCESS(status) ? (raw + dst) / 1000 : 0;
    }

    // The UTC instants whose wall-clock time is `local` (seconds): none in a gap, two in an overlap.
    void instants(int64_t local, std::vector<int64_t>& out) const
    {
        // Offsets a day before and after give the two candidate instants, and a candidate is kept
        // only if its own offset maps it back to `local`. With +1h before and +2h after, 02:30 in
        // a spring gap yields neither candidate, while 02:30 in an autumn overlap yields both,
        // earlier first.
        int64_t before = offset(local - 86400), after = offset(local + 86400);
        int64_t first = local - std::max(before, after), second = local - std::min(before, after);
        if (offset(first) == local - first) out.push_back(first);
        if (second != first && offset(second) == local - second) out.push_back(second);
    }

private:
    explicit Zone(std::unique_ptr<icu::TimeZone> zone) : zone_(std::move(zone)) { }
    std::shared_ptr<icu::TimeZone> zone_;
};

// The next `count` run times strictly after `start_ms`, as UTC seconds.
Result<std::vector<int64_t>> next_runs(const Expression& e, const Zone& zone, double start_ms, size_t count)
{
    // Flooring to whole seconds and then requiring run > start excludes exactly the times at or
    // before `start_ms`: with 1000.5 ms, the second 1 is excluded and the second 2 kept.
    int64_t start = static_cast<int64_t>(std::floor(start_ms / 1000.0)); // runs must be after start_ms, so > start
    // The walk starts one local day before the start's local day so that days near a transition
    // are not skipped. Anything at or before `start` is discarded later.
    int64_t first_day = (start + zone.offset(start)) / 86400 - 1;
    // Integer division truncates toward zero, so a negative, non-whole local time is moved down
    // one more day to match floor division. For example, -1 s belongs to day -1, not day 0.
    if (start + zone.offset(start) < 0 && (start + zone.offset(start)) % 86400 != 0) first_day -= 1;
    std::vector<int64_t> runs, day_runs;
    auto const& seconds = e[Unit::Second].values;
    auto const& minutes = e[Unit::Minute].values;
    auto const& hours = e[Unit::Hour].values;
    // The search is bounded to 400 years of days, after which an unsatisfiable expression such as
    // "0 0 30 2 *" fails instead of looping.
    constexpr int64_t search_days = 400 * 366;
    for (int64_t d = first_day; d < first_day + search_days && runs.size() < count; ++d) {
        auto civil = civil_from_days(d);
        // Years beyond 275759 are never searched.
        if (civil.year > 275759) break;
        if (!day_matches(e, civil.year, civil.month, civil.day, weekday(d))) continue;
        int64_t day_start = d * 86400;
        // Without a transition near this day, wall-clock order is instant order and the walk can stop early.
        bool steady = zone.offset(day_start - 2 * 86400) == zone.offset(day_start + 2 * 86400);
        day_runs.clear();
        for (int h = 0; h < 24; ++h) {
            if (!hours.test(static_cast<size_t>(h))) continue;
            for (int m = 0; m < 60; ++m) {
                if (!minutes.test(static_cast<size_t>(m))) continue;
                for (int s = 0; s < 60; ++s) {
                    if (!seconds.test(static_cast<size_t>(s))) continue;
                    size_t before = day_runs.size();
                    zone.instants(day_start + h * 3600 + m * 60 + s, day_runs);
                    // On steady days instants arrive in ascending order, so one at or before
                    // `start` is dropped immediately and does not count toward the early stop.
                    if (steady && day_runs.size() > before && day_runs.back() <= start) day_runs.pop_back();
                    // `runs.size() < count` holds inside the loop, so the subtraction cannot wrap.
                    // Stopping once the day holds enough candidates skips the remaining seconds.
                    if (steady && day_runs.size() >= count - runs.size()) goto day_done;
                }
            }
        }
    day_done:
        // Sorting is needed on transition days, where overlap instants from different wall-clock
        // times can interleave.
        std::sort(day_runs.begin(), day_runs.end());
        for (int64_t t : day_runs)
            if (t > start && runs.size() < count) runs.push_back(t);
    }
    if (runs.size() < count) return fail("Unable to find enough run times for this cron expression");
    return runs;
}

// ---- Start date ----

std::optional<double> parse_start(std::string_view text, const Zone& zone)
{
    // `digits` reads exactly `n` digits and advances; `accept` consumes one expected character.
    // Both leave `i` unchanged when they fail to match.
    size_t i = 0;
    auto digits = [&](size_t n, int& out) {
        if (i + n > text.size()) return false;
        out = 0;
        for (size_t k = 0; k < n; ++k) {
            char c = text[i + k];
            if (c < '0' || c > '9') return false;
            out = out * 10 + (c - '0');
        }
        i += n;
        return true;
    };
    auto accept = [&](char c) {
        if (i < text.size() && text[i] == c) return ++i, true;
        return false;
    };
    int year, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    double millis = 0;
    if (!digits(4, year)) return std::nullopt;
    // The first separator, '/' or '-', must be repeated for the day, so "2024-01-05" and
    // "2024/01/05" parse but "2024/01-05" does not. Month and day need two digits each.
    char date_sep = i < text.size() && text[i] == '/' ? '/' : '-';
    if (accept(date_sep)) {
        if (!digits(2, month)) return std::nullopt;
        if (accept(date_sep) && !digits(2, day)) return std::nullopt;
    }
    // The time may follow 'T' or a space as HH:MM, optionally followed by :SS and then a fraction
    // of any length.
    if (accept('T') || accept(' ')) {
        if (!digits(2, hour) || !accept(':') || !digits(2, minute)) return std::nullopt;
        if (accept(':')) {
            if (!digits(2, second)) return std::nullopt;
            if (accept('.')) {
                size_t from = i;
                // Fraction digits are weighted 100, 10, 1, 0.1 and so on, then floored to whole
                // milliseconds: ".1239" gives 123.9, stored as 123.
                double scale = 100;
                while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
                    millis += (text[i] - '0') * scale;
                    scale /= 10;
                    ++i;
                }
                if (i == from) return std::nullopt;
                millis = std::floor(millis);
            }
        }
    }
    std::optional<int64_t> offset;
    if (accept('Z') || accept('z')) {
        offset = 0;
    } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        int sign = text[i] == '-' ? -1 : 1, oh, om = 0;
        ++i;
        if (!digits(2, oh)) return std::nullopt;
        // Accepted offset forms are Z, z, ±HH, ±HHMM and ±HH:MM, so "+05" means five hours.
        accept(':');
        if (i < text.size() && !digits(2, om)) return std::nullopt;
        offset = sign * (oh * 3600 + om * 60);
    }
    // Trailing characters of any kind make the whole date invalid.
    if (i != text.size()) return std::nullopt;
    // 24:00:00 is allowed only with no fraction and denotes midnight at the end of the given day.
    // Leap seconds are rejected.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 24 || minute > 59 || second > 59
        || (hour == 24 && (minute || second || millis)))
        return std::nullopt;
    int64_t local = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    int64_t utc;
    if (offset) {
        utc = local - *offset;
    } else {
        // A wall-clock time names the first instant it denotes in the zone; one in a gap moves forward.
        std::vector<int64_t> candidates;
        zone.instants(local, candidates);
        // In a gap, the offset from a day earlier is applied. With +1h before and +2h after, 02:30
        // becomes 01:30 UTC, which shows as 03:30 local.
        utc = candidates.empty() ? local - zone.offset(local - 86400) : candidates.front();
    }
    return static_cast<double>(utc) * 1000 + millis;
}

std::string two(int64_t n) { return n < 10 ? "0" + std::to_string(n) : std::to_string(n); }

std::string format_instant(int64_t seconds, bool iso)
{
    // Floor division keeps `rest` within 0 to 86399 for negative inputs: -1 s gives day -1 with
    // rest 86399, that is 23:59:59 on the previous day.
    int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
    int64_t rest = seconds - days * 86400;
    auto civil = civil_from_days(days);
    std::string year = std::to_string(civil.year);
    while (year.size() < 4) year = "0" + year;
    std::string date = year + "-" + two(civil.month) + "-" + two(civil.day);
    std::string time = two(rest / 3600) + ":" + two(rest / 60 % 60) + ":" + two(rest % 60);
    // Runs are whole seconds, so the ISO form always ends in ".000Z". The local form is called
    // with an already-shifted value and carries no zone marker.
    return iso ? date + "T" + time + ".000Z" : date + " " + time;
}

// ---- Description ----

struct Words {
    bool chinese;
    // English joins as "a, b and c"; Chinese uses the enumeration comma between every pair.
    std::string join(const std::vector<std::string>& items) const
    {
        std::string out;
        for (size_t i = 0; i < items.size(); ++i) {
            if (i) out += chinese ? "、" : i + 1 == items.size() ? " and " : ", ";
            out += items[i];
        }
        return out;
    }
};

constexpr const char* month_en[] = { "January", "February", "March", "April", "May", "June", "July", "August", "September", "October", "November", "December" };
constexpr const char* month_zh[] = { "一月", "二月", "三月", "四月", "五月", "六月", "七月", "八月", "九月", "十月", "十一月", "十二月" };
constexpr const char* day_en[] = { "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday" };
constexpr const char* day_zh[] = { "星期日", "星期一", "星期二", "星期三", "星期四", "星期五", "星期六" };
constexpr const char* ordinal_en[] = { "", "first", "second", "third", "fourth", "fifth" };

// Month values are 1-based and are shifted down to index the name tables. Weekday 7 folds to
// Sunday, and hours render as "HH:00".
std::string name_of(Unit unit, int v, bool zh)
{
    if (unit == Unit::Month) return zh ? month_zh[v - 1] : month_en[v - 1];
    if (unit == Unit::DayOfWeek) return zh ? day_zh[v % 7] : day_en[v % 7];
    if (unit == Unit::Hour) return two(v) + ":00";
    return std::to_string(v);
}

// True only if every item is a plain single value; a field that mixes in a range or star takes the
// per-item path.
bool only_values(const Field& f)
{
    return std::all_of(f.items.begin(), f.items.end(), [](auto const& i) { return i.kind == Item::Kind::Value; });
}

// One phrase for a field, or "" when it adds nothing (a plain "*" hour, day, month or weekday).
std::string describe_field(const Field& f, const Words& w)
{
    bool zh = w.chinese;
    Unit u = f.unit;
    std::string n = std::to_string(0);
    // The singular unit word is used only when the single value is 1, as in "at 1 second past the
    // minute"; 0 and lists take the plural.
    if (only_values(f)) {
        std::vector<std::string> names;
        for (auto const& item : f.items) names.push_back(name_of(u, item.a, zh));
        auto list = w.join(names);
        switch (u) {
        case Unit::Second: return zh ? "在第 " + list + " 秒" : "at " + list + (f.items.size() == 1 && f.items[0].a == 1 ? " second" : " seconds") + " past the minute";
        case Unit::Minute: return zh ? "在第 " + list + " 分钟" : "at " + list + (f.items.size() == 1 && f.items[0].a == 1 ? " minute" : " minutes") + " past the hour";
        case Unit::Hour: {
            if (f.items.size() == 1) {
                auto h = two(f.items[0].a);
                return zh ? "在 " + h + ":00 至 " + h + ":59 之间" : "between " + h + ":00 and " + h + ":59";
            }
            return zh ? "在 " + list + " 这几个小时内" : "during the hours starting at " + list;
        }
        case Unit::DayOfMonth: return zh ? "每月第 " + list + " 天" : (f.items.size() == 1 ? "on day " : "on days ") + list + " of the month";
        case Unit::Month: return zh ? "仅在" + list : "only in " + list;
        case Unit::DayOfWeek: return zh ? "仅在" + list : "only on " + list;
        }
    }
    static constexpr const char* unit_en[] = { "second", "minute", "hour", "day", "month", "day of the week" };
    static constexpr const char* units_en[] = { "seconds", "minutes", "hours", "days", "months", "days of the week" };
    static constexpr const char* unit_zh[] = { "秒", "分钟", "小时", "天", "个月", "天（按星期）" };
    int ui = static_cast<int>(u);
    std::vector<std::string> phrases;
    for (auto const& item : f.items) {
        std::string phrase;
        auto every = [&](int step) {
            if (zh) return "每 " + std::to_string(step) + " " + unit_zh[ui];
            return "every " + std::to_string(step) + " " + units_en[ui];
        };
        auto range = [&](int a, int b) {
            if (u == Unit::Hour)
                return zh ? "在 " + two(a) + ":00 至 " + two(b) + ":59 之间" : "between " + two(a) + ":00 and " + two(b) + ":59";
            if (u == Unit::Month || u == Unit::DayOfWeek) return name_of(u, a, zh) + (zh ? "至" : " through ") + name_of(u, b, zh);
            if (u == Unit::DayOfMonth)
                return zh ? "每月第 " + std::to_string(a) + " 天至第 " + std::to_string(b) + " 天" : "between day " + std::to_string(a) + " and " + std::to_string(b) + " of the month";
            return zh ? "第 " + std::to_string(a) + " 至 " + std::to_string(b) + " " + unit_zh[ui] : std::string(units_en[ui]) + " " + std::to_string(a) + " through " + std::to_string(b);
        };
        switch (item.kind) {
        case Item::Kind::Star:
            // A stepless star produces a phrase only for seconds and minutes; for other units it
            // yields "" and is dropped by the check below.
            if (item.step) phrase = every(item.step);
            else if (u == Unit::Second || u == Unit::Minute) phrase = zh ? std::string("每") + (u == Unit::Second ? "秒" : "分钟") : std::string("every ") + unit_en[ui];
            break;
        // A value inside a mixed field is described as a one-item field, so it reuses the
        // plain-value wording above.
        case Item::Kind::Value: phrase = describe_field(Field { u, {}, { item }, false }, w); break;
        case Item::Kind::Range:
            phrase = item.step ? every(item.step) + (zh ? "，" : ", ") + range(item.a, item.b) : range(item.a, item.b);
            break;
        case Item::Kind::Last: phrase = zh ? "每月最后一天" : "on the last day of the month"; break;
        case Item::Kind::LastOffset:
            phrase = zh ? "每月最后一天的前 " + std::to_string(item.a) + " 天" : std::to_string(item.a) + (item.a == 1 ? " day" : " days") + " before the last day of the month";
            break;
        case Item::Kind::LastWeekday: phrase = zh ? "每月最后一个工作日" : "on the last weekday of the month"; break;
        case Item::Kind::NearestWeekday:
            phrase = zh ? "每月最接近第 " + std::to_string(item.a) + " 天的工作日" : "on the weekday nearest day " + std::to_string(item.a) + " of the month";
            break;
        case Item::Kind::LastOf: phrase = zh ? "每月最后一个" + name_of(u, item.a, true) : "on the last " + name_of(u, item.a, false) + " of the month"; break;
        case Item::Kind::Nth:
            phrase = zh ? "每月第 " + std::to_string(item.b) + " 个" + name_of(u, item.a, true) : std::string("on the ") + ordinal_en[item.b] + " " + name_of(u, item.a, false) + " of the month";
            break;
        }
        if (!phrase.empty()) phrases.push_back(phrase);
    }
    return w.join(phrases);
}

std::string describe(const Expression& e, bool zh)
{
    Words w { zh };
    std::vector<std::string> parts;
    auto const& sec = e[Unit::Second];
    auto const& min = e[Unit::Minute];
    auto const& hour = e[Unit::Hour];
    // A five-field expression always has seconds fixed at 0, so it counts as a single second.
    bool single_second = !e.seconds || (only_values(sec) && sec.items.size() == 1);
    size_t combinations = min.items.size() * hour.items.size();
    // When every hour and minute combination is a plain value and there are at most eight, they
    // are listed as clock times. For example, "30 9,17 * * *" reads "At 09:30 and 17:30".
    if (single_second && only_values(min) && only_values(hour) && combinations <= 8) {
        std::vector<std::pair<int, int>> times;
        for (auto const& h : hour.items)
            for (auto const& m : min.items) times.emplace_back(h.a, m.a);
        std::sort(times.begin(), times.end());
        std::vector<std::string> names;
        int s = sec.items.empty() ? 0 : sec.items[0].a;
        // Seconds appear in a clock time only for six-field expressions with a nonzero second.
        for (auto [h, m] : times) names.push_back(two(h) + ":" + two(m) + (e.seconds && s ? ":" + two(s) : ""));
        parts.push_back((zh ? "在 " : "at ") + w.join(names));
    } else {
        if (e.seconds) parts.push_back(describe_field(sec, w));
        // With six fields, an all-minutes field is never described: either the seconds phrase
        // already implies it, or "every second" covers everything.
        bool skip_minute = e.seconds && min.all && !sec.all; // "every minute" adds nothing after a seconds phrase
        if (!skip_minute && !(e.seconds && sec.all && min.all)) parts.push_back(describe_field(min, w));
        if (!hour.all) parts.push_back(describe_field(hour, w));
    }
    auto const& dom = e[Unit::DayOfMonth];
    auto const& dow = e[Unit::DayOfWeek];
    std::string dom_text = dom.all ? "" : describe_field(dom, w);
    std::string dow_text = dow.all ? "" : describe_field(dow, w);
    // Joining with "or" mirrors the either-day rule `day_matches` applies when both day fields are
    // restricted.
    if (!dom_text.empty() && !dow_text.empty()) parts.push_back(dom_text + (zh ? "或" : " or ") + dow_text);
    else if (!dom_text.empty()) parts.push_back(dom_text);
    else if (!dow_text.empty()) parts.push_back(dow_text);
    if (!e[Unit::Month].all) parts.push_back(describe_field(e[Unit::Month], w));
    std::string out;
    for (auto const& part : parts) {
        if (part.empty()) continue;
        if (!out.empty()) out += zh ? "，" : ", ";
        out += part;
    }
    // Only English output is capitalised; the first byte of Chinese text belongs to a multibyte
    // character and is left alone.
    if (!zh && !out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
    return out;
}

}

Result<Json> cron_parse(const Args& args)
{
    // With no zone given, UTC is used for both the conversion and the reported "timezone" value.
    std::string zone_name = args.string("zone");
    if (zone_name.empty()) zone_name = "UTC";
    std::string start_text = args.string("start");
    // The start is checked before the zone, whose name only matters for wall-clock start times.
    if (!start_text.empty() && !parse_start(start_text, TRY(Zone::open("UTC")))) return fail("Invalid start date");
    auto zone = TRY(Zone::open(zone_name));
    double start_ms;
    if (start_text.empty()) {
        start_ms = std::floor(static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch()).count()));
    } else {
        // The start is parsed again in the requested zone, because a start without an offset is a
        // wall-clock time in that zone.
        auto parsed = parse_start(start_text, zone);
        if (!parsed) return fail("Invalid start date");
        start_ms = *parsed;
    }
    // The expression is parsed only after the start and zone pass, so their errors take precedence
    // over expression errors.
    auto expression = TRY(parse_expression(args.text()));
    auto count = TRY(args.integer("count", 1, 20, 5));
    auto runs = TRY(next_runs(expression, zone, start_ms, static_cast<size_t>(count)));
    JsonArray next;
    for (int64_t t : runs) {
        // Each run is reported as an ISO UTC instant and as wall-clock time, using the zone's
        // offset at that instant.
        next.push_back(Json(JsonObject {
            { "utc", Json(format_instant(t, true)) },
            { "local", Json(format_instant(t + zone.offset(t), false)) },
            { "timezone", Json(zone_name) },
        }));
    }
    JsonObject result;
    // Chinese wording is selected only for the exact choice "zh_CN"; any other value gives
    // English.
    result.append("description", Json(describe(expression, args.choice("language") == "zh_CN")));
    result.append("next", Json(std::move(next)));
    return Json(std::move(result));
}

}
