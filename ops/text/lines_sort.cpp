/*
 * Reorders the lines of a text and joins them back with "\n". Lines are split at "\n", "\r" or
 * "\r\n", then optionally trimmed, stripped of empty lines and de-duplicated. Finally they are
 * reversed or sorted by ICU collation keys for English. The line views point into the argument
 * text until the output is built.
 */
#include <unicode/ucol.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <unordered_set>
#include <vector>

#include "common/text.h"
#include "ops/operation.h"
#include "ops/support/text.h"

namespace larkspan::ops {

namespace {

// "a\r\nb\n" gives "a", "b" and a final empty line, since the text after the last break is always
// pushed.
std::vector<std::string_view> split_lines(std::string_view s)
{
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\n' && s[i] != '\r') continue;
        lines.push_back(s.substr(start, i - start));
        // Skipping the "\n" of a "\r\n" pair keeps the pair from yielding an extra empty line.
        if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
        start = i + 1;
    }
    lines.push_back(s.substr(start));
    return lines;
}

struct CollatorDeleter {
    void operator()(UCollator* c) const { ucol_close(c); }
};

// English collation; sort keys let the sort compare bytes instead of calling the collator.
Result<std::vector<std::string>> sort_keys(const std::vector<std::string_view>& lines, bool numeric, bool ignore_case)
{
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCollator, CollatorDeleter> collator(ucol_open("en", &status));
    if (U_FAILURE(status)) return fail("English collation is unavailable");
    // Secondary strength ignores case but keeps accents.
    ucol_setStrength(collator.get(), ignore_case ? UCOL_SECONDARY : UCOL_TERTIARY);
    ucol_setAttribute(collator.get(), UCOL_NUMERIC_COLLATION, numeric ? UCOL_ON : UCOL_OFF, &status);
    if (U_FAILURE(status)) return fail("English collation is unavailable");

    std::vector<std::string> keys;
    keys.reserve(lines.size());
    // One buffer is reused for every line; it starts at 64 bytes and only grows.
    std::string key(64, '\0');
    for (auto line : lines) {
        auto units = textutil::to_utf16(line);
        auto* src = reinterpret_cast<const UChar*>(units.data());
        auto length = static_cast<int32_t>(units.size());
        int32_t n = ucol_getSortKey(collator.get(), src, length, reinterpret_cast<uint8_t*>(key.data()), static_cast<int32_t>(key.size()));
        // A result larger than the buffer is the size needed, so the buffer is resized and the key
        // computed again.
        if (n > static_cast<int32_t>(key.size())) {
            key.resize(n);
            n = ucol_getSortKey(collator.get(), src, length, reinterpret_cast<uint8_t*>(key.data()), n);
        }
        // A non-positive length fails the whole operation rather than storing an empty key.
        if (n <= 0) return fail("English collation is unavailable");
        // The key ends with a zero byte, which compares as the shortest tail anyway.
        keys.emplace_back(key.data(), n);
    }
    return keys;
}

}

Result<Json> lines_sort(const Args& args)
{
    auto lines = split_lines(args.text());
    if (args.flag("trim"))
        for (auto& line : lines)
            line = trim_js_space(line);
    // Removal runs after trimming, so whitespace-only lines count as empty when trim is set.
    if (args.flag("empty")) std::erase_if(lines, [](std::string_view line) { return line.empty(); });

    bool ignore_case = args.flag("ignoreCase");
    if (args.flag("dedupe")) {
        std::unordered_set<std::string> seen;
        std::vector<std::string_view> kept;
        for (auto line : lines)
            if (seen.insert(ignore_case ? textutil::to_lower(line) : std::string(line)).second) kept.push_back(line);
        lines = std::move(kept);
    }

    auto order = args.choice("order");
    // Any order other than these three leaves the lines as they are.
    if (order == "Reverse") {
        std::reverse(lines.begin(), lines.end());
    } else if (order == "Ascending" || order == "Descending") {
        auto keys = TRY(sort_keys(lines, args.flag("numeric"), ignore_case));
        std::vector<size_t> index(lines.size());
        std::iota(index.begin(), index.end(), 0);
        // Sorting indices keeps each line paired with its key, and the stable sort keeps lines
        // with equal keys in input order.
        std::stable_sort(index.begin(), index.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
        std::vector<std::string_view> sorted;
        sorted.reserve(lines.size());
        for (size_t i : index)
            sorted.push_back(lines[i]);
        lines = std::move(sorted);
        // Descending reverses the ascending result, so lines with equal keys come out in reverse
        // input order.
        if (order == "Descending") std::reverse(lines.begin(), lines.end());
    }

    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        // A newline goes only between lines, so no trailing newline is added and "\r\n" breaks
        // come out as "\n".
        if (i) out += '\n';
        out += lines[i];
    }
    return Json(std::move(out));
}

}
