#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/commands.h"

namespace larkspan::cli {

namespace {

struct Entry {
    const char* name;
    Command run;
    const char* usage; // after "larkspan "; further lines are indented to line up
    const char* summary;
};

constexpr Entry commands[] = {
    {"check", check, "check FILE|-", "check a package file and print the checked package"},
    {"op", op, "op NAME [ARGS-JSON|@file|-]", "call one operation and print its result"},
    {"test-tools", test_tools, "test-tools [PACKAGE-FILE...]",
        "run the self-tests of every official tool (or of the given packages)"},
    {"run", run, "run TOOL [--state JSON|@file|-] [--action NAME] [--input TEXT|@file|-] [--output FIELD]",
        "run a tool (id or package file) once and print the resulting state, or one member of it;\n"
        "without --input, a piped standard input is the input"},
    {"import", import_file, "import FILE|- [--document JSON|@file|-]",
        "import a package file into a workspace document; print it and the tool's id"},
    {"export", export_tool, "export TOOL-ID", "print an official tool's package file"},
    {"release", release,
        "release keygen DIR\n"
        "release publish --key FILE --version X.Y.Z --out DIR PACKAGE-FILE...",
        "write an Ed25519 signing key (owner-only) and print its public key,\n"
        "or sign a release of official packages into DIR"},
    {"serve", serve, "serve [--port N] [--api-base URL] [--release-key KEY]", "serve the app to a browser on 127.0.0.1"},
};

const Entry* find(std::string_view name)
{
    for (auto const& c : commands)
        if (name == c.name) return &c;
    return nullptr;
}

void print_usage(FILE* out, const Entry& c)
{
    std::string text = "Usage: larkspan ";
    for (const char* p = c.usage; *p; ++p) {
        text += *p;
        if (*p == '\n') text += "       larkspan ";
    }
    text += "\n\n";
    text += c.summary;
    text += "\n\nA TEXT, JSON or FILE given as - is read from standard input; @file reads the file.\n"
            "Exit status: 0 done, 1 failed, 2 bad usage.\n";
    std::fputs(text.c_str(), out);
}

void print_overview(FILE* out)
{
    std::fputs("Usage: larkspan [COMMAND ...]\n\nWithout a command, larkspan starts the desktop app.\n\nCommands:\n", out);
    for (auto const& c : commands) {
        std::string usage = c.usage;
        for (size_t at = 0; (at = usage.find('\n', at)) != std::string::npos; at += 3)
            usage.replace(at, 1, "\n  ");
        std::fprintf(out, "  %s\n", usage.c_str());
    }
    std::fputs("\n`larkspan COMMAND --help` describes one command.\n", out);
}

bool is_help(std::string_view word)
{
    return word == "--help" || word == "-h";
}

// The desktop app is its own program, so that the commands above never load GTK or WebKit.
// It replaces this process: whoever started `larkspan` (a launcher, WebDriver) keeps the same process.
int start_desktop(char** argv)
{
    std::error_code error;
    auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    std::string program = (self.parent_path() / "larkspan-desktop").string();
    std::vector<char*> words {program.data()};
    for (char** word = argv + 1; *word; ++word)
        words.push_back(*word);
    words.push_back(nullptr);
    ::execv(program.c_str(), words.data());
    std::fprintf(stderr, "Could not start Larkspan: cannot run %s: %s\n", program.c_str(), std::strerror(errno));
    return 101;
}

}

int usage_error(std::string_view command)
{
    if (auto const* c = find(command)) print_usage(stderr, *c);
    return exit_usage;
}

int usage_help(std::string_view command)
{
    if (auto const* c = find(command)) print_usage(stdout, *c);
    return exit_done;
}

}

int main(int argc, char** argv)
{
    using namespace larkspan::cli;
    // No command starts the desktop app; --automation lets WebDriver drive it (tests only).
    if (argc < 2 || !std::strcmp(argv[1], "--automation")) return start_desktop(argv);
    std::string_view name = argv[1];
    if (is_help(name) || name == "help") {
        if (argc > 2 && find(argv[2])) return usage_help(argv[2]);
        print_overview(stdout);
        return exit_done;
    }
    auto const* command = find(name);
    if (!command) {
        std::fprintf(stderr, "Unknown command: %s\n", argv[1]);
        print_overview(stderr);
        return exit_usage;
    }
    if (argc > 2 && is_help(argv[2])) return usage_help(name);
    return command->run(std::span<char* const>(argv + 2, argc - 2));
}
