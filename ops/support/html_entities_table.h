#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

// The HTML named character references (generated data, see scripts/gen/html_entities.py).
namespace larkspan::ops::html {

struct NamedReference {
    std::string_view name;  // without the ampersand; legacy names also appear without ";"
    std::string_view value; // UTF-8, one or two code points
};

// Sorted by name.
extern const NamedReference named_references[];
extern const size_t named_reference_count;

struct PreferredName {
    uint32_t code_point;
    std::string_view reference; // "&name;"
};

// One name per character that the encoder may use, sorted by code point.
extern const PreferredName preferred_names[];
extern const size_t preferred_name_count;

}
