#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "cli/commands.h"

namespace larkspan::cli {

Result<std::string> read_file(const std::string& path, size_t limit)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return fail("Cannot open " + path);
    auto size = static_cast<size_t>(in.tellg());
    if (size > limit) return fail("File exceeds 10 MiB");
    std::string bytes(size, '\0');
    in.seekg(0);
    if (!in.read(bytes.data(), static_cast<std::streamsize>(size))) return fail("Cannot read " + path);
    return bytes;
}

Result<std::string> text_or_file(std::string_view argument)
{
    if (argument.starts_with("@")) return read_file(std::string(argument.substr(1)));
    return std::string(argument);
}

int report(const Error& error)
{
    std::fprintf(stderr, "%s\n", error.message.c_str());
    return 1;
}

namespace {

struct Entry {
    const char* name;
    Command run;
    const char* usage;
};

constexpr Entry commands[] = {
    {"check", check, "check FILE                      check a package file and print the checked package"},
    {"op", op, "op NAME [ARGS-JSON|@file]       call one operation and print its result"},
    {"test-tools", test_tools, "test-tools [PACKAGE-FILE...]    run the self-tests of every official tool (or of the given packages)"},
    {"run", run, "run TOOL [--state JSON|@file] [--action NAME] [--input TEXT|@file]   run a tool (id or package file) once and print the resulting state"},
    {"import", import_file, "import FILE [--document JSON|@file]   import a package file into a workspace document; print it and the tool's id"},
    {"export", export_tool, "export TOOL-ID                  print an official tool's package file"},
    {"release", release, "release keygen DIR              write an Ed25519 signing key (owner-only) and print its public key\n"
                         "  release publish --key FILE --version X.Y.Z --out DIR PACKAGE-FILE...   sign a release of official packages into DIR"},
    {"serve", serve, "serve [--port N] [--api-base URL] [--release-key KEY]   serve the app to a browser on 127.0.0.1"},
};

void usage()
{
    std::fprintf(stderr, "Usage: larkspan [COMMAND ...]\n\nWithout a command, larkspan starts the desktop app.\n\nCommands:\n");
    for (auto const& c : commands)
        std::fprintf(stderr, "  %s\n", c.usage);
}

}

}

int main(int argc, char** argv)
{
    using namespace larkspan::cli;
    // No subcommand starts the desktop app; --automation lets WebDriver drive it (tests only).
    if (argc < 2) return desktop(argc, argv, false);
    if (!std::strcmp(argv[1], "--automation")) return desktop(1, argv, true);
    if (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "help")) {
        usage();
        return 0;
    }
    for (auto const& c : commands)
        if (!std::strcmp(argv[1], c.name)) return c.run(std::span<char* const>(argv + 2, argc - 2));
    std::fprintf(stderr, "Unknown command: %s\n", argv[1]);
    usage();
    return 2;
}
