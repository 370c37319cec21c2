#include <cstdio>

#include "cli/commands.h"

namespace larkspan::cli {

int check(std::span<char* const>)
{
    return report(Error{"check: not available yet"});
}

}
