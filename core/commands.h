#pragma once
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "core/package_cache.h"
#include "runtime/runner.h"

namespace larkspan::core {

// What the page is told about its setting: the account service origin and the release key.
struct Config {
    std::string api_base;
    std::string public_key;
};

// How `run_tool` refuses a package named by key and revision that it does not hold (never given, dropped,
// or replaced by another revision); the key follows. The page then sends the package with the run.
inline constexpr std::string_view unknown_package = "Unknown tool package: ";

// The core commands shared by the desktop host, the web-mode server and the CLI: one JSON object in,
// one JSON value or one message out. Safe to call from several threads at once.
class Commands {
public:
    Commands(Config config, runtime::Runner& runner);

    // An unknown command, or a missing or mistyped argument, is refused with a message.
    // A cancelled run fails with exactly "Cancelled".
    Result<Json> call(std::string_view command, const Json& args);
    // The same, free to take values out of `args` rather than copy them.
    Result<Json> call(std::string_view command, Json&& args);

    // `run_tool` for a caller that received its arguments as text and passes the result on as text (web
    // mode), with the text of `state` when it has it: see Runner::run_text_as.
    Result<runtime::RunResult> run_tool_text(const Json& args, std::string_view state_text = {});

    const Config& config() const { return config_; }
    runtime::Runner& runner() { return runner_; }
    PackageCache& packages() { return packages_; }

private:
    Config config_;
    runtime::Runner& runner_;
    PackageCache packages_;
};

}
