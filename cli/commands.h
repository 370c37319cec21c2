#pragma once
#include <span>
#include <string>
#include <string_view>

#include "common/json.h"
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

// One call of the core command table, as the desktop and web mode make it (runs start no spare worker).
Result<Json> call_core(std::string_view command, const Json& args);
// A file's bytes as a browser reads them: invalid UTF-8 replaced, a leading byte-order mark dropped.
std::string file_text(std::string_view bytes);
// Prints the text and a line break to standard output and returns 0.
int print(std::string_view text);

int check(std::span<char* const> args);
int import_file(std::span<char* const> args);
int export_tool(std::span<char* const> args);
int release(std::span<char* const> args);
int op(std::span<char* const> args);
int test_tools(std::span<char* const> args);
int run(std::span<char* const> args);
int serve(std::span<char* const> args);
int desktop(int argc, char** argv, bool automation);

}
