#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace larkspan::host {

// A global shortcut: a set of modifiers and one key, parsed from text such as
// "CommandOrControl+Shift+Space" (parts case-insensitive, white space around parts ignored).
struct Accelerator {
    bool shift = false;
    bool alt = false;
    bool control = false;
    bool super = false;
    std::string key; // upper case, as written

    bool operator==(const Accelerator&) const = default;
};

// nullopt for an invalid text: an empty part, no key, a second key, or a modifier after the key.
std::optional<Accelerator> parse_accelerator(std::string_view text);

// The accelerator in GTK's notation ("<Control><Shift>space"); nullopt when the key has no GTK name.
std::optional<std::string> gtk_accelerator(const Accelerator& accelerator);

inline constexpr std::string_view default_shortcut = "CommandOrControl+Shift+Space";

// Ids a pop-out window accepts: A-Z a-z 0-9 - . and at most 120 bytes (the empty id too).
bool valid_pop_out_id(std::string_view id);

// Windows labelled "main" or "tool-*" may call platform operations; any other label may not.
bool window_may_use_platform(std::string_view label);

// Addresses the URL opener accepts.
bool openable_url(std::string_view url);

}
