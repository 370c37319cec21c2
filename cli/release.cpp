#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "packages/crypto.h"
#include "packages/package.h"
#include "packages/release.h"

namespace larkspan::cli {

namespace fs = std::filesystem;

namespace {

constexpr const char* key_file_name = "release-key.pem";

// Writes all of `bytes` to a new file; an existing file is an error, never replaced.
Result<void> write_new_file(const fs::path& path, std::string_view bytes, mode_t mode)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        if (errno == EEXIST) return fail(path.string() + " already exists; a key is never overwritten");
        return fail("Cannot create " + path.string() + ": " + std::strerror(errno));
    }
    // The umask may only narrow the mode; fchmod makes sure no wider mode was left by it either.
    bool ok = ::fchmod(fd, mode) == 0;
    for (size_t done = 0; ok && done < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        done += ok ? static_cast<size_t>(n) : 0;
    }
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok) return fail("Cannot write " + path.string());
    return {};
}

// Replaces `path` by a complete new file at once, so the service never serves half of it.
Result<void> replace_file(const fs::path& path, std::string_view bytes)
{
    fs::path temporary = path;
    temporary += ".tmp-" + std::to_string(::getpid());
    std::error_code error;
    fs::remove(temporary, error);
    TRY(write_new_file(temporary, bytes, 0644));
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        fs::remove(temporary, error);
        return fail("Cannot write " + path.string() + ": " + std::strerror(errno));
    }
    return {};
}

int keygen(std::span<char* const> args)
{
    if (args.size() != 1) return usage_error("release");
    fs::path dir = args[0];
    std::error_code error;
    if (fs::create_directories(dir, error)) fs::permissions(dir, fs::perms::owner_all, error);
    if (error) return report(Error {"Cannot create " + dir.string() + ": " + error.message()});
    auto pair = packages::crypto::generate_ed25519();
    if (!pair) return report(pair.error());
    if (auto written = write_new_file(dir / key_file_name, pair->private_pem, 0600); !written)
        return report(written.error());
    std::fprintf(stderr, "Wrote the private key to %s; keep it out of the release folder.\n",
        (dir / key_file_name).c_str());
    // Only the public half is printed: it is the release key of the app's configuration.
    return print(pair->public_key);
}

struct Published {
    std::string bytes; // the file as given, written unchanged
    std::string text;  // what a client reads from it
    std::string id, version, digest, key;
};

bool inside(const fs::path& file, const fs::path& dir)
{
    std::error_code error;
    auto f = fs::weakly_canonical(file, error);
    auto d = fs::weakly_canonical(dir, error);
    auto rel = f.lexically_relative(d);
    return !rel.empty() && *rel.begin() != "..";
}

Result<void> publish(const fs::path& key_file, const std::string& version, const fs::path& out,
    std::span<char* const> files)
{
    if (!packages::is_version(version)) return fail("--version takes a version like 1.0.0");
    // Everything under the release folder is served to anyone who asks.
    if (inside(key_file, out)) return fail("The signing key must not be inside the release folder " + out.string());
    if (files.size() > packages::max_release_packages)
        return fail("A release holds at most " + std::to_string(packages::max_release_packages) + " packages");
    auto private_pem = TRY(read_file(key_file.string()));

    std::vector<Published> published;
    std::set<std::string> ids;
    for (auto const* file : files) {
        Published p;
        p.bytes = TRY(read_file(file));
        p.text = file_text(p.bytes);
        auto in_file = [&](const Error& e) { return fail(std::string(file) + ": " + e.message); };
        auto candidate = Json::parse(p.text);
        if (!candidate) return in_file(candidate.error());
        auto checked = packages::check_package(*candidate);
        if (!checked) return in_file(checked.error());
        p.id = checked->get("definition")->get("id")->as_string();
        p.version = checked->get("definition")->get("version")->as_string();
        if (!p.id.starts_with("official.")) return in_file(Error {"a release holds official tools only, not " + p.id});
        if (!ids.insert(p.id).second) return in_file(Error {"a second package with the id " + p.id});
        p.digest = packages::package_digest(p.text);
        // The digest in the name keeps new bytes from replacing a file that the index in force names:
        // republishing a version with other bytes writes a new file, and the old index stays whole until
        // the new one replaces it.
        p.key = "packages/" + p.id + "-" + p.version + "-" + p.digest.substr(0, 16) + ".larkspan.json";
        published.push_back(std::move(p));
    }

    JsonArray entries;
    for (auto const& p : published)
        entries.push_back(JsonObject {{"id", p.id}, {"version", p.version}, {"sha256", p.digest}, {"key", p.key}});
    Json manifest = JsonObject {{"schemaVersion", 1}, {"release", version}, {"packages", std::move(entries)}};
    auto envelope = TRY(packages::sign_release(manifest, private_pem));

    // Nothing is written until the release passes the checks every client makes.
    auto public_key = TRY(packages::crypto::ed25519_public_key(private_pem));
    auto verified = TRY(call_core("verify_release", JsonObject {{"envelope", envelope}, {"key", public_key}}));
    for (size_t i = 0; i < published.size(); ++i)
        TRY(call_core("check_release_package",
            JsonObject {{"entry", verified.get("packages")->as_array()[i]}, {"text", published[i].text}}));

    std::error_code error;
    fs::create_directories(out / "packages", error);
    if (error) return fail("Cannot create " + (out / "packages").string() + ": " + error.message());
    for (auto const& p : published)
        TRY(replace_file(out / p.key, p.bytes));
    // The index goes last: until it is replaced, clients keep seeing the previous release whole.
    return replace_file(out / "index.json", envelope.stringify("  ") + "\n");
}

int publish_command(std::span<char* const> args)
{
    const char* key = nullptr;
    const char* version = nullptr;
    const char* out = nullptr;
    size_t i = 0;
    for (; i + 1 < args.size(); i += 2) {
        std::string_view option = args[i];
        if (option == "--key") key = args[i + 1];
        else if (option == "--version") version = args[i + 1];
        else if (option == "--out") out = args[i + 1];
        else break;
    }
    if (!key || !version || !out || i >= args.size()) return usage_error("release");
    auto files = args.subspan(i);
    if (auto done = publish(key, version, out, files); !done) return report(done.error());
    return print("Published release " + std::string(version) + " to " + std::string(out) + " (packages: "
        + std::to_string(files.size()) + ")");
}

}

int release(std::span<char* const> args)
{
    if (!args.empty() && std::string_view(args[0]) == "keygen") return keygen(args.subspan(1));
    if (!args.empty() && std::string_view(args[0]) == "publish") return publish_command(args.subspan(1));
    return usage_error("release");
}

}
