#include "runtime/protocol.h"

#include "common/json_scan.h"
#include "common/json_size.h"
#include "common/text.h"

#include <unistd.h>

#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <vector>

namespace larkspan::runtime::protocol {

void append_frame(std::string& out, std::string_view json_text)
{
    auto length = static_cast<uint32_t>(json_text.size());
    out += static_cast<char>(length >> 24);
    out += static_cast<char>(length >> 16);
    out += static_cast<char>(length >> 8);
    out += static_cast<char>(length);
    out += json_text;
}

size_t frame_length(const unsigned char* header)
{
    return (size_t {header[0]} << 24) | (size_t {header[1]} << 16) | (size_t {header[2]} << 8) | header[3];
}

Taken take_frame(std::string& inbox, std::string& frame, size_t max_bytes)
{
    if (inbox.size() < header_bytes) return Taken::Incomplete;
    size_t length = frame_length(reinterpret_cast<const unsigned char*>(inbox.data()));
    if (length > max_bytes) return Taken::TooLarge;
    if (inbox.size() < header_bytes + length) {
        // Room for the whole frame at once: a large answer is not copied at every doubling on its way in.
        inbox.reserve(header_bytes + length);
        return Taken::Incomplete;
    }
    if (inbox.size() == header_bytes + length) {
        // The usual case, one frame and nothing after it: its text stays where it was received.
        frame = std::move(inbox);
        frame.erase(0, header_bytes);
        inbox.clear();
        return Taken::Frame;
    }
    frame.assign(inbox, header_bytes, length);
    inbox.erase(0, header_bytes + length);
    return Taken::Frame;
}

void seal_frame(std::string& frame)
{
    seal_frame(frame, 0);
}

void seal_frame(std::string& frame, size_t more)
{
    auto length = static_cast<uint32_t>(frame.size() - header_bytes + more);
    frame[0] = static_cast<char>(length >> 24);
    frame[1] = static_cast<char>(length >> 16);
    frame[2] = static_cast<char>(length >> 8);
    frame[3] = static_cast<char>(length);
}

size_t text_size_bound(const Json& root)
{
    // The longest a number is written: "-1.2345678901234567e-308".
    constexpr size_t longest_number = 24;
    size_t size = 0;
    std::vector<const Json*> stack {&root};
    while (!stack.empty()) {
        const Json* value = stack.back();
        stack.pop_back();
        switch (value->type()) {
        case Json::Type::Null: size += 4; break;
        case Json::Type::Bool: size += 5; break;
        case Json::Type::Number: size += longest_number; break;
        case Json::Type::String: size += json::quoted_size(value->as_string()); break;
        case Json::Type::Array:
            // The brackets and a comma after each item (one more than needed).
            size += 2 + value->as_array().size();
            for (auto const& item : value->as_array())
                stack.push_back(&item);
            break;
        case Json::Type::Object:
            size += 2;
            for (auto const& [key, member] : value->as_object()) {
                size += json::quoted_size(key) + 2;
                stack.push_back(&member);
            }
            break;
        }
    }
    return size;
}

std::string request_text(const Json& package, const Json& state, std::string_view action)
{
    std::string text = "{\"pkg\":";
    package.stringify_to(text);
    text += ",\"state\":";
    append_request_tail(text, state, action);
    return text;
}

std::string checked_request_head(std::string_view id, std::string_view script)
{
    std::string text = "{\"pkg\":{\"definition\":{\"id\":";
    json::append_quoted(text, id);
    text += "},\"script\":";
    json::append_quoted(text, script);
    text += "},\"checked\":true,\"state\":";
    return text;
}

void append_request_tail(std::string& text, const Json& state, std::string_view action)
{
    text.reserve(text.size() + text_size_bound(state) + json::quoted_size(action) + 16);
    state.stringify_to(text);
    append_request_end(text, action);
}

void append_request_end(std::string& text, std::string_view action)
{
    text += ",\"action\":";
    json::append_quoted(text, action);
    text += '}';
}

namespace {

// Reads JSON text that must be exactly what Json::stringify writes; any other spelling, even of a valid
// document, is a refusal (the caller then takes the slow, general way). Nesting is kept on a heap stack.
class ExactReader {
public:
    ExactReader(std::string_view text, size_t at)
        : begin_(text.data())
        , p_(text.data() + at)
        , end_(text.data() + text.size())
    {
    }

    size_t at() const { return static_cast<size_t>(p_ - begin_); }
    bool take(std::string_view word)
    {
        if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
        p_ += word.size();
        return true;
    }

    // One value; `members`, when given, gets the place of each container member of an object at the top.
    bool value(std::vector<ExactResult::Member>* members)
    {
        for (;;) {
            size_t depth = stack_.size();
            if (!scalar_or_open(members)) return false;
            // A container just opened: its first member or item comes next.
            if (stack_.size() > depth) continue;
            // Closes what ends here, then goes on to the next member or item.
            for (;;) {
                if (stack_.empty()) return true;
                Open& open = stack_.back();
                if (p_ >= end_) return false;
                if (*p_ == ',') {
                    ++p_;
                    if (open.object && !key(open)) return false;
                    break;
                }
                if (*p_ != (open.object ? '}' : ']')) return false;
                ++p_;
                keys_.resize(open.keys_start);
                stack_.pop_back();
                if (members && stack_.size() == 1) members->back().value_end = at();
            }
        }
    }

    // A string literal as json::append_quoted writes it; its units (an escape counted as its characters,
    // never fewer than the text's) go to `units` when asked.
    bool string(size_t* units = nullptr)
    {
        if (p_ >= end_ || *p_ != '"') return false;
        const char* open = ++p_;
        for (;;) {
            const char* run = p_;
            p_ = json::find_string_special(p_, end_);
            // A lone surrogate's WTF-8 bytes are written as an escape.
            for (auto* e = static_cast<const char*>(std::memchr(run, 0xED, static_cast<size_t>(p_ - run))); e;
                 e = static_cast<const char*>(std::memchr(e + 1, 0xED, static_cast<size_t>(p_ - e - 1))))
                if (e + 1 < end_ && static_cast<unsigned char>(e[1]) >= 0xA0) return false;
            if (p_ >= end_) return false;
            if (*p_ == '"') break;
            if (*p_ != '\\' || end_ - p_ < 2) return false;
            switch (p_[1]) {
            case '"':
            case '\\':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't': p_ += 2; continue;
            case 'u': break;
            default: return false;
            }
            uint32_t unit = 0;
            if (end_ - p_ < 6 || !hex4(p_ + 2, true, unit)) return false;
            p_ += 6;
            bool control = unit < 0x20 && unit != '\b' && unit != '\f' && unit != '\n' && unit != '\r' && unit != '\t';
            bool surrogate = unit >= 0xD800 && unit <= 0xDFFF;
            if (!control && !surrogate) return false;
            // A high surrogate's escape followed by a low one's reads back as one character, written raw.
            uint32_t next = 0;
            if (unit <= 0xDBFF && surrogate && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u' && hex4(p_ + 2, false, next)
                && next >= 0xDC00 && next <= 0xDFFF)
                return false;
        }
        if (units) *units = text::utf16_length(std::string_view(open, static_cast<size_t>(p_ - open)));
        ++p_;
        return true;
    }

private:
    struct Open {
        bool object;
        size_t keys_start;
        uint64_t last_index = 0; // the last array-index key plus one, 0 before any
        bool named = false;      // a key that is not an array index has come
        std::unique_ptr<std::unordered_set<std::string_view>> seen; // for objects with many keys
    };

    const char* begin_;
    const char* p_;
    const char* end_;
    std::vector<Open> stack_;
    std::vector<std::string_view> keys_; // the keys of the open objects, as written

    static bool hex4(const char* p, bool lower_only, uint32_t& unit)
    {
        unit = 0;
        for (int i = 0; i < 4; ++i) {
            char c = p[i];
            int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : !lower_only && c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (digit < 0) return false;
            unit = unit * 16 + static_cast<uint32_t>(digit);
        }
        return true;
    }

    bool scalar_or_open(std::vector<ExactResult::Member>* members)
    {
        if (p_ >= end_) return false;
        switch (*p_) {
        case '"': return string();
        case 't': return take("true");
        case 'f': return take("false");
        case 'n': return take("null");
        case '{':
        case '[': {
            bool object = *p_ == '{';
            if (members && stack_.size() == 1)
                members->push_back({last_key_begin_, last_key_end_, at(), 0});
            ++p_;
            if (p_ < end_ && *p_ == (object ? '}' : ']')) {
                ++p_;
                if (members && stack_.size() == 1) members->back().value_end = at();
                return true;
            }
            stack_.push_back({object, keys_.size()});
            return !object || key(stack_.back());
        }
        default: return number();
        }
    }

    // A member's key and its colon, in the place the writer puts it.
    bool key(Open& open)
    {
        last_key_begin_ = at();
        if (!string()) return false;
        last_key_end_ = at();
        std::string_view name(begin_ + last_key_begin_ + 1, last_key_end_ - last_key_begin_ - 2);
        if (json::is_array_index(name)) {
            uint64_t index = 0;
            for (char c : name)
                index = index * 10 + static_cast<uint64_t>(c - '0');
            if (open.named || index + 1 <= open.last_index) return false;
            open.last_index = index + 1;
        } else {
            open.named = true;
            constexpr size_t few = 16;
            size_t count = keys_.size() - open.keys_start;
            if (open.seen) {
                if (!open.seen->insert(name).second) return false;
            } else {
                for (size_t i = open.keys_start; i < keys_.size(); ++i)
                    if (keys_[i] == name) return false;
                if (count + 1 == few) open.seen = std::make_unique<std::unordered_set<std::string_view>>(keys_.begin() + open.keys_start, keys_.end());
                if (open.seen) open.seen->insert(name);
            }
            keys_.push_back(name);
        }
        return take(":");
    }

    // A number as json::append_number writes it: the text must be what its value is written as.
    bool number()
    {
        const char* start = p_;
        while (p_ < end_ && ((*p_ >= '0' && *p_ <= '9') || *p_ == '-' || *p_ == '+' || *p_ == '.' || *p_ == 'e' || *p_ == 'E'))
            ++p_;
        std::string_view token(start, static_cast<size_t>(p_ - start));
        std::string_view digits = token.starts_with('-') ? token.substr(1) : token;
        // Integers below 2^53 are written as their digits: most numbers need no conversion.
        if (!digits.empty() && digits.size() <= 15 && digits[0] != '0'
            && digits.find_first_not_of("0123456789") == std::string_view::npos)
            return true;
        if (token == "0") return true;
        double value = 0;
        auto [end, error] = std::from_chars(start, p_, value);
        if (error != std::errc() || end != p_ || !std::isfinite(value)) return false;
        std::string written;
        json::append_number(written, value);
        return written == token;
    }

    size_t last_key_begin_ = 0;
    size_t last_key_end_ = 0;
};

bool read_exactly(int fd, char* data, size_t size)
{
    while (size > 0) {
        ssize_t n = ::read(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool write_exactly(int fd, std::string_view rest)
{
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        rest.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}

std::optional<ExactResult> exact_result(std::string_view frame, size_t error_units)
{
    constexpr std::string_view head = R"({"result":)";
    constexpr std::string_view patch_head = R"({"patch":)";
    if (!frame.starts_with(head) || frame.size() < head.size() + patch_head.size() + 2) return std::nullopt;
    ExactReader reader(frame, head.size() + patch_head.size());
    if (!frame.substr(head.size()).starts_with(patch_head) || frame[reader.at()] != '{') return std::nullopt;
    ExactResult result;
    result.begin = head.size();
    if (!reader.value(&result.containers)) return std::nullopt;
    if (reader.take(R"(,"error":)")) {
        size_t units = 0;
        if (!reader.string(&units) || units > error_units) return std::nullopt;
    }
    if (!reader.take("}")) return std::nullopt;
    result.end = reader.at();
    if (!reader.take("}") || reader.at() != frame.size()) return std::nullopt;
    return result;
}

Result<std::string> read_frame(int fd)
{
    unsigned char header[header_bytes];
    if (!read_exactly(fd, reinterpret_cast<char*>(header), header_bytes)) return fail("Runtime channel closed");
    size_t length = frame_length(header);
    if (length > max_frame_bytes) return fail("Runtime message exceeds limit");
    std::string text(length, '\0');
    if (!read_exactly(fd, text.data(), length)) return fail("Runtime channel closed");
    return text;
}

bool write_frame(int fd, std::string_view json_text)
{
    if (json_text.size() > max_frame_bytes) return false;
    constexpr size_t joined_bytes = 4096;
    char buffer[joined_bytes];
    auto length = static_cast<uint32_t>(json_text.size());
    buffer[0] = static_cast<char>(length >> 24);
    buffer[1] = static_cast<char>(length >> 16);
    buffer[2] = static_cast<char>(length >> 8);
    buffer[3] = static_cast<char>(length);
    // A short frame goes out in one write. A long one's header goes out by itself, since joining it to the
    // text would copy the text; two plain writes, as the worker's system-call filter allows write only.
    if (header_bytes + json_text.size() <= joined_bytes) {
        std::memcpy(buffer + header_bytes, json_text.data(), json_text.size());
        return write_exactly(fd, {buffer, header_bytes + json_text.size()});
    }
    return write_exactly(fd, {buffer, header_bytes}) && write_exactly(fd, json_text);
}

}
