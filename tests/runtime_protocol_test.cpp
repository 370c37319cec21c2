// Frames as the runner receives them: in pieces, back to back, exactly one, or announcing too much.
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

}
}
