#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

// JavaScript as a token stream: enough to re-print code compactly or indented without changing it.
namespace larkspan::ops::js {

enum class TokenKind { Name, Number, String, Template, Regex, Punct, LineComment, BlockComment };

struct Token {
    TokenKind kind;
    std::string_view text;
    int newlines_before = 0; // line breaks between this token and the previous one (comments included)
};

// Fails only on unterminated strings, templates, regular expressions and block comments.
Result<std::vector<Token>> tokenize(std::string_view source);

Result<std::string> minify(std::string_view source);
Result<std::string> beautify(std::string_view source, std::string_view indent);

}
