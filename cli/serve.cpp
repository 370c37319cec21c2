#include <cstdio>
#include <cstring>
#include <string>

#include "cli/commands.h"
#include "server/server.h"

namespace larkspan::cli {

int serve(std::span<char* const> args)
{
    server::Options options;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        auto value = [&]() -> const char* { return i + 1 < args.size() ? args[++i] : nullptr; };
        if (arg == "--port") {
            auto const* v = value();
            char* end = nullptr;
            long port = v ? std::strtol(v, &end, 10) : -1;
            if (!v || *end || port < 0 || port > 65535) return report(Error {"--port takes a number from 0 to 65535"});
            options.port = static_cast<int>(port);
        } else if (arg == "--api-base") {
            auto const* v = value();
            if (!v) return report(Error {"--api-base takes an address"});
            options.api_base = v;
            while (options.api_base.ends_with('/'))
                options.api_base.pop_back();
        } else if (arg == "--release-key") {
            auto const* v = value();
            if (!v) return report(Error {"--release-key takes a key"});
            options.public_key = v;
        } else {
            std::fprintf(stderr, "Usage: larkspan serve [--port N] [--api-base URL] [--release-key KEY]\n");
            return 2;
        }
    }
    auto server = server::Server::create(options);
    if (!server) return report(server.error());
    std::printf("Larkspan is running at %s\n", (*server)->launch_url().c_str());
    std::fflush(stdout);
    (*server)->listen();
    return 0;
}

}
