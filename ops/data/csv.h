#pragma once
#include <string>

#include "ops/operation.h"

// What csv.encode and csv.decode share.
namespace larkspan::ops::csv {

// The "delimiter" argument: one of ",", ";", tab and "|".
inline Result<std::string> delimiter_of(const Args& args)
{
    std::string delimiter = args.string("delimiter", ",");
    if (delimiter != "," && delimiter != ";" && delimiter != "\t" && delimiter != "|") return fail("Unsupported CSV delimiter");
    return delimiter;
}

}
