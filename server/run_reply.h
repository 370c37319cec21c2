#pragma once
#include <string>

#include "common/json.h"
#include "runtime/runner.h"

namespace larkspan::server {

// The reply to a `run_tool` call: {"value":RESULT,"spans":[[key,start,end],...]}, with the place of each object
// or array of the result's patch in the reply's text as the page decodes it (UTF-16 units, end excluded). The
// page keeps those texts for the next runs, which carry the objects back, and so never encodes megabytes of a
// tree it has just decoded. Members are written in the order they are held; a JSON reader orders them anyway.
std::string run_reply(const Json& result);

// The same reply for a result passed on as the worker wrote it, made of its answer without copying the
// result: the reply is `text` from its byte `skip` on, then `tail`.
struct ReplyInPlace {
    std::string text;
    size_t skip = 0;
    std::string tail;
};
ReplyInPlace run_reply(runtime::ResultText result);

}
