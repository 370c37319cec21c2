#pragma once
#include <string>

#include <unicode/unistr.h>

// What clock and date.formats share.
namespace larkspan::ops::timeutil {

// The current time value: milliseconds since 1970, UTC.
double now_ms();

std::string utf8(const icu::UnicodeString& s);

}
