#pragma once
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace larkspan::cli {

// A subcommand gets the words after its name and returns the process exit status.
using Command = int (*)(std::span<char* const> args);

// Reads a whole file, refusing one over `limit` bytes with "File exceeds 10 MiB".
Result<std::string> read_file(const std::string& path, size_t limit = 10 * 1024 * 1024);
// "@path" reads the file; anything else is the text itself.
Result<std::string> text_or_file(std::string_view argument);
// Prints the message to standard error and returns 1.
int report(const Error& error);

int check(std::span<char* const> args);
int op(std::span<char* const> args);
int test_tools(std::span<char* const> args);
int run(std::span<char* const> args);
int serve(std::span<char* const> args);
int desktop(int argc, char** argv, bool automation);

}
