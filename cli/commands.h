#pragma once
#include <span>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace larkspan::cli {

// A subcommand gets the words after its name and returns the process exit status.
using Command = int (*)(std::span<char* const> args);

// Exit statuses, as the classic tools use them.
constexpr int exit_done = 0;
constexpr int exit_failed = 1;
constexpr int exit_usage = 2;

// The most bytes a file or standard input may hold: a text of more bytes is longer than the runtime's 20 MiB
// limit in UTF-16 units whatever it holds (one unit stands for at most three bytes).
constexpr size_t input_limit = 3 * (size_t {20} << 20);

// Reads a whole file, refusing one over `input_limit` bytes with the runtime's "Input exceeds runtime limit".
Result<std::string> read_file(const std::string& path);
// "-" reads standard input, "@path" reads the file; anything else is the text itself.
Result<std::string> text_or_file(std::string_view argument);
// "-" reads standard input; anything else names a file.
Result<std::string> file_or_stdin(std::string_view argument);
// Whether the argument stands for standard input, which can be read only once.
bool is_stdin(std::string_view argument);
// Reads standard input to its end, under the same limit as a file.
Result<std::string> read_stdin();

// Prints the message to standard error and returns `exit_failed`.
int report(const Error& error);
// Prints the command's usage to standard error and returns `exit_usage`.
int usage_error(std::string_view command);
// Prints the command's usage to standard output (asked for with --help) and returns `exit_done`.
int usage_help(std::string_view command);

// One call of the core command table, as the desktop and web mode make it. One command line makes at most one
// run, so its runner keeps no spare worker and no fork server.
Result<Json> call_core(std::string_view command, const Json& args);
// The same, handing the arguments over: large values in them are moved, not copied.
Result<Json> call_core(std::string_view command, Json&& args);
// A file's bytes as a browser reads them: invalid UTF-8 replaced, a leading byte-order mark dropped.
std::string file_text(std::string_view bytes);
// Prints the text and a line break to standard output and returns `exit_done`.
int print(std::string_view text);

int check(std::span<char* const> args);
int import_file(std::span<char* const> args);
int export_tool(std::span<char* const> args);
int release(std::span<char* const> args);
int op(std::span<char* const> args);
int test_tools(std::span<char* const> args);
int run(std::span<char* const> args);
int serve(std::span<char* const> args);

}
