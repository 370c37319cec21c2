#pragma once
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace larkspan::testing {

// The whole file as bytes; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// How a program run through the shell ended and what it printed.
struct ProgramOutcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs `command` in the shell with its output captured in the files "out" and "err" of `dir`.
inline ProgramOutcome run_in_shell(const std::string& command, const std::filesystem::path& dir)
{
    std::string redirected = command + " >'" + (dir / "out").string() + "' 2>'" + (dir / "err").string() + "'";
    int raw = std::system(redirected.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(dir / "out"), read_file(dir / "err")};
}

}
