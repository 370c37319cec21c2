#pragma once
#include <string>
#include <string_view>

// HTML character references, shared by "html.entities" and the HTML to JSX converter.
namespace larkspan::ops::html {

enum class ReferenceContext { Text, Attribute };

// Decodes named and numeric references as a browser does; in an attribute, a legacy name without
// ";" followed by "=" or a letter or digit stays as written.
std::string decode_references(std::string_view text, ReferenceContext context = ReferenceContext::Text);

enum class Naming { Numeric, Named };

// Encodes the six markup characters, controls and everything from U+00A0 up as references.
std::string encode_references(std::string_view text, Naming naming);

}
