// Generated inputs for the data-format readers and writers: a YAML round trip over random values,
// cron run times against a brute-force walk, and a mutation loop over every parser.
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <unicode/calendar.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "ops/data/formats.h"
#include "ops/operation.h"

using larkspan::Json;
using larkspan::JsonArray;
using larkspan::JsonObject;
namespace ops = larkspan::ops;

namespace {

// Pieces that are hard for a YAML writer: other types, indicators, line breaks, escapes.
const std::vector<std::string> awkward = {
    "true", "1.0", "null", "", "- a", "a: b", " x", "x ", "#c", "a #b", "---", "...", "&a", "*a", "!t", "|", ">", "'", "\"", "\\",
    "\n", "\r\n", "\r", "\t", "%", "@", "`", "{", "}", "[", "]", ",", "?", ":", "-", "0x1F", "0o7", ".inf", "-.nan", "~", "1e3",
    "中文", "\u2028", "\xC2\x85", "\x01", "\x7F", "\xEF\xBB\xBF", "é", "  ", "a:", "? x", "<<", "=", "yes", "No", "0", "-1", "+1",
    "word", "lorem ipsum dolor", "\"quoted\"", "'single'", "key: value # c",
};

std::string random_string(std::mt19937& rng)
{
    std::string s;
    int pieces = static_cast<int>(rng() % 6);
    for (int i = 0; i < pieces; ++i) s += awkward[rng() % awkward.size()];
    if (rng() % 8 == 0) // long enough to fold
        for (int i = 0; i < 30; ++i) s += (rng() % 5 ? " " : "  ") + awkward[rng() % awkward.size()];
    return s;
}

Json random_value(std::mt19937& rng, int depth)
{
    int kind = static_cast<int>(rng() % (depth > 4 ? 5 : 8));
    switch (kind) {
    case 0: return Json(nullptr);
    case 1: return Json(rng() % 2 == 0);
    case 2: {
        static const double numbers[] = { 0, -1, 1.5, 1e21, 1e-7, 123456789012, -0.25, 5e-324, 1.7976931348623157e308, 9007199254740993.0 };
        return Json(rng() % 2 ? numbers[rng() % std::size(numbers)] : static_cast<double>(static_cast<int32_t>(rng())));
    }
    case 3: case 4: return Json(random_string(rng));
    case 5: case 6: {
        JsonObject object;
        int n = static_cast<int>(rng() % 5);
        for (int i = 0; i < n; ++i) object.set(rng() % 3 ? random_string(rng) : std::to_string(rng() % 20), random_value(rng, depth + 1));
        return Json(std::move(object));
    }
    default: {
        JsonArray array;
        int n = static_cast<int>(rng() % 5);
        for (int i = 0; i < n; ++i) array.push_back(random_value(rng, depth + 1));
        return Json(std::move(array));
    }
    }
}

TEST(YamlRoundTrip, GeneratedValuesReadBackUnchanged)
{
    std::mt19937 rng(20241215);
    for (int i = 0; i < 3000; ++i) {
        Json value = random_value(rng, 0);
        std::string yaml = *ops::write_yaml(value);
        auto back = ops::parse_yaml(yaml);
        ASSERT_TRUE(back) << back.error().message << "\n" << value.stringify() << "\n---\n" << yaml;
        ASSERT_EQ(*back, value) << value.stringify() << "\n---\n" << yaml << "\n---\n" << back->stringify();
    }
    // A long key takes the explicit form, which has no length limit.
    JsonObject long_key { { std::string(1500, 'k'), Json(1) }, { "nested", Json(JsonObject { { std::string(1200, 'n') + " x", Json(JsonArray { Json(1) }) } }) } };
    auto back = ops::parse_yaml(*ops::write_yaml(Json(long_key)));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, Json(long_key));
}

// ---- cron: an independent matcher and a brute-force walk over UTC instants ----

struct Matcher {
    std::vector<std::vector<bool>> allowed; // second, minute, hour, dom, month, dow
    bool dom_star = true, dow_star = true;
    bool last_day = false;
    int nth_weekday = -1, nth = 0;
};

Matcher build_matcher(const std::string& expression)
{
    std::vector<std::string> fields;
    std::string field;
    // The appended space flushes the last field, so the loop needs no separate tail step.
    for (char c : expression + " ") {
        if (c == ' ') {
            if (!field.empty()) fields.push_back(field);
            field.clear();
        } else {
            field += c;
        }
    }
    // A five-field expression has no seconds field, so seconds are pinned to 0. After this step
    // every later index refers to the six-field layout.
    if (fields.size() == 5) fields.insert(fields.begin(), "0");
    // Day-of-week allows 7 as well as 0, and both are folded to Sunday below.
    const int low[] = { 0, 0, 0, 1, 1, 0 }, high[] = { 59, 59, 23, 31, 12, 7 };
    Matcher m;
    for (int f = 0; f < 6; ++f) {
        // Each field gets a 64-entry flag table indexed directly by value, which covers seconds
        // and minutes up to 59.
        std::vector<bool> set(64, false);
        // The trailing comma flushes the last list part, just as the trailing space does for
        // fields.
        std::string text = fields[static_cast<size_t>(f)] + ",";
        std::string part;
        for (char c : text) {
            if (c != ',') {
                part += c;
                continue;
            }
            if (f == 3 && part == "L") {
                m.last_day = true;
                part.clear();
                continue;
            }
            if (f == 5 && part.find('#') != std::string::npos) {
                m.nth_weekday = std::stoi(part.substr(0, part.find('#')));
                m.nth = std::stoi(part.substr(part.find('#') + 1));
                part.clear();
                continue;
            }
            int step = 1;
            if (auto slash = part.find('/'); slash != std::string::npos) {
                step = std::stoi(part.substr(slash + 1));
                part = part.substr(0, slash);
            }
            int a, b;
            if (part == "*") a = low[f], b = high[f];
            else if (auto dash = part.find('-'); dash != std::string::npos) a = std::stoi(part.substr(0, dash)), b = std::stoi(part.substr(dash + 1));
            else a = std::stoi(part), b = step > 1 ? high[f] : a;
            // `v % 7` maps day-of-week 7 to 0, so `0 3 * * 7` matches Sundays.
            for (int v = a; v <= b; v += step) set[static_cast<size_t>(f == 5 ? v % 7 : v)] = true;
            part.clear();
        }
        m.allowed.push_back(set);
    }
    auto full = [&](int f, int lo, int hi) {
        for (int v = lo; v <= hi; ++v)
            if (!m.allowed[static_cast<size_t>(f)][static_cast<size_t>(v)]) return false;
        return true;
    };
    // Day-of-month counts as unrestricted only when all of 1..31 are set and there is no `L` term.
    // This flag later picks between OR and AND matching.
    m.dom_star = full(3, 1, 31) && !m.last_day;
    m.dow_star = full(5, 0, 6) && m.nth_weekday < 0;
    return m;
}

// Walks forward from `start` in `step_seconds` increments, converts each instant to local time in
// `zone_name`, and keeps the instants the matcher accepts, formatted in UTC. The cap is 5,000,000
// steps. With 60-second steps that is about nine and a half years; with 1-second steps it is about
// 58 days.
std::vector<std::string> brute_force(const std::string& expression, const char* zone_name, const char* start, int count, int step_seconds)
{
    Matcher m = build_matcher(expression);
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone_name)));
    UErrorCode status = U_ZERO_ERROR;
    // One GMT calendar both parses the start and formats the results, so neither depends on the
    // test machine's zone.
    std::unique_ptr<icu::Calendar> utc(icu::Calendar::createInstance(icu::TimeZone::getGMT()->clone(), status));
    std::unique_ptr<icu::Calendar> local(icu::Calendar::createInstance(zone->clone(), status));
    // The start is given as whole UTC seconds in ISO form.
    int y, mo, d, h, mi, s;
    sscanf(start, "%d-%d-%dT%d:%d:%d", &y, &mo, &d, &h, &mi, &s);
    utc->clear();
    // ICU months are zero-based, hence `mo - 1`.
    utc->set(y, mo - 1, d, h, mi, s);
    UDate t = utc->getTime(status);
    std::vector<std::string> out;
    // `t` is floored to a multiple of the step, and the loop adds a step before testing. A start
    // of 20:00:00 with 60-second steps is therefore first tested at 20:01:00, so only runs
    // strictly after the start are produced.
    t = std::floor(t / (step_seconds * 1000.0)) * step_seconds * 1000.0;
    for (int i = 0; i < 5000000 && static_cast<int>(out.size()) < count; ++i) {
        t += step_seconds * 1000.0;
        local->setTime(t, status);
        int sec = local->get(UCAL_SECOND, status), min = local->get(UCAL_MINUTE, status), hour = local->get(UCAL_HOUR_OF_DAY, status);
        // ICU numbers Sunday as 1, so subtracting 1 matches the matcher's Sunday-as-0 layout.
        int day = local->get(UCAL_DATE, status), month = local->get(UCAL_MONTH, status) + 1, wd = local->get(UCAL_DAY_OF_WEEK, status) - 1;
        // This is the length of the local month, which the `L` term compares against.
        int last = local->getActualMaximum(UCAL_DATE, status);
        auto ok = [&](int f, int v) { return m.allowed[static_cast<size_t>(f)][static_cast<size_t>(v)]; };
        if (!ok(0, sec) || !ok(1, min) || !ok(2, hour) || !ok(4, month)) continue;
        bool dom = ok(3, day) || (m.last_day && day == last);
        // `(day - 1) / 7 + 1` is the occurrence of that weekday within the month: day 8 gives 2,
        // so `6#1` only accepts Saturdays on days 1 to 7.
        bool dow = ok(5, wd) || (wd == m.nth_weekday && (day - 1) / 7 + 1 == m.nth);
        // When both day fields are restricted, either one may match. Otherwise the unrestricted
        // field's table is full, so AND reduces to the restricted field alone.
        bool match = (!m.dom_star && !m.dow_star) ? (dom || dow) : (dom && dow);
        if (!match) continue;
        // The matching instant is reformatted in UTC with zero milliseconds, the same form as the
        // `utc` member the operation returns.
        utc->setTime(t, status);
        char buffer[40];
        snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.000Z", utc->get(UCAL_YEAR, status), utc->get(UCAL_MONTH, status) + 1,
            utc->get(UCAL_DATE, status), utc->get(UCAL_HOUR_OF_DAY, status), utc->get(UCAL_MINUTE, status), utc->get(UCAL_SECOND, status));
        out.push_back(buffer);
    }
    return out;
}

// Compares `cron.parse` run times with the brute-force walk across daylight-saving changes,
// including a 30-minute shift and a zone without daylight saving.
TEST(CronNextRuns, AgreeWithBruteForceAcrossDaylightSaving)
{
    struct Zone { const char* name; const char* start; } zones[] = {
        { "America/New_York", "2024-03-09T20:00:00" },  // spring forward at 02:00 local
        { "America/New_York", "2024-11-02T22:00:00" },  // fall back at 02:00 local
        { "Europe/London", "2024-10-26T20:00:00" },
        { "Australia/Sydney", "2024-04-05T10:00:00" },
        { "Australia/Lord_Howe", "2024-10-05T10:00:00" }, // a 30-minute shift
        { "Asia/Kolkata", "2024-06-01T00:00:00" },
    };
    const char* minute_expressions[] = {
        "30 2 * * *", "30 1 * * *", "*/20 0-3 * * *", "0 * * * *", "15,45 1,2 * * *", "0 0 * * 0", "0 12 L * *",
        "59 23 * * 1-5", "0 3 * * 7", "*/7 * * * *", "10 1-2/1 * * *",
    };
    // Monthly runs take the walk months, so they are compared in fewer zones.
    const char* monthly_expressions[] = { "0 2 1 * *", "0 0 * * 6#1", "0 12 L * *" };
    // Six-field expressions are walked one second at a time to catch seconds-level runs.
    const char* second_expressions[] = { "*/30 59 1 * * *", "0,30 * 2 * * *", "15 0 3 * * *" };
    int compared = 0;
    for (auto const& zone : zones) {
        auto compare = [&](const char* expression, int step) {
            SCOPED_TRACE(std::string(expression) + " in " + zone.name);
            // `Z` is appended so the operation reads the start as UTC, as `brute_force` does.
            auto result = ops::call("cron.parse", Json(JsonObject { { "text", expression }, { "zone", zone.name },
                                                          { "start", std::string(zone.start) + "Z" }, { "count", 4 } }));
            ASSERT_TRUE(result) << result.error().message;
            std::vector<std::string> ours;
            for (auto const& run : result->get("next")->as_array()) ours.push_back(run.get("utc")->as_string());
            EXPECT_EQ(ours, brute_force(expression, zone.name, zone.start, 4, step));
            ++compared;
        };
        for (auto const* expression : minute_expressions) compare(expression, 60);
        for (auto const* expression : second_expressions) compare(expression, 1);
        // The pointer difference is the zone's index, so only the two New York entries get the
        // slow monthly walk.
        if (&zone - zones < 2)
            for (auto const* expression : monthly_expressions) compare(expression, 60);
    }
    // Six zones times 14 expressions, plus 2 times 3 monthly ones, gives 90 comparisons. The bound
    // only fails if the loops stop early.
    EXPECT_GE(compared, 50);

    // An overlap hour runs twice and the local times say so.
    auto twice = ops::call("cron.parse", Json(JsonObject { { "text", "30 1 * * *" }, { "zone", "America/New_York" },
                                                 { "start", "2024-11-03T00:00:00-04:00" }, { "count", 2 } }));
    ASSERT_TRUE(twice);
    // 01:30 local happens first under EDT (UTC-4), at 05:30Z, and again under EST (UTC-5), at
    // 06:30Z.
    EXPECT_EQ(twice->get("next")->stringify(),
        R"([{"utc":"2024-11-03T05:30:00.000Z","local":"2024-11-03 01:30:00","timezone":"America/New_York"},)"
        R"({"utc":"2024-11-03T06:30:00.000Z","local":"2024-11-03 01:30:00","timezone":"America/New_York"}])");
}

// ---- mutation loop ----

std::string mutate(std::string s, std::mt19937& rng, std::string_view alphabet)
{
    // Applies one to four random edits. Three times in four the new character comes from the
    // format's alphabet, so most mutations stay near the grammar; otherwise it is any byte.
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
        // `at` may equal the size, which insert and resize accept; the replace and erase cases
        // guard against it.
        size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
        char c = rng() % 4 == 0 ? static_cast<char>(rng() % 256) : alphabet[rng() % alphabet.size()];
        switch (rng() % 6) {
        case 0: if (at < s.size()) s[at] = c; break;
        case 1: s.insert(at, 1, c); break;
        case 2: if (at < s.size()) s.erase(at, 1 + rng() % 4); break;
        case 3: { // duplicate a chunk
            if (s.empty()) break;
            // The chunk length is clipped so `substr` never reads past the end.
            size_t from = rng() % s.size(), length = std::min<size_t>(1 + rng() % 16, s.size() - from);
            s.insert(at, s.substr(from, length));
            break;
        }
        // Truncates at `at`, which can leave an empty string, and later edits handle that.
        case 4: s.resize(at); break;
        // Inserts a run of one to eight copies of `c`, which stresses repeated quotes and
        // brackets.
        default: s.insert(at, std::string(1 + rng() % 8, c)); break;
        }
    }
    return s;
}

struct Target {
    const char* op;
    // This must be a key that is not already in `fixed`, since `fixed` is copied and then this key
    // is set.
    const char* member; // the argument that gets the mutated text
    Json fixed;         // other arguments
    std::vector<std::string> seeds;
    // These characters are drawn on by `mutate`, weighted toward the syntax of that format.
    std::string alphabet;
    int iterations;
};

TEST(DataParsers, SurviveMutatedInput)
{
    std::vector<Target> targets = {
        { "yaml.parse", "text", Json::object(), { "a: 1\nb: [x, {y: z}]\n", "- &a [1, *b]\n- *a\n- !!int 3\n", "k: |\n  text\n  more\n? complex\n: v\n",
            "---\n'q': \"\\u263A\\x41\"\n...\n", "a: &x {b: *x}\n" }, ":-?[]{},#&*!|>'\"%@`\n \t\\~.0", 3000 },
        { "json.parse", "text", Json(JsonObject { { "format", "JSON5" } }), { "{a: 1, 'b': [0x1F, .5, +Infinity, NaN,], // c\n \"c\": '\\u263A'}", "/* x */ [1e3, -0, \"\\\n\"]" },
            "{}[]:,'\"/*\\xu0123456789abcdefINaN+-.e \n", 4000 },
        { "jsonpath", "path", Json(JsonObject { { "text", R"({"a":[{"b":1},{"b":[2,3]}],"c":{"d":4}})" } }),
            { "$..b", "$.a[0:2:1].b", "$['a','c'][*]", "$.a[-1:]", "$..*" }, "$.[]*:,'\"?()@-0123456789ab", 4000 },
        { "csv.decode", "text", Json(JsonObject { { "dynamic", true } }), { "a,b\r\n\"x,y\",1\r\n\"q\"\"\",true\r\n", "a;b\n1;2\n" }, ",;\"\r\n \t|", 4000 },
        { "csv.encode", "text", Json::object(), { R"([{"a":"x,y","b":null},{"a":[1],"c":" z"}])", R"([[1,"a\"b"],[true,{}]])" }, "[]{},:\"\\ 1an", 3000 },
        { "php.parse", "text", Json::object(), { "<?php return array('a' => 1, 'b' => [true, null, 1.5e3, 017], \"c\\x41\\u{4e2d}\" => 'd\\'');",
            "[5 => 'a', 'b', -3 => \"\\101\"]" }, "[](),=>'\"\\$xu{}01789.eE-+ ;", 4000 },
        { "php.serialize", "text", Json::object(), { "['中' => '文', 1 => [null, 2.5]]" }, "[](),=>'\"\\01 ", 2000 },
        { "php.stringify", "text", Json::object(), { R"({"a":[1,"it's"],"b":{}})" }, "[]{},:\"\\ 1a", 2000 },
        { "php.unserialize", "text", Json::object(), { "a:3:{i:0;s:6:\"中文\";s:1:\"k\";a:1:{i:0;b:1;}i:2;d:-1.5e3;}", "N;" },
            "aisdbNO:;{}\"0123456789-.", 4000 },
        { "cron.parse", "text", Json(JsonObject { { "zone", "Europe/Paris" }, { "start", "2024-03-30T12:00:00Z" }, { "count", 3 } }),
            { "*/5 1-3 * * MON-FRI", "0 0 L * *", "15 10 15W * *", "0 0 * * 5#3", "0 12 LW JAN,JUL 5L", "@weekdays" }, "*/,-#LW?@0123456789 ", 1500 },
        { "color.convert", "text", Json::object(), { "#ff000080", "rgba(10, 20%, 30, .5)", "hsl(120deg 50% 50% / 40%)", "rebeccapurple" },
            "#()%,/ .0123456789abcdefrgbhslturndeg-", 4000 },
    };
    std::mt19937 rng(0x5EED);
    for (auto const& target : targets) {
        SCOPED_TRACE(target.op);
        int failures = 0;
        for (int i = 0; i < target.iterations; ++i) {
            // The seeds are cycled in turn, and each input mutates a fresh seed rather than the
            // previous mutation, so errors do not pile up.
            std::string input = mutate(target.seeds[static_cast<size_t>(i) % target.seeds.size()], rng, target.alphabet);
            Json arguments = target.fixed;
            // `fixed` must be an object, because `as_object` is called on the copy.
            arguments.as_object().set(target.member, Json(input));
            auto result = ops::call(target.op, arguments);
            if (!result) {
                ++failures;
                // A failed call must carry a message. The offending input is printed so the case
                // can be replayed.
                ASSERT_FALSE(result.error().message.empty()) << input;
            }
        }
        // The seeds are valid, so some mutations must still parse and some must not.
        EXPECT_GT(failures, 0);
        // If every input fails, the mutations are too destructive or the seeds do not parse.
        EXPECT_LT(failures, target.iterations);
    }
}

}

namespace {

// Nesting up to the limit reads, queries and writes without exhausting the stack; deeper fails cleanly.
TEST(DataParsers, DeepNesting)
{
    // The test works at exactly the allowed depth, then one level past it.
    int depth = ops::max_nesting;
    // The result has `depth` nested arrays, with an empty one innermost.
    std::string arrays = std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
    auto json5 = ops::parse_json5(arrays);
    ASSERT_TRUE(json5) << json5.error().message;
    auto all = ops::query_jsonpath(*json5, "$..*");
    ASSERT_TRUE(all);
    // `$..*` returns every descendant but not the root, so `depth` arrays give `depth - 1`
    // results.
    EXPECT_EQ(all->as_array().size(), static_cast<size_t>(depth - 1));
    std::string yaml = *ops::write_yaml(*json5);
    auto back = ops::parse_yaml(yaml);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, *json5);
    // The same bracket text is also valid YAML flow syntax, so the YAML reader must accept it at
    // the limit.
    auto flow = ops::parse_yaml(arrays);
    ASSERT_TRUE(flow) << flow.error().message;

    // Wrapping in one more array exceeds the limit by exactly one level.
    std::string deeper = "[" + arrays + "]";
    EXPECT_FALSE(ops::parse_json5(deeper));
    EXPECT_FALSE(ops::parse_yaml(deeper));
    // The YAML writer's depth check is reached through the operation layer, which must fail with a
    // message rather than produce output.
    auto too_deep = ops::call("yaml.stringify", Json(JsonObject { { "text", deeper } }));
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(too_deep.error().message, "Nesting is too deep for YAML output");
}

}
