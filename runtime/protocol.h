#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

// How the runner and a worker talk over the worker's standard input and output: each message is a frame,
// the byte length of its JSON text as four bytes (most significant first) followed by the text.
//   worker → runner  {"ready":true}                     once, before anything else
//   runner → worker  {"pkg":…,"state":…,"action":"…"}   the one request of the worker's life; with
//                    "checked":true after "pkg" for a package the runner has checked, of which only
//                    {"definition":{"id":…},"script":…} is sent and which the worker does not check again
//   worker → runner  {"result":{…}} or {"error":"…"}    then the worker exits
namespace larkspan::runtime::protocol {

constexpr size_t header_bytes = 4;
// The worker's cap on the request it reads from the runner, which it trusts: far above any legal request.
constexpr size_t max_frame_bytes = size_t {1} << 30;
// The runner's cap on a frame from a worker, which it does not trust: a frame announcing more is refused
// before any of it is read. The largest legal answer carries a result whose JSON text has 20 Mi UTF-16
// units (non-ASCII text is raw UTF-8, at most three bytes per unit), plus the answer's own few bytes.
constexpr size_t max_answer_bytes = 3 * (size_t {20} << 20) + (size_t {1} << 20);

// Appends the frame of `json_text` to `out`.
void append_frame(std::string& out, std::string_view json_text);
// The length a frame header announces.
size_t frame_length(const unsigned char* header);

// The runner's side, on bytes received so far: takes the first whole frame off `inbox` into `frame`. A frame
// announcing more than `max_bytes` is refused as soon as its header is in, so it is never buffered.
enum class Taken { Incomplete, Frame, TooLarge };
Taken take_frame(std::string& inbox, std::string& frame, size_t max_bytes = max_answer_bytes);

// Writes the length of what follows the header into the header of `frame`, which starts with header_bytes
// bytes kept for it: a frame built in place, without copying its text.
void seal_frame(std::string& frame);
// The same for a frame of which `frame` holds the header and the first part of the text, and `more` bytes
// of text follow from elsewhere.
void seal_frame(std::string& frame, size_t more);

// At least the length of `value`'s compact JSON text (numbers are counted at their longest), so a frame
// holding it is sized once, not grown by copying as it is written.
size_t text_size_bound(const Json& value);

// The request frame's JSON text.
std::string request_text(const Json& package, const Json& state, std::string_view action);
// A checked package's request up to its state, and the rest of any request after the head.
std::string checked_request_head(std::string_view id, std::string_view script);
void append_request_tail(std::string& text, const Json& state, std::string_view action);
// What follows the state: the action and the closing brace.
void append_request_end(std::string& text, std::string_view action);

// Where a run result lies in an answer frame that is exactly what the worker's writer makes of a checked
// result, so the result can be passed on as it came. Offsets are bytes of the frame, end excluded.
struct ExactResult {
    size_t begin = 0;
    size_t end = 0;
    // Each member of the result's patch whose value is an object or an array: its key as written (quotes
    // included) and its value.
    struct Member {
        size_t key_begin, key_end, value_begin, value_end;
    };
    std::vector<Member> containers;
};

// The result of {"result":{"patch":{…}}} or {"result":{"patch":{…},"error":"…"}} when that text is what
// writing the value it holds gives back byte for byte: no white space, strings and numbers spelled as
// JSON.stringify spells them, no repeated key, array-index keys first and ascending, and an error of at most
// `error_units` units. nullopt for any other frame, which the runner then parses and checks as a value.
std::optional<ExactResult> exact_result(std::string_view frame, size_t error_units);

// The worker's side, on blocking descriptors. read_frame fails when the peer closed or sent a bad frame.
Result<std::string> read_frame(int fd);
bool write_frame(int fd, std::string_view json_text);

}
