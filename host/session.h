#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "host/proxy.h"

// The signed-in session lives only in "auth/session.json" of the host data directory: every reader
// looks at the file afresh, so nothing of it is held in memory between requests.
namespace larkspan::host {

struct Session {
    std::string token;
    std::string user_id;
    uint64_t expires_at = 0; // milliseconds since the Unix epoch
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

// Where the session file is and what time it is.
struct SessionFile {
    std::filesystem::path data_directory; // the host data directory; "auth" is made inside it
    Clock clock = [] { return std::chrono::system_clock::now(); };
};

// Milliseconds since the Unix epoch, or nothing when the time is before it.
std::optional<uint64_t> epoch_milliseconds(std::chrono::system_clock::time_point time);

// Creates the directory with its parents and makes it owner-only (0700), also when it existed.
Result<void> secure_dir(const std::filesystem::path& directory);

// "auth" in the host data directory, through secure_dir.
Result<std::filesystem::path> private_dir(const std::filesystem::path& data_directory);

// Replaces "session.json" in `directory` atomically: an exclusive 0600 temporary file, written in
// full and synced, then renamed over it. On failure the previous file is untouched.
Result<void> write_session(const std::filesystem::path& directory, const Session& session);

// The stored session when the file is a regular file (never a symbolic link), well formed and not
// expired; the file is never changed by reading.
std::optional<Session> read_session(const SessionFile& file);

// Deletes "session.json"; a missing file is success.
Result<void> clear_session(const SessionFile& file);

// One poll of the device authorization grant: {"pending": true} while the user has not approved,
// {"pending": false} once the verified session is stored.
Result<Json> complete_login(std::string_view device_code, const SessionFile& file, const Backend& backend = {});

}
