#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

// The SQL tokenizer: one reader configured per dialect (quoting, comments, parameters, operators).
namespace larkspan::ops::sql {

enum class Dialect { Sql, PostgreSql, MySql, Sqlite, TransactSql, BigQuery, Snowflake };

std::optional<Dialect> dialect_named(std::string_view name);

enum class TokenKind {
    Word,        // identifier, keyword, function or type name
    QuotedName,  // "name", `name`, [name]
    String,      // every string form, dollar-quoted and raw included
    Number,
    Parameter,   // ?, $1, :name, @name
    Operator,
    Comma,
    Dot,
    Open,
    Close,
    Semicolon,
    LineComment,
    BlockComment,
};

struct Token {
    TokenKind kind;
    std::string_view text;
    size_t offset; // byte offset in the source, for messages
    bool newline_before = false; // a line break separated it from the previous token
};

// Reads the whole text; fails with "Parse error: Unexpected ... at line L column C" on what it cannot read.
Result<std::vector<Token>> tokenize(std::string_view source, Dialect dialect);

// Word classes of the dialect, looked up by the lower-cased word.
bool is_keyword(Dialect dialect, std::string_view lower_word);
bool is_function(Dialect dialect, std::string_view lower_word);

// "line L column C" for a byte offset (columns counted in characters from 1).
std::string position_of(std::string_view source, size_t offset);

}
