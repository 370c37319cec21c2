#include "runtime/protocol.h"

#include "common/json_size.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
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
    auto length = static_cast<uint32_t>(frame.size() - header_bytes);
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
    text += ",\"action\":";
    json::append_quoted(text, action);
    text += '}';
}

namespace {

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
