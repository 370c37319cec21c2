// Frames as the runner receives them: in pieces, back to back, exactly one, or announcing too much.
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

}
}
