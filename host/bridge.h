#pragma once
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "host/platform.h"
#include "host/session.h"
#include "host/shortcut.h"

// The page's calls into the host: one table of commands, each checked against the calling window's label.
// Names the table does not hold go to the core commands.
namespace larkspan::host {

// The core command table, reached off the main loop because runs block.
using CoreCommands = std::function<Result<Json>(std::string_view command, const Json& args)>;

struct BridgeServices {
    Platform& platform;
    Shortcuts& shortcuts;
    SessionFile session;
    CoreCommands core;
};

enum class Access {
    AnyWindow,      // the host's own commands
    PlatformWindow, // platform operations: "main" and "tool-*" windows only
};

// Command functions get the calling window's label and the arguments object; a synchronous one
// returns its reply, an asynchronous one delivers it to `done` exactly once.
using SyncCommand = Result<Json> (*)(BridgeServices&, std::string_view label, const Json& args);
using AsyncCommand = void (*)(BridgeServices&, std::string_view label, const Json& args, Reply done);

struct BridgeCommand {
    std::string_view name;
    Access access;
    SyncCommand sync = nullptr;
    AsyncCommand async = nullptr;
};

// The host's command table, one entry per command.
std::span<const BridgeCommand> bridge_commands();

class Bridge {
public:
    explicit Bridge(BridgeServices services);

    // One message of the page, as JSON text: {"command": name, "args": {...}}.
    void handle(std::string_view label, std::string_view message, Reply done);
    void call(std::string_view label, const std::string& command, const Json& args, Reply done);

private:
    BridgeServices services_;
};

}
