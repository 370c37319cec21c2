#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

// Style sheets as a tree of comments, rules, at-rules and declarations, read with CSS, LESS or SCSS syntax.
namespace larkspan::ops::css {

enum class Syntax { Css, Less, Scss };

struct Node {
    enum class Kind { Comment, Rule, AtRule, Declaration, Statement };
    Kind kind;
    std::string head;   // comment text as written, selector, "@name params", property, or a bare statement
    std::string value;  // declaration value as written, trimmed
    std::vector<Node> children;
    bool block = false;        // has a { } block
    bool semicolon = false;    // ended with ";"
    bool blank_before = false; // the author left an empty line before it
    bool line_comment = false; // "//" comment
};

Result<std::vector<Node>> parse(std::string_view source, Syntax syntax);

// `indent` is the text of one indentation level.
Result<std::string> beautify(std::string_view source, Syntax syntax, std::string_view indent);
// Compacts plain CSS without restructuring: whitespace and comments out (except "/*!"), values shortened.
Result<std::string> minify(std::string_view source);
// LESS and SCSS: the tree printed without the whitespace between nodes; inner spacing kept.
Result<std::string> minify_tree(std::string_view source, Syntax syntax);

}
