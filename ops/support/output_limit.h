#pragma once
#include <cstddef>
#include <string_view>

#include "common/result.h"

namespace larkspan::ops {

// The longest result an operation builds, in UTF-16 units: the most a run may return. Results that can grow
// faster than their input (indentation under deep nesting, one CSV cell per row and column) are measured as
// they are built and refused once they pass it, long before they could exhaust memory.
constexpr size_t output_limit = 20 * 1024 * 1024;

inline Error output_too_long() { return Error {"Output exceeds 20 MiB"}; }

// Whether a text that only grows between calls has passed `limit` UTF-16 units. Each byte is counted at
// most once however often it is asked, and not at all while the byte count alone stays within the limit.
class OutputMeter {
public:
    explicit OutputMeter(size_t limit = output_limit) : limit_(limit) { }

    bool over(std::string_view text)
    {
        // A byte adds at most one unit, so the uncounted tail can only matter once it could reach the limit.
        if (units_ + (text.size() - bytes_) <= limit_) return false;
        for (size_t i = bytes_; i < text.size(); ++i) {
            auto c = static_cast<unsigned char>(text[i]);
            // A code point counts at its lead byte: one unit, or two for a four-byte sequence.
            if ((c & 0xC0) != 0x80) units_ += c >= 0xF0 ? 2 : 1;
        }
        bytes_ = text.size();
        return units_ > limit_;
    }

private:
    size_t limit_;
    size_t bytes_ = 0;
    size_t units_ = 0;
};

}
