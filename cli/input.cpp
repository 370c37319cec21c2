#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "cli/commands.h"

namespace larkspan::cli {

namespace {

constexpr std::string_view too_large = "Input exceeds runtime limit";

// Reads until the end, refusing more than `input_limit` bytes. Pipes and terminals have no size to ask for first.
Result<std::string> read_all(int fd, std::string_view name)
{
    std::string bytes;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        if (static_cast<size_t>(info.st_size) > input_limit) return fail(std::string(too_large));
        bytes.reserve(static_cast<size_t>(info.st_size));
    }
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("Cannot read " + std::string(name));
        if (n == 0) return bytes;
        if (bytes.size() + static_cast<size_t>(n) > input_limit) return fail(std::string(too_large));
        bytes.append(buffer, static_cast<size_t>(n));
    }
}

}

Result<std::string> read_file(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("Cannot open " + path);
    auto bytes = read_all(fd, path);
    ::close(fd);
    return bytes;
}

Result<std::string> read_stdin()
{
    return read_all(STDIN_FILENO, "standard input");
}

bool is_stdin(std::string_view argument)
{
    return argument == "-";
}

Result<std::string> text_or_file(std::string_view argument)
{
    if (is_stdin(argument)) return read_stdin();
    if (argument.starts_with("@")) return read_file(std::string(argument.substr(1)));
    return std::string(argument);
}

Result<std::string> file_or_stdin(std::string_view argument)
{
    if (is_stdin(argument)) return read_stdin();
    return read_file(std::string(argument));
}

int report(const Error& error)
{
    std::fprintf(stderr, "%s\n", error.message.c_str());
    return exit_failed;
}

int print(std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    return exit_done;
}

}
