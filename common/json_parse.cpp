// Json::parse: one loop over the text with its own stack of open containers, so nesting costs heap, not
// call stack. Each open array or object is filled in place, with room reserved for as many entries as the
// last container in the same place had.
#include "common/json.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <tuple>
#include <utility>

#include "common/json_scan.h"
#include "common/text.h"

namespace larkspan {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Cheap key fingerprint for spotting repeated keys in small objects; equal keys have equal fingerprints.
uint64_t key_fingerprint(std::string_view key)
{
    size_t n = key.size();
    const char* d = key.data();
    uint64_t a = 0, b = 0;
    if (n >= 8) {
        std::memcpy(&a, d, 8);
        std::memcpy(&b, d + n - 8, 8);
    } else if (n >= 4) {
        uint32_t x, y;
        std::memcpy(&x, d, 4);
        std::memcpy(&y, d + n - 4, 4);
        a = x;
        b = y;
    } else if (n > 0) {
        a = static_cast<unsigned char>(d[0]) | static_cast<unsigned char>(d[n / 2]) << 8 | static_cast<unsigned char>(d[n - 1]) << 16;
    }
    return (a * 0x9E3779B97F4A7C15ULL) ^ ((b + n) * 0xC2B2AE3D27D4EB4FULL);
}

constexpr double powers_of_ten[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11,
                                    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

}

class JsonReader {
public:
    explicit JsonReader(std::string_view text) : text_(text), p_(text.data()), end_(text.data() + text.size()) { }

    Result<Json> read()
    {
        Json value;
        skip_whitespace();
        if (!parse(value)) return fail(std::move(error_));
        skip_whitespace();
        if (p_ < end_) return fail(message_at("Unexpected non-whitespace character after JSON", p_));
        return value;
    }

private:
    // An open container, filled in place. Frames are reused level by level.
    struct Frame {
        JsonArray items;
        JsonObject object;
        size_t fingerprint_start = 0; // this object's keys on fingerprints_
        uint64_t shape = 0;           // where the container sits: its key, or its array's shape
        size_t size_slot = 0;         // its entry in last_sizes_
        bool is_object = false;
    };

    // Containers in the same place (the "address" of every record, the elements of every "lines") tend
    // to have the same size, so the size last seen there is reserved up front and most containers are
    // allocated once, at their final size.
    static constexpr size_t max_reserved = 256;
    uint32_t last_sizes_[512] = {};

    std::string_view text_;
    const char* p_;
    const char* end_;
    std::string error_;
    Json* root_ = nullptr;
    std::vector<Frame> frames_; // frames_[0, depth_) are open
    size_t depth_ = 0;
    std::vector<uint64_t> fingerprints_; // keys of the open objects, in order
    std::vector<size_t> slots_;          // hash index for large objects, reused
    std::string scratch_;                // the last string literal with escapes, decoded

    Frame& top() { return frames_[depth_ - 1]; }

    // Where the next finished value goes: the root, a new array element, or the pending member.
    Json& slot()
    {
        if (depth_ == 0) return *root_;
        Frame& frame = top();
        if (!frame.is_object) return frame.items.emplace_back();
        return frame.object.members_.back().second;
    }

    // The place a closing container fills: the element or member that was opened for it.
    Json& open_slot()
    {
        if (depth_ == 0) return *root_;
        Frame& frame = top();
        if (!frame.is_object) return frame.items.back();
        return frame.object.members_.back().second;
    }

    void push_frame(bool is_object)
    {
        uint64_t shape = 0x9E3779B97F4A7C15ULL;
        if (depth_) {
            Frame& parent = top();
            shape = parent.is_object ? fingerprints_.back() : parent.shape * 0xC2B2AE3D27D4EB4FULL + 1;
        }
        if (depth_ == frames_.size()) frames_.emplace_back();
        Frame& frame = frames_[depth_++];
        frame.is_object = is_object;
        frame.shape = shape;
        frame.size_slot = ((shape ^ is_object) * 0xFF51AFD7ED558CCDULL) >> 55;
        size_t reserved = std::clamp<size_t>(last_sizes_[frame.size_slot], 1, max_reserved);
        if (is_object) {
            frame.fingerprint_start = fingerprints_.size();
            frame.object.members_.reserve(reserved);
        } else {
            frame.items.reserve(reserved);
        }
    }

    // A guess that was far too large gives its room back.
    template<typename Vector>
    static void trim(Vector& v)
    {
        if (v.capacity() > 2 * v.size() + 4) v.shrink_to_fit();
    }

    void skip_whitespace() { p_ = json::skip_white_space(p_, end_); }

    size_t utf16_position(const char* at) const { return text::utf16_length(text_.substr(0, at - text_.data())); }

    // Position and line/column in UTF-16 units, as JavaScript reports them.
    std::string message_at(std::string_view what, const char* at) const
    {
        std::string_view before = text_.substr(0, at - text_.data());
        size_t line_start = before.rfind('\n');
        size_t line = std::count(before.begin(), before.end(), '\n') + 1;
        size_t column = text::utf16_length(line_start == std::string_view::npos ? before : before.substr(line_start + 1)) + 1;
        return std::string(what) + " in JSON at position " + std::to_string(text::utf16_length(before)) + " (line "
            + std::to_string(line) + " column " + std::to_string(column) + ")";
    }

    bool error(std::string message)
    {
        error_ = std::move(message);
        return false;
    }

    bool error_at(std::string_view what, const char* at) { return error(message_at(what, at)); }

    bool unexpected()
    {
        if (p_ >= end_) return error("Unexpected end of JSON input");
        size_t pos = p_ - text_.data();
        uint32_t cp = text::next_code_point(text_, pos);
        std::string token;
        text::append_code_point(token, cp);
        return error_at("Unexpected token '" + token + "'", p_);
    }

    bool parse(Json& root)
    {
        root_ = &root;
        while (true) {
            // At the start of a value, whitespace skipped.
            if (p_ >= end_) return unexpected();
            char c = *p_;
            if (c == '[') {
                Json& target = slot();
                ++p_;
                skip_whitespace();
                if (p_ < end_ && *p_ == ']') {
                    ++p_;
                    target.value_.emplace<JsonArray>();
                } else {
                    push_frame(false);
                    continue;
                }
            } else if (c == '{') {
                Json& target = slot();
                ++p_;
                skip_whitespace();
                if (p_ < end_ && *p_ == '}') {
                    ++p_;
                    target.value_.emplace<JsonObject>();
                } else {
                    push_frame(true);
                    if (!parse_key(true)) return false;
                    continue;
                }
            } else if (!parse_scalar(c, slot())) {
                return false;
            }

            // A value is complete: go on to the next one, closing every container that ends here.
            while (true) {
                if (depth_ == 0) return true;
                skip_whitespace();
                if (p_ >= end_) return unexpected();
                char next = *p_;
                if (!top().is_object) {
                    if (next == ',') {
                        ++p_;
                        skip_whitespace();
                        break;
                    }
                    if (next != ']') return error_at("Expected ',' or ']' after array element", p_);
                    ++p_;
                    close_array();
                } else {
                    if (next == ',') {
                        ++p_;
                        if (!parse_key(false)) return false;
                        break;
                    }
                    if (next != '}') return error_at("Expected ',' or '}' after property value", p_);
                    ++p_;
                    close_object();
                }
            }
        }
    }

    // Reads `"key" :` and leaves whitespace skipped before the value.
    bool parse_key(bool first)
    {
        skip_whitespace();
        if (p_ >= end_) return unexpected();
        if (*p_ != '"') return error_at(first ? "Expected property name or '}'" : "Expected double-quoted property name", p_);
        std::string_view key;
        if (!read_string(key)) return false;
        top().object.members_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple());
        fingerprints_.push_back(key_fingerprint(key));
        skip_whitespace();
        if (p_ >= end_) return unexpected();
        if (*p_ != ':') return error_at("Expected ':' after property name", p_);
        ++p_;
        skip_whitespace();
        return true;
    }

    void close_array()
    {
        Frame& frame = top();
        last_sizes_[frame.size_slot] = static_cast<uint32_t>(std::min<size_t>(frame.items.size(), max_reserved));
        trim(frame.items);
        JsonArray items = std::move(frame.items);
        frame.items = JsonArray();
        --depth_;
        open_slot().value_.emplace<JsonArray>(std::move(items));
    }

    // A repeated key keeps its first position and takes the last value.
    void close_object()
    {
        Frame& frame = top();
        auto& members = frame.object.members_;
        const uint64_t* fingerprints = fingerprints_.data() + frame.fingerprint_start;
        size_t count = members.size();
        size_t kept = count < 16 ? merge_small(members, fingerprints, count) : merge_large(members, count);
        members.erase(members.begin() + kept, members.end());
        fingerprints_.resize(frame.fingerprint_start);
        last_sizes_[frame.size_slot] = static_cast<uint32_t>(std::min<size_t>(count, max_reserved));
        trim(members);
        JsonObject object = std::move(frame.object);
        frame.object = JsonObject();
        --depth_;
        open_slot().value_.emplace<JsonObject>(std::move(object));
    }

    // Moves member i to position `kept`, or its value onto an earlier member with its key.
    static void keep_or_merge(std::vector<JsonMember>& members, size_t i, size_t found, size_t& kept)
    {
        if (found < kept) {
            members[found].second = std::move(members[i].second);
            return;
        }
        if (kept != i) members[kept] = std::move(members[i]);
        ++kept;
    }

    static size_t merge_small(std::vector<JsonMember>& members, const uint64_t* fingerprints, size_t count)
    {
        // Fingerprints of the kept members, in their new positions.
        uint64_t kept_fingerprints[16];
        size_t kept = 0;
        for (size_t i = 0; i < count; ++i) {
            uint64_t fingerprint = fingerprints[i];
            size_t found = kept;
            for (size_t j = 0; j < kept; ++j)
                if (kept_fingerprints[j] == fingerprint && members[j].first == members[i].first) {
                    found = j;
                    break;
                }
            if (found == kept) kept_fingerprints[kept] = fingerprint;
            keep_or_merge(members, i, found, kept);
        }
        return kept;
    }

    size_t merge_large(std::vector<JsonMember>& members, size_t count)
    {
        size_t mask = 1;
        while (mask < count * 2)
            mask <<= 1;
        slots_.assign(mask, 0);
        --mask;
        std::hash<std::string_view> hash;
        size_t kept = 0;
        for (size_t i = 0; i < count; ++i) {
            std::string_view key = members[i].first;
            size_t at = hash(key) & mask;
            size_t found = kept;
            while (slots_[at]) {
                if (members[slots_[at] - 1].first == key) {
                    found = slots_[at] - 1;
                    break;
                }
                at = (at + 1) & mask;
            }
            if (found == kept) slots_[at] = kept + 1;
            keep_or_merge(members, i, found, kept);
        }
        return kept;
    }

    bool parse_scalar(char c, Json& out)
    {
        switch (c) {
        case '"': {
            std::string_view text;
            if (!read_string(text)) return false;
            // A long decoded text is handed over rather than copied; the next escaped string starts a new one.
            if (text.data() == scratch_.data() && scratch_.size() >= 4096)
                out.value_.emplace<std::string>(std::exchange(scratch_, std::string()));
            else
                out.value_.emplace<std::string>(text);
            return true;
        }
        case 't': return parse_literal("true", out, true);
        case 'f': return parse_literal("false", out, false);
        case 'n': return parse_literal("null", out, nullptr);
        default: return parse_number(out);
        }
    }

    template<typename T>
    bool parse_literal(std::string_view word, Json& out, T value)
    {
        if (static_cast<size_t>(end_ - p_) >= word.size() && std::memcmp(p_, word.data(), word.size()) == 0) {
            p_ += word.size();
            out.value_.emplace<T>(value);
            return true;
        }
        for (char expected : word) {
            if (p_ >= end_ || *p_ != expected) return unexpected();
            ++p_;
        }
        return unexpected(); // not reached: the fast check above matched
    }

    bool parse_number(Json& out)
    {
        const char* start = p_;
        bool negative = *p_ == '-';
        if (negative) ++p_;
        if (p_ >= end_) return unexpected();
        uint64_t mantissa = 0;
        size_t digits = 0; // digits gathered into the mantissa, leading zeros included
        if (*p_ == '0') {
            ++p_;
        } else if (*p_ >= '1' && *p_ <= '9') {
            for (; p_ < end_ && is_digit(*p_); ++p_, ++digits)
                mantissa = mantissa * 10 + (*p_ - '0');
        } else {
            if (negative) return error_at("No number after minus sign", p_);
            return unexpected();
        }
        int fraction_digits = 0;
        if (p_ < end_ && *p_ == '.') {
            ++p_;
            const char* fraction = p_;
            for (; p_ < end_ && is_digit(*p_); ++p_, ++digits)
                mantissa = mantissa * 10 + (*p_ - '0');
            fraction_digits = static_cast<int>(std::min<ptrdiff_t>(p_ - fraction, 1 << 30));
            if (p_ == fraction) {
                if (p_ >= end_) return error("Unterminated fractional number in JSON at position " + std::to_string(utf16_position(p_)));
                return unexpected();
            }
        }
        int exponent = 0;
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            bool exponent_negative = false;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) exponent_negative = *p_++ == '-';
            const char* exponent_digits = p_;
            for (; p_ < end_ && is_digit(*p_); ++p_)
                if (exponent < 100000) exponent = exponent * 10 + (*p_ - '0');
            if (p_ == exponent_digits) {
                if (p_ >= end_) return error_at("Exponent part is missing a number", p_);
                return unexpected();
            }
            if (exponent_negative) exponent = -exponent;
        }

        // Exact mantissa and a power of ten that doubles hold exactly: one correctly rounded operation.
        double value;
        int scale = exponent - fraction_digits;
        if (digits <= 19 && mantissa <= (uint64_t(1) << 53) && scale >= -22 && scale <= 22) {
            value = static_cast<double>(mantissa);
            if (scale > 0) value *= powers_of_ten[scale];
            else if (scale < 0) value /= powers_of_ten[-scale];
        } else if (mantissa == 0 && digits <= 19) {
            value = 0;
        } else {
            return parse_number_slowly(start, out);
        }
        out.value_.emplace<double>(negative ? -value : value);
        return true;
    }

    bool parse_number_slowly(const char* start, Json& out)
    {
        double value = 0;
        auto [end, ec] = std::from_chars(start, p_, value);
        if (ec == std::errc::result_out_of_range) {
            // from_chars leaves the value alone; strtod gives the infinity or zero JavaScript would.
            std::string copy(start, p_);
            value = std::strtod(copy.c_str(), nullptr);
        }
        out.value_.emplace<double>(value);
        return true;
    }

    static int hex_value(char c)
    {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Four hex digits after "\u"; on failure the error points at the backslash (or the end).
    bool read_hex4(uint32_t& unit)
    {
        if (end_ - p_ < 4) {
            p_ = end_;
            return error_at("Bad Unicode escape", p_);
        }
        unit = 0;
        for (int i = 0; i < 4; ++i) {
            int h = hex_value(p_[i]);
            if (h < 0) return error_at("Bad Unicode escape", p_ - 2);
            unit = unit * 16 + h;
        }
        p_ += 4;
        return true;
    }

    // Where the string literal whose text runs up to `at` ends: its closing quote, or where an error or the
    // end of the input stops it.
    const char* literal_end(const char* at) const
    {
        while (at < end_ && *at == '\\') {
            at = std::min(at + 2, end_);
            at = json::find_string_special(at, end_);
        }
        return at;
    }

    // Reads a string literal: a view of the input when it has no escapes, else of the decoded scratch_.
    bool read_string(std::string_view& text)
    {
        const char* open = p_++;
        const char* run = p_;
        p_ = json::find_string_special(p_, end_);
        if (p_ < end_ && *p_ == '"') {
            text = std::string_view(run, p_ - run);
            ++p_;
            return true;
        }
        std::string& out = scratch_;
        // Sized once to the literal's length (the decoded text is never longer), instead of doubling.
        out.clear();
        out.reserve(static_cast<size_t>(literal_end(p_) - run));
        out.append(run, p_ - run);
        while (true) {
            if (p_ >= end_) return error_at("Unterminated string", open);
            char c = *p_;
            if (c == '"') {
                ++p_;
                text = out;
                return true;
            }
            if (c != '\\') return error_at("Bad control character in string literal", p_);
            if (++p_ >= end_) return error_at("Unterminated string", open);
            switch (*p_++) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                uint32_t unit = 0;
                if (!read_hex4(unit)) return false;
                // Join a surrogate pair; a lone surrogate is kept as JavaScript keeps it.
                if (unit >= 0xD800 && unit <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
                    uint32_t low = 0;
                    bool paired = true;
                    for (int i = 2; i < 6 && paired; ++i) {
                        int h = hex_value(p_[i]);
                        paired = h >= 0;
                        low = low * 16 + h;
                    }
                    if (paired && low >= 0xDC00 && low <= 0xDFFF) {
                        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                        p_ += 6;
                    }
                }
                text::append_code_point(out, unit);
                break;
            }
            default: return error_at("Bad escaped character", p_ - 1);
            }
            run = p_;
            p_ = json::find_string_special(p_, end_);
            out.append(run, p_ - run);
        }
    }
};

Result<Json> Json::parse(std::string_view text) { return JsonReader(text).read(); }

}
