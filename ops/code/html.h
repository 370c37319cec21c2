#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

// HTML read into tokens and a simple tree: shared by the beautifier, the minifier and the JSX converter.
namespace larkspan::ops::html {

struct Attribute {
    std::string name;   // as written
    std::string value;  // raw, or decoded when the tokenizer decodes
    bool has_value = false;
};

struct Token {
    enum class Kind { Text, StartTag, EndTag, Comment, Doctype };
    Kind kind;
    std::string name;     // tags: as written; Doctype: what follows "<!" ; Comment: its text
    std::string text;     // Text: the characters
    std::vector<Attribute> attributes;
    bool self_closing = false;
    bool declaration = false; // Comment: read from "<?…>" or "<!…>" rather than "<!--…-->"
};

struct TokenizerOptions {
    // Decodes character references in text and attribute values; null leaves them as written.
    std::string (*decode)(std::string_view raw, bool in_attribute) = nullptr;
};

// Never fails: every input has a token reading (unterminated constructs run to the end of the text).
std::vector<Token> tokenize(std::string_view source, TokenizerOptions options = {});

struct Node {
    enum class Kind { Element, Text, Comment, Doctype };
    Kind kind;
    std::string name;        // Element: lower-cased; Doctype: as written after "<!"
    std::string written_name; // Element: as written (foreign elements keep their case)
    std::string text;        // Text and Comment
    std::vector<Attribute> attributes;
    std::vector<Node> children;
    bool self_closing = false;
    bool declaration = false; // Comment: see Token::declaration
};

// Deepest element nesting the tree builder accepts.
constexpr size_t max_depth = 1000;

// Builds the element tree: names lower-cased, attribute names as written, no implied html/head/body.
// Fails only with "HTML nesting is too deep".
Result<std::vector<Node>> build_tree(const std::vector<Token>& tokens);

bool is_void_element(std::string_view lower_name);

struct Template {
    std::string text;                 // the source with ERB blocks replaced by placeholders
    std::vector<std::string> blocks;  // the blocks in order
    std::string marker;               // "LARKSPAN" + 32 hexadecimal digits
};

// Replaces every "<%" … "%>" block by "LARKSPAN<hex>ERB<index>TOKEN".
Template protect_erb(std::string_view source);
std::string restore_erb(std::string_view text, const Template& t);

Result<std::string> minify(std::string_view source, bool erb);
Result<std::string> beautify(std::string_view source, std::string_view indent);

}
