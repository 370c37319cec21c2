#include "host/accelerator.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace larkspan::host {

namespace {

std::string_view trim(std::string_view s)
{
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

std::string upper(std::string_view s)
{
    std::string out(s);
    for (auto& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Key names of the hotkey service mapped to GTK key names.
constexpr std::pair<std::string_view, std::string_view> named_keys[] = {
    {"SPACE", "space"}, {"ENTER", "Return"}, {"RETURN", "Return"}, {"TAB", "Tab"}, {"ESCAPE", "Escape"},
    {"ESC", "Escape"}, {"BACKSPACE", "BackSpace"}, {"DELETE", "Delete"}, {"INSERT", "Insert"}, {"HOME", "Home"},
    {"END", "End"}, {"PAGEUP", "Page_Up"}, {"PAGEDOWN", "Page_Down"}, {"UP", "Up"}, {"DOWN", "Down"},
    {"LEFT", "Left"}, {"RIGHT", "Right"}, {"ARROWUP", "Up"}, {"ARROWDOWN", "Down"}, {"ARROWLEFT", "Left"},
    {"ARROWRIGHT", "Right"}, {"MINUS", "minus"}, {"EQUAL", "equal"}, {"COMMA", "comma"}, {"PERIOD", "period"},
    {"SLASH", "slash"}, {"BACKSLASH", "backslash"}, {"SEMICOLON", "semicolon"}, {"QUOTE", "apostrophe"},
    {"BACKQUOTE", "grave"}, {"BRACKETLEFT", "bracketleft"}, {"BRACKETRIGHT", "bracketright"},
};

}

std::optional<Accelerator> parse_accelerator(std::string_view text)
{
    Accelerator accelerator;
    bool have_key = false;
    size_t start = 0;
    while (true) {
        size_t end = text.find('+', start);
        auto part = upper(trim(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start)));
        if (part.empty() || have_key) return std::nullopt;
        if (part == "SHIFT") accelerator.shift = true;
        else if (part == "ALT" || part == "OPTION") accelerator.alt = true;
        else if (part == "CONTROL" || part == "CTRL") accelerator.control = true;
        else if (part == "COMMANDORCONTROL" || part == "COMMANDORCTRL" || part == "CMDORCTRL" || part == "CMDORCONTROL")
            accelerator.control = true; // Control on this platform
        else if (part == "COMMAND" || part == "CMD" || part == "SUPER") accelerator.super = true;
        else {
            accelerator.key = part;
            have_key = true;
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (!have_key) return std::nullopt;
    return accelerator;
}

std::optional<std::string> gtk_accelerator(const Accelerator& a)
{
    std::string key;
    if (a.key.size() == 1 && std::isalnum(static_cast<unsigned char>(a.key[0]))) {
        key = static_cast<char>(std::tolower(static_cast<unsigned char>(a.key[0])));
    } else if (a.key.size() == 4 && a.key.starts_with("KEY") && std::isalpha(static_cast<unsigned char>(a.key[3]))) {
        key = static_cast<char>(std::tolower(static_cast<unsigned char>(a.key[3])));
    } else if (a.key.size() == 6 && a.key.starts_with("DIGIT") && std::isdigit(static_cast<unsigned char>(a.key[5]))) {
        key = a.key.substr(5);
    } else if (a.key.size() >= 2 && a.key.size() <= 3 && a.key[0] == 'F' && std::all_of(a.key.begin() + 1, a.key.end(), ::isdigit)) {
        int n = std::stoi(a.key.substr(1));
        if (n < 1 || n > 24) return std::nullopt;
        key = "F" + std::to_string(n);
    } else {
        auto it = std::find_if(std::begin(named_keys), std::end(named_keys), [&](auto const& p) { return p.first == a.key; });
        if (it == std::end(named_keys)) return std::nullopt;
        key = it->second;
    }
    std::string out;
    if (a.control) out += "<Control>";
    if (a.shift) out += "<Shift>";
    if (a.alt) out += "<Alt>";
    if (a.super) out += "<Super>";
    return out + key;
}

bool valid_pop_out_id(std::string_view id)
{
    for (char c : id)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.')) return false;
    return id.size() <= 120;
}

bool window_may_use_platform(std::string_view label) { return label == "main" || label.starts_with("tool-"); }

bool openable_url(std::string_view url)
{
    for (std::string_view scheme : {"mailto:", "tel:", "http:", "https:"}) {
        if (url.size() < scheme.size()) continue;
        bool same = true;
        for (size_t i = 0; i < scheme.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) same = false;
        if (same) return true;
    }
    return false;
}

}
