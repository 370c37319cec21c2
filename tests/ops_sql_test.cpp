/*
 * Tests the sql.format operation through ops::call: layout per dialect, keyword casing, failure
 * messages with their line and column, a golden file, idempotence, and that mutated or deeply
 * nested input ends in a result or a message. Every test goes through format, which adds the text
 * to whatever options it is given. Options left out, such as dialect or keywordCase, take the
 * operation's defaults.
 */
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "ops/operation.h"

using namespace larkspan;

namespace {

// Sets "text" last, so any text key already present in extra is replaced by the text argument.
Result<Json> format(std::string text, JsonObject extra = {})
{
    extra.set("text", Json(std::move(text)));
    return ops::call("sql.format", Json(std::move(extra)));
}

// Returns the whole file as bytes. A missing file yields an empty string, which then shows up as a
// mismatch rather than an error.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Case {
    const char* name;
    const char* dialect;
    const char* input;
    const char* expected;
};

// Expected output indents by two spaces per level, puts each clause keyword on its own line and
// each list item on its own line, and upper-cases keywords by default. Quoting and parameter
// syntax specific to a dialect must come through unchanged.
const Case layout_cases[] = {
    {"single value", "sql", "select 1", "SELECT\n  1"},
    {"items and clauses", "sql", "select a, b from t where a = 1 and b = 2 or c",
     "SELECT\n  a,\n  b\nFROM\n  t\nWHERE\n  a = 1\n  AND b = 2\n  OR c"},
    {"between keeps its AND", "sql", "select a from t where a between 1 and 2",
     "SELECT\n  a\nFROM\n  t\nWHERE\n  a BETWEEN 1 AND 2"},
    {"join with condition", "sql", "select * from a left outer join b on a.id=b.id",
     "SELECT\n  *\nFROM\n  a\n  LEFT OUTER JOIN b ON a.id = b.id"},
    {"short parentheses stay inline", "sql", "select f(a,b), x in (1,2,3) from t",
     "SELECT\n  f (a, b),\n  x IN (1, 2, 3)\nFROM\n  t"},
    {"long parentheses break", "sql", "select count(aaaaaaaaaa, bbbbbbbbbbbbbbb, cccccccccccccc, ddddd) from t",
     "SELECT\n  count(\n    aaaaaaaaaa,\n    bbbbbbbbbbbbbbb,\n    cccccccccccccc,\n    ddddd\n  )\nFROM\n  t"},
    {"subquery", "sql", "select * from (select a from b) t",
     "SELECT\n  *\nFROM\n  (\n    SELECT\n      a\n    FROM\n      b\n  ) t"},
    {"case block", "sql", "select case when a=1 then 'x' else 'y' end as c from t",
     "SELECT\n  CASE\n    WHEN a = 1 THEN 'x'\n    ELSE 'y'\n  END AS c\nFROM\n  t"},
    {"statements and semicolons", "sql", "select 1;select 2;", "SELECT\n  1;\n\nSELECT\n  2;"},
    {"insert values", "sql", "insert into t (a,b) values (1,2),(3,4)",
     "INSERT INTO\n  t (a, b)\nVALUES\n  (1, 2),\n  (3, 4)"},
    {"update set", "sql", "update t set a=1 where b=2", "UPDATE t\nSET\n  a = 1\nWHERE\n  b = 2"},
    {"union", "sql", "select a from t union all select b from u",
     "SELECT\n  a\nFROM\n  t\nUNION ALL\nSELECT\n  b\nFROM\n  u"},
    {"negative numbers and unary minus", "sql", "select -a, 1 - -2 from t", "SELECT\n  - a,\n  1 - -2\nFROM\n  t"},
    {"line comment ends its line", "sql", "select a, -- note\n b from t",
     "SELECT\n  a,\n  -- note\n  b\nFROM\n  t"},
    {"postgres cast and dollar quotes", "postgresql", "select a::int, $$x;y$$, $1 from t",
     "SELECT\n  a::int,\n  $$x;y$$,\n  $1\nFROM\n  t"},
    {"mysql backticks and hash comment", "mysql", "select `a b` # c\nfrom t", "SELECT\n  `a b` # c\nFROM\n  t"},
    {"t-sql brackets and variables", "transactsql", "select [a b], @x from t", "SELECT\n  [a b],\n  @x\nFROM\n  t"},
    {"bigquery raw and triple-quoted strings", "bigquery", "select r'\\d', '''a'b''' from t",
     "SELECT\n  r'\\d',\n  '''a'b'''\nFROM\n  t"},
    {"sqlite named parameters", "sqlite", "select :a, @b, ?1", "SELECT\n  :a,\n  @b,\n  ?1"},
    {"snowflake dollar string", "snowflake", "select $$it's$$", "SELECT\n  $$it's$$"},
};

}

TEST(SqlFormat, Layout)
{
    for (auto const& c : layout_cases) {
        SCOPED_TRACE(c.name);
        auto r = format(c.input, {{"dialect", Json(c.dialect)}});
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->as_string(), c.expected);
    }
}

// Only keywords change case. The function name Count and the identifier Tab keep their spelling in
// every mode, and "preserve" keeps each keyword exactly as typed.
TEST(SqlFormat, KeywordCase)
{
    struct {
        const char* keyword_case;
        const char* expected;
    } cases[] = {
        {"upper", "SELECT\n  Count(x) AS n\nFROM\n  Tab"},
        {"lower", "select\n  Count(x) as n\nfrom\n  Tab"},
        {"preserve", "Select\n  Count(x) As n\nfRoM\n  Tab"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.keyword_case);
        auto r = format("Select Count(x) As n fRoM Tab", {{"keywordCase", Json(c.keyword_case)}});
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->as_string(), c.expected);
    }
}

TEST(SqlFormat, Failures)
{
    struct {
        const char* name;
        std::string text;
        JsonObject extra;
        const char* message;
    } cases[] = {
        {"dialect", "select 1", {{"dialect", Json("plsql")}}, "Unsupported SQL dialect"},
        {"keyword case", "select 1", {{"keywordCase", Json("title")}}, "Invalid keyword case"},
        {"limit", std::string(100001, ' '), {}, "SQL formatting is limited to 100,000 characters"},
        {"unterminated string", "select 'abc", {}, "Parse error: Unexpected \"'abc\" at line 1 column 8."},
        {"unterminated comment", "select 1 /* x", {}, "Parse error: Unexpected \"/* x\" at line 1 column 10."},
        {"stray closing parenthesis", "select 1)", {}, "Parse error: Unexpected \")\" at line 1 column 9."},
        {"unclosed parenthesis", "select (1\n", {}, "Parse error: Unclosed \"(\" at line 1 column 8."},
        {"unreadable character", "select \\", {}, "Parse error: Unexpected \"\\\" at line 1 column 8."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = format(c.text, c.extra);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.message);
    }
    // Exactly at the limit is accepted.
    EXPECT_TRUE(format(std::string(100000, ' ')));
}

TEST(SqlFormat, GoldenFileAndIdempotence)
{
    auto dir = std::string(LARKSPAN_SOURCE_DIR) + "/tests/testdata/code/";
    auto in = read_file(dir + "sql_report.in");
    auto expected = read_file(dir + "sql_report.out");
    auto r = format(in, {{"dialect", Json("postgresql")}});
    ASSERT_TRUE(r) << r.error().message;
    // The golden file ends with a newline that the formatter does not emit.
    EXPECT_EQ(r->as_string() + "\n", expected);
    // Formatting the output again must change nothing.
    auto again = format(r->as_string(), {{"dialect", Json("postgresql")}});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->as_string(), r->as_string());
}

// Statements that mix joins, subqueries, CASE, windows and long argument lists. Each one must
// reach a fixed point after one pass.
TEST(SqlFormat, IdempotentOnCorpus)
{
    const char* corpus[] = {
        "select a, b, count(*) from t join u on t.id = u.id where x in (select y from z) group by a, b having count(*) > 1",
        "with c as (select 1 as one) select * from c union select 2",
        "select case x when 1 then 'a' else 'b' end, coalesce(aaaaaaaaaaaaaa, bbbbbbbbbbbbbbbbbb, cccccccccccccccccccc) from t",
        "delete from t where id = 1; insert into t select * from u;",
        "select sum(b) filter (where c > 1) over (partition by a order by d) from t where not (a = 1 and b = 2)",
    };
    for (auto const* text : corpus) {
        SCOPED_TRACE(text);
        auto once = format(text);
        ASSERT_TRUE(once) << once.error().message;
        auto twice = format(once->as_string());
        ASSERT_TRUE(twice) << twice.error().message;
        EXPECT_EQ(twice->as_string(), once->as_string());
    }
}

// Malformed and adversarial input must end in a result or one message, never a crash or a hang.
TEST(SqlFormat, MutationFuzz)
{
    const std::string seeds[] = {
        "select a, 'b''c', \"d\", `e`, [f], $$g$$, $1, :h, @i, ? from t -- x\n/* y */ where (a = 1) and b::int > -2;",
        "with x as (select case when a then b end from y) select * from x union all select 1",
    };
    const char* dialects[] = {"sql", "postgresql", "mysql", "sqlite", "transactsql", "bigquery", "snowflake"};
    // Characters that open or close quotes, comments, parameters and brackets, and so are most
    // likely to produce unterminated tokens.
    const char alphabet[] = "()'\"`[]$;:-/*#@?,. \nabcSELECT";
    std::mt19937 rng(20261215);
    for (int round = 0; round < 600; ++round) {
        std::string text = seeds[round % 2];
        int edits = 1 + static_cast<int>(rng() % 8);
        // Stops early if the erasures empty the text, because rng() % text.size() would then
        // divide by zero.
        for (int e = 0; e < edits && !text.empty(); ++e) {
            size_t at = rng() % text.size();
            switch (rng() % 3) {
            case 0: text.erase(at, 1 + rng() % 4); break;
            // sizeof alphabet - 1 leaves out the terminating null character.
            case 1: text.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]); break;
            default: text[at] = alphabet[rng() % (sizeof alphabet - 1)]; break;
            }
        }
        // Round number picks the dialect (mod 7) and the seed (mod 2), so every seed meets every
        // dialect.
        auto r = format(text, {{"dialect", Json(dialects[round % 7])}});
        if (!r) {
            EXPECT_FALSE(r.error().message.empty());
        }
    }
}

TEST(SqlFormat, DeepNestingFailsCleanly)
{
    // 10,000 nested parentheses must be refused with a message that starts with the nesting error.
    // rfind with position 0 checks only that prefix.
    auto r = format("select " + std::string(10000, '(') + "1" + std::string(10000, ')'));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.rfind("Parse error: Expressions are nested too deeply", 0), 0u);
    auto unclosed = format("select " + std::string(10000, '('));
    EXPECT_FALSE(unclosed);
    // Nesting of 100 levels is within the limit and must format.
    auto nested = format("select " + std::string(100, '(') + "1" + std::string(100, ')'));
    EXPECT_TRUE(nested);
}
