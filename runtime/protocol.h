#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

// How the runner and a worker talk over the worker's standard input and output: each message is a frame,
// the byte length of its JSON text as four bytes (most significant first) followed by the text.
//   worker → runner  {"ready":true}                     once, before anything else
//   runner → worker  {"pkg":…,"state":…,"action":"…"}   the one request of the worker's life
//   worker → runner  {"result":{…}} or {"error":"…"}    then the worker exits
namespace larkspan::runtime::protocol {

constexpr size_t header_bytes = 4;
// Far above any legal message (a 20 MiB state or result is at most ~120 MiB of escaped text).
constexpr size_t max_frame_bytes = size_t {1} << 30;

// Appends the frame of `json_text` to `out`.
void append_frame(std::string& out, std::string_view json_text);
// The length a frame header announces.
size_t frame_length(const unsigned char* header);

// The request frame's JSON text.
std::string request_text(const Json& package, const Json& state, std::string_view action);

// The worker's side, on blocking descriptors. read_frame fails when the peer closed or sent a bad frame.
Result<std::string> read_frame(int fd);
bool write_frame(int fd, std::string_view json_text);

}
