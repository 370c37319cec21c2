// Frames as the runner receives them: in pieces, back to back, exactly one, or announcing too much; and the
// answers whose result is passed on as written.
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json_size.h"
#include "runtime/protocol.h"

namespace larkspan {
namespace {

using runtime::protocol::Taken;
namespace protocol = runtime::protocol;

std::string framed(std::string_view text)
{
    std::string out;
    protocol::append_frame(out, text);
    return out;
}

// Feeds `bytes` in pieces of `piece` bytes and takes every whole frame as soon as it is in.
std::vector<std::string> receive(const std::string& bytes, size_t piece)
{
    std::string inbox;
    std::vector<std::string> frames;
    for (size_t at = 0; at < bytes.size(); at += piece) {
        inbox.append(bytes, at, piece);
        for (std::string frame; protocol::take_frame(inbox, frame) == Taken::Frame;) frames.push_back(frame);
    }
    return frames;
}

TEST(RuntimeProtocol, FramesComeOutWholeHoweverTheBytesArrive)
{
    const std::string big(300'000, 'x');
    const std::string two = framed(R"({"ready":true})") + framed(R"({"result":{"patch":{}}})");
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> frames;
    } cases[] = {
        {"one frame at once", framed(R"({"a":1})"), {R"({"a":1})"}},
        {"one large frame in pieces", framed(big), {big}},
        {"two frames at once", two, {R"({"ready":true})", R"({"result":{"patch":{}}})"}},
        {"empty frame", framed(""), {""}},
    };
    for (auto const& c : cases) {
        for (size_t piece : {size_t {1}, size_t {3}, size_t {4096}, c.bytes.size()}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            EXPECT_EQ(receive(c.bytes, piece), c.frames);
        }
    }
}

TEST(RuntimeProtocol, FrameAnnouncingTooMuchIsRefusedFromItsHeader)
{
    std::string inbox = framed(std::string(100, 'y')).substr(0, 10);
    std::string frame;
    EXPECT_EQ(protocol::take_frame(inbox, frame, 99), Taken::TooLarge);
    EXPECT_EQ(protocol::take_frame(inbox, frame, 100), Taken::Incomplete);
    inbox = framed("abc") + std::string("\x00\x00", 2);
    ASSERT_EQ(protocol::take_frame(inbox, frame), Taken::Frame);
    EXPECT_EQ(frame, "abc");
    EXPECT_EQ(inbox, std::string("\x00\x00", 2)); // the start of the next frame stays
}

// What the worker writes is what the runner takes, for a frame short enough to go out in one write and for
// one sent as its header and then its text.
TEST(RuntimeProtocol, WrittenFramesAreReadBackWhole)
{
    const std::string texts[] = {R"({"ready":true})", std::string(4092, 'a'), std::string(4093, 'b'), std::string(3'000'000, 'c'), ""};
    for (auto const& text : texts) {
        SCOPED_TRACE("a text of " + std::to_string(text.size()) + " bytes");
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        bool written = false;
        std::thread writer([&] { written = protocol::write_frame(pair[0], text); });
        auto read = protocol::read_frame(pair[1]);
        writer.join();
        ::close(pair[0]);
        ::close(pair[1]);
        EXPECT_TRUE(written);
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(*read, text);
    }
}

// A frame is sized from these before it is written, so they must never fall short of the real text.
TEST(RuntimeProtocol, SizesCoverTheWrittenText)
{
    const char* values[] = {
        R"("plain")",
        R"("quote \" backslash \\ slash / controls \b\f\n\r\t\u0001\u001f end")",
        R"("lone \ud800 surrogates \udfff and a pair \ud83d\ude00 and γάμμα")",
        R"([1,-2.5,1e21,-1.2345678901234567e-300,0.1,null,true,false,[],{}])",
        R"({"a":{"b":[{"c":"d"}],"":0},"2":1,"1":[null]})",
    };
    for (const char* text : values) {
        SCOPED_TRACE(text);
        auto value = Json::parse(text);
        ASSERT_TRUE(value) << value.error().message;
        EXPECT_GE(protocol::text_size_bound(*value), value->stringify().size());
        if (value->is_string()) {
            std::string quoted;
            json::append_quoted(quoted, value->as_string());
            EXPECT_EQ(json::quoted_size(value->as_string()), quoted.size());
        }
    }
}

// A result is passed on as the worker wrote it only when writing its value again gives the same bytes; every
// other spelling of the same value, and every answer the result check might refuse, takes the general way.
TEST(RuntimeProtocol, OnlyResultsWrittenExactlyAsTheirValueArePassedOnAsText)
{
    struct Case {
        const char* name;
        std::string result; // inside {"result":…}
        bool exact;
    };
    std::string many_keys;
    for (int i = 0; i < 20; ++i)
        many_keys += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    const Case cases[] = {
        {"an empty patch", R"({"patch":{}})", true},
        {"escapes, numbers and index keys as written", R"({"patch":{"o":"q\"b\\c\b\f\n\r\t\u0001\u001f\ud800x\udfff γ😀","t":{"0":1,"7":[true,false,null],"b":-1.5,"a":1e+21,"c":100000000000000000000,"d":0.000001,"e":1e-7,"f":[[],{}]}},"error":"bad"})", true},
        {"raw bytes that are not UTF-8 stay as they are", "{\"patch\":{\"s\":\"\xFF\xED\x9F\xBF\"}}", true},
        {"many keys", "{\"patch\":{" + many_keys + "\"z\":0}}", true},
        {"white space", R"({"patch":{"a": 1}})", false},
        {"a fraction of zero", R"({"patch":{"a":1.0}})", false},
        {"a capital exponent", R"({"patch":{"a":1E3}})", false},
        {"an exponent written out", R"({"patch":{"a":1e3}})", false},
        {"negative zero", R"({"patch":{"a":-0}})", false},
        {"a number beyond doubles", R"({"patch":{"a":1e400}})", false},
        {"more digits than a double keeps", R"({"patch":{"a":0.10000000000000000001}})", false},
        {"an escaped slash", R"({"patch":{"a":"\/"}})", false},
        {"a printable character escaped", R"({"patch":{"a":"\u0041"}})", false},
        {"a line break escaped by number", R"({"patch":{"a":"\u000a"}})", false},
        {"capital hex", R"({"patch":{"a":"\u001F"}})", false},
        {"a capital surrogate escape", R"({"patch":{"a":"\uD800"}})", false},
        {"an escaped surrogate pair", R"({"patch":{"a":"\ud83d\ude00"}})", false},
        {"a lone surrogate as raw bytes", "{\"patch\":{\"a\":\"\xED\xA0\x80\"}}", false},
        {"a raw control character", "{\"patch\":{\"a\":\"\x01\"}}", false},
        {"a repeated key", R"({"patch":{"a":{"b":1,"b":2}}})", false},
        {"a repeated key among many", "{\"patch\":{" + many_keys + "\"k3\":0}}", false},
        {"an index key after a name", R"({"patch":{"a":{"b":1,"0":2}}})", false},
        {"index keys out of order", R"({"patch":{"a":{"2":1,"10":2,"1":3}}})", false},
        {"an error before the patch", R"({"error":"e","patch":{}})", false},
        {"no patch", R"({"error":"e"})", false},
        {"a patch that is not an object", R"({"patch":[]})", false},
        {"an error that is not text", R"({"patch":{},"error":1})", false},
        {"an error over the limit", R"({"patch":{},"error":"abcdefghijk"})", false},
        {"another member", R"({"patch":{},"other":1})", false},
        {"cut short", R"({"patch":{"a":[1,)", false},
        {"a bracket that does not match", R"({"patch":{"a":[1}}})", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string frame = R"({"result":)" + c.result + "}";
        auto where = protocol::exact_result(frame, 10);
        ASSERT_EQ(where.has_value(), c.exact);
        if (!where) continue;
        // What a reader of the whole answer would get and write: the same bytes.
        auto answer = Json::parse(frame);
        ASSERT_TRUE(answer) << answer.error().message;
        EXPECT_EQ(frame.substr(where->begin, where->end - where->begin), c.result);
        EXPECT_EQ(answer->get("result")->stringify(), c.result);
    }
    EXPECT_FALSE(protocol::exact_result(R"({"error":"Execution timed out"})", 10));
    EXPECT_FALSE(protocol::exact_result(R"({"result":{"patch":{}}} )", 10));
}

// The place of each object and array of the patch, for a reply that points at them.
TEST(RuntimeProtocol, AnExactResultTellsWhereTheObjectsOfItsPatchAre)
{
    std::string frame = R"({"result":{"patch":{"out":"[{\"x\":1}]","tree":[{"x":1},{"y":{}}],"n":3,"e":{},"a\"b":{"0":[]}}}})";
    auto where = protocol::exact_result(frame, 2000);
    ASSERT_TRUE(where);
    std::vector<std::string> found;
    for (auto const& m : where->containers)
        found.push_back(frame.substr(m.key_begin, m.key_end - m.key_begin) + "=" + frame.substr(m.value_begin, m.value_end - m.value_begin));
    EXPECT_EQ(found, (std::vector<std::string> {R"("tree"=[{"x":1},{"y":{}}])", R"("e"={})", R"("a\"b"={"0":[]})"}));
}

}
}
