// Signed official releases: envelope and manifest checks, Ed25519 verification, package downloads checked
// against their entries, version order, and the publishing commands through the real program.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "catalog/catalog.h"
#include "core/commands.h"
#include "packages/crypto.h"
#include "packages/package.h"
#include "packages/release.h"
#include "support/files.h"
#include "support/packages.h"

using namespace larkspan;
namespace crypto = packages::crypto;
namespace fs = std::filesystem;

namespace {

struct Keys {
    crypto::KeyPair signing = *crypto::generate_ed25519();
    crypto::KeyPair other = *crypto::generate_ed25519();
};

const Keys& keys()
{
    static const Keys k;
    return k;
}

Json package(std::string_view id, std::string_view version)
{
    Json p = larkspan::testing::package_with("export function run() { return { patch: {} }; }");
    auto& definition = p.as_object().find("definition")->as_object();
    definition.set("id", id);
    definition.set("version", version);
    return p;
}

Json entry(std::string_view id, std::string_view version, std::string sha256, std::string key = "packages/p.json")
{
    return JsonObject {{"id", id}, {"version", version}, {"sha256", std::move(sha256)}, {"key", std::move(key)}};
}

Json manifest(JsonArray entries)
{
    return JsonObject {{"schemaVersion", 1}, {"release", "1.2.0"}, {"packages", std::move(entries)}};
}

Json sign(const Json& m, const std::string& pem = keys().signing.private_pem) { return *packages::sign_release(m, pem); }

std::string message_of(const Result<Json>& r) { return r ? "(accepted)" : r.error().message; }

TEST(VerifyRelease, AcceptsASignedManifest)
{
    const Json m = manifest({entry("official.json", "1.0.1", std::string(64, 'a'))});
    auto const& key = keys().signing.public_key;
    ASSERT_EQ(key.size(), 60u);
    // Armour and whitespace anywhere in the key are tolerated.
    const std::string armoured = "-----BEGIN PUBLIC KEY-----\n" + key.substr(0, 30) + "\n  " + key.substr(30)
        + "\n-----END PUBLIC KEY-----\n";
    for (auto const& given : {key, armoured}) {
        SCOPED_TRACE(given);
        auto verified = packages::verify_release(sign(m), given);
        ASSERT_TRUE(verified) << verified.error().message;
        EXPECT_EQ(verified->stringify(), m.stringify());
    }
}

TEST(VerifyRelease, EnvelopeShapeIsCheckedBeforeTheKey)
{
    const Json good = sign(manifest({}));
    auto with = [&](std::string_view name, Json value) {
        Json e = good;
        e.as_object().set(std::string(name), std::move(value));
        return e;
    };
    Json no_payload = good;
    no_payload.as_object().erase("payload");
    struct Case {
        const char* name;
        Json envelope;
        std::string message;
    } table[] = {
        {"third member", with("version", 1), "Invalid release envelope:\n- version: is not allowed"},
        {"signature of 201 characters", with("signature", std::string(201, 'A')),
            "Invalid release envelope:\n- signature: must be at most 200 characters long"},
        {"payload of 512,001 characters", with("payload", std::string(512'001, 'A')),
            "Invalid release envelope:\n- payload: must be at most 512000 characters long"},
        {"payload not a string", with("payload", 5), "Invalid release envelope:\n- payload: must be a string"},
        {"no payload", no_payload, "Invalid release envelope:\n- payload: is required"},
        {"not an object", Json::array(), "Invalid release envelope:\n- envelope: must be an object"},
    };
    for (auto const& row : table) {
        SCOPED_TRACE(row.name);
        // A key that could never be imported: the shape report must come first.
        EXPECT_EQ(message_of(packages::verify_release(row.envelope, "not a key at all")), row.message);
        EXPECT_EQ(message_of(packages::verify_release(row.envelope, keys().signing.public_key)), row.message);
    }
    // At the limits the envelope passes its shape check and fails later, at the signature.
    EXPECT_EQ(message_of(packages::verify_release(with("signature", std::string(200, 'A')), keys().signing.public_key)),
        "Invalid official release signature");
}

TEST(VerifyRelease, SignatureMustMatchKeyAndPayload)
{
    const Json m = manifest({entry("official.json", "1.0.1", std::string(64, 'a'))});
    Json changed = sign(m);
    Json tampered = manifest({entry("official.json", "1.0.2", std::string(64, 'a'))});
    changed.as_object().set("payload", crypto::base64_encode(tampered.stringify()));
    Json short_signature = sign(m);
    short_signature.as_object().set("signature", crypto::base64_encode("short"));

    struct Case {
        const char* name;
        Json envelope;
        std::string key;
        std::string message;
    } table[] = {
        {"signed with another key", sign(m, keys().other.private_pem), keys().signing.public_key,
            "Invalid official release signature"},
        {"verified with another key", sign(m), keys().other.public_key, "Invalid official release signature"},
        {"payload changed after signing", changed, keys().signing.public_key, "Invalid official release signature"},
        {"signature too short", short_signature, keys().signing.public_key, "Invalid official release signature"},
        {"signature not Base64", JsonObject {{"payload", sign(m).get("payload")->as_string()}, {"signature", "@@@@"}},
            keys().signing.public_key, std::string(crypto::base64_error)},
        {"no key", sign(m), " \n", "No verification key configured"},
        {"key of 59 characters", sign(m), keys().signing.public_key.substr(1),
            "The release verification key must be 60 characters of Base64"},
        {"key not Base64", sign(m), std::string(59, 'A') + "*", std::string(crypto::base64_error)},
        {"key of another type", sign(m), std::string(56, 'A') + "AAA=",
            "The release verification key is not an Ed25519 public key"},
    };
    for (auto const& row : table) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(message_of(packages::verify_release(row.envelope, row.key)), row.message);
    }
}

TEST(VerifyRelease, ManifestShapeIsCheckedAfterTheSignature)
{
    const std::string digest(64, 'a');
    auto entries = [&](size_t count) {
        JsonArray list;
        for (size_t i = 0; i < count; ++i)
            list.push_back(entry("official.t" + std::to_string(i), "1.0.0", digest));
        return list;
    };
    Json extra_member = manifest({});
    extra_member.as_object().set("notes", "x");
    Json entry_member = manifest({entry("official.json", "1.0.0", digest)});
    entry_member.as_object().find("packages")->as_array()[0].as_object().set("size", 1);
    struct Case {
        const char* name;
        Json manifest;
        std::string message; // empty: accepted
    } table[] = {
        {"100 entries", manifest(entries(100)), ""},
        {"101 entries", manifest(entries(101)), "Invalid release manifest:\n- packages: must have at most 100 entries"},
        {"upper-case digest", manifest({entry("official.json", "1.0.0", std::string(63, 'a') + "A")}),
            "Invalid release manifest:\n- packages.0.sha256: must be 64 lower-case hexadecimal digits"},
        {"short digest", manifest({entry("official.json", "1.0.0", std::string(63, 'a'))}),
            "Invalid release manifest:\n- packages.0.sha256: must be 64 lower-case hexadecimal digits"},
        {"custom id", manifest({entry("user.json", "1.0.0", digest)}),
            "Invalid release manifest:\n- packages.0.id: must begin with \"official.\""},
        {"key with a space", manifest({entry("official.json", "1.0.0", digest, "packages/a b")}),
            "Invalid release manifest:\n- packages.0.key: must be letters, digits, \".\", \"_\", \"/\" or \"-\""},
        {"unknown manifest member", extra_member, "Invalid release manifest:\n- notes: is not allowed"},
        {"unknown entry member", entry_member, "Invalid release manifest:\n- packages.0.size: is not allowed"},
        {"bad release version", JsonObject {{"schemaVersion", 2}, {"release", "1.2"}, {"packages", Json::array()}},
            "Invalid release manifest:\n- schemaVersion: must be the number 1\n- release: must be three runs of digits "
            "joined by dots, like 1.0.0"},
    };
    for (auto const& row : table) {
        SCOPED_TRACE(row.name);
        auto verified = packages::verify_release(sign(row.manifest), keys().signing.public_key);
        EXPECT_EQ(verified ? "" : verified.error().message, row.message);
    }
}

TEST(CheckReleasePackage, DownloadIsCheckedAgainstItsEntry)
{
    const std::string text = package("official.json", "1.0.1").stringify("  ");
    const std::string digest = packages::package_digest(text);
    const std::string huge = "[\"" + std::string(1024 * 1024, 'x') + "\"]";
    const std::string not_a_package = R"({"definition":{}})";
    struct Case {
        const char* name;
        Json entry;
        std::string text;
        std::string message; // empty: accepted
    } table[] = {
        {"matching", entry("official.json", "1.0.1", digest), text, ""},
        {"other digest", entry("official.json", "1.0.1", std::string(64, '0')), text, "Tool digest mismatch"},
        {"over 1 MiB, before the digest", entry("official.json", "1.0.1", std::string(64, '0')), huge,
            "Package exceeds 1 MiB"},
        {"other id", entry("official.yaml", "1.0.1", digest), text, "Tool manifest mismatch"},
        {"other version", entry("official.json", "1.0.0", digest), text, "Tool manifest mismatch"},
        {"not JSON", entry("official.json", "1.0.1", packages::package_digest("{")), "{",
            "Unexpected end of JSON input"},
        {"not a package", entry("official.json", "1.0.1", packages::package_digest(not_a_package)), not_a_package,
            "Invalid package:\n- definition.schemaVersion: is required"},
    };
    for (auto const& row : table) {
        SCOPED_TRACE(row.name);
        auto checked = packages::check_release_package(row.entry, row.text);
        if (row.message.empty()) {
            ASSERT_TRUE(checked) << checked.error().message;
            EXPECT_EQ(checked->stringify(), packages::check_package(package("official.json", "1.0.1"))->stringify());
        } else {
            ASSERT_FALSE(checked);
            EXPECT_THAT(checked.error().message, ::testing::StartsWith(row.message));
        }
    }
}

TEST(CheckReleasePackage, DigestIsOfTheUtf8Text)
{
    // Reference digests computed independently (Python's hashlib) of "é" and of U+FFFD.
    EXPECT_EQ(packages::package_digest("\xC3\xA9"), "4a99557e4033c3539de2eb65472017cad5f9557f7a0625a09f1c3f6e2ba69c4c");
    // A lone surrogate is written as U+FFFD, as a browser's encoder writes it.
    EXPECT_EQ(packages::package_digest("\xED\xA0\x80"), "83d544ccc223c057d2bf80d3f2a32982c32c3c0db8e2674820da5064783fb097");
}

TEST(CompareVersions, NumericPartByPart)
{
    struct Case {
        const char* a;
        const char* b;
        int order;
    } table[] = {
        {"1.10.0", "1.9.9", 1}, {"01.0.0", "1.0.0", 0}, {"1.0.0", "1.0.1", -1}, {"2.0.0", "10.0.0", -1},
        {"0.0.0", "000.0.00", 0}, {"1.2.3", "1.2.3", 0}, {"1.0.10", "1.0.9", 1},
        {"99999999999999999999.0.0", "99999999999999999998.0.0", 1},
    };
    for (auto const& row : table) {
        SCOPED_TRACE(std::string(row.a) + " vs " + row.b);
        int order = packages::compare_versions(row.a, row.b);
        EXPECT_EQ((order > 0) - (order < 0), row.order);
        int reverse = packages::compare_versions(row.b, row.a);
        EXPECT_EQ((reverse > 0) - (reverse < 0), -row.order);
    }
}

// ---- the publishing commands and the core commands, through the real program ----

using Outcome = larkspan::testing::ProgramOutcome;
using larkspan::testing::read_file;
using larkspan::testing::write_file;

class ReleaseCommands : public ::testing::Test {
protected:
    const fs::path program = fs::path(LARKSPAN_BINARY_DIR) / "larkspan";
    fs::path dir;
    runtime::Runner runner {runtime::Runner::Options {.keep_spare = false}};
    core::Commands commands {core::Config {}, runner};

    void SetUp() override
    {
        ASSERT_TRUE(fs::exists(program)) << "build the larkspan program first";
        dir = fs::temp_directory_path() / ("larkspan-release-" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    Outcome run(const std::string& arguments)
    {
        return larkspan::testing::run_in_shell("cd '" + dir.string() + "' && '" + program.string() + "' " + arguments, dir);
    }
};

TEST_F(ReleaseCommands, KeygenPublishVerifyRoundTrip)
{
    auto keygen = run("release keygen keys");
    ASSERT_EQ(keygen.status, 0) << keygen.err;
    ASSERT_EQ(keygen.out.size(), 61u) << keygen.out;
    const std::string public_key = keygen.out.substr(0, 60);
    const std::string pem = read_file(dir / "keys/release-key.pem");
    EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----"));
    EXPECT_EQ(keygen.out.find("PRIVATE"), std::string::npos);
    EXPECT_EQ(keygen.err.find(pem), std::string::npos);
    struct stat info {};
    ASSERT_EQ(::stat((dir / "keys/release-key.pem").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(*crypto::ed25519_public_key(pem), public_key);

    // A second keygen never replaces the key.
    auto again = run("release keygen keys");
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "keys/release-key.pem already exists; a key is never overwritten\n");
    EXPECT_EQ(read_file(dir / "keys/release-key.pem"), pem);

    // The export of an official tool, given a new version, and a second official package.
    auto exported = run("export official.json");
    ASSERT_EQ(exported.status, 0) << exported.err;
    EXPECT_EQ(exported.out, catalog::find_official("official.json")->stringify("  "));
    std::string json_tool = exported.out;
    json_tool.replace(json_tool.find("\"1.0.0\""), 7, "\"1.0.1\"");
    write_file(dir / "json.larkspan.json", json_tool);
    write_file(dir / "extra.larkspan.json", package("official.extra", "2.0.0").stringify("  ") + "\n");

    auto published = run("release publish --key keys/release-key.pem --version 1.3.0 --out releases "
                         "json.larkspan.json extra.larkspan.json");
    ASSERT_EQ(published.status, 0) << published.err;

    // What a client does: verify the index, then fetch and check every package named by the manifest.
    auto envelope = Json::parse(read_file(dir / "releases/index.json"));
    ASSERT_TRUE(envelope) << envelope.error().message;
    EXPECT_EQ(envelope->as_object().size(), 2u);
    auto manifest = commands.call("verify_release", JsonObject {{"envelope", *envelope}, {"key", public_key}});
    ASSERT_TRUE(manifest) << manifest.error().message;
    EXPECT_EQ(manifest->get("release")->as_string(), "1.3.0");
    auto const& entries = manifest->get("packages")->as_array();
    ASSERT_EQ(entries.size(), 2u);
    const char* ids[] = {"official.json", "official.extra"};
    const char* versions[] = {"1.0.1", "2.0.0"};
    const char* sources[] = {"json.larkspan.json", "extra.larkspan.json"};
    for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(ids[i]);
        EXPECT_EQ(entries[i].get("id")->as_string(), ids[i]);
        auto const& key = entries[i].get("key")->as_string();
        EXPECT_TRUE(key.starts_with("packages/")) << key;
        std::string text = read_file(dir / "releases" / key);
        EXPECT_EQ(text, read_file(dir / sources[i])); // written unchanged
        auto checked = commands.call("check_release_package", JsonObject {{"entry", entries[i]}, {"text", text}});
        ASSERT_TRUE(checked) << checked.error().message;
        EXPECT_EQ(checked->get("definition")->get("version")->as_string(), versions[i]);
    }
    // Republishing the same version with other bytes leaves every file the index in force names unchanged
    // until the new index replaces it: the new bytes go to a file of their own.
    std::string old_key = entries[0].get("key")->as_string();
    std::string old_bytes = read_file(dir / "releases" / old_key);
    std::string changed = json_tool;
    changed.replace(changed.find("\"official.json\""), 15, "\"official.json\" ");
    write_file(dir / "json.larkspan.json", changed);
    auto republish = run("release publish --key keys/release-key.pem --version 1.3.1 --out releases "
                         "json.larkspan.json extra.larkspan.json");
    ASSERT_EQ(republish.status, 0) << republish.err;
    EXPECT_EQ(read_file(dir / "releases" / old_key), old_bytes);
    auto republished = Json::parse(read_file(dir / "releases/index.json"));
    ASSERT_TRUE(republished) << republished.error().message;
    auto next = commands.call("verify_release", JsonObject {{"envelope", *republished}, {"key", public_key}});
    ASSERT_TRUE(next) << next.error().message;
    auto const& next_entry = next->get("packages")->as_array()[0];
    EXPECT_NE(next_entry.get("key")->as_string(), old_key);
    EXPECT_EQ(read_file(dir / "releases" / next_entry.get("key")->as_string()), changed);

    // The signature binds the index to this key only.
    auto other = commands.call("verify_release", JsonObject {{"envelope", *envelope}, {"key", keys().other.public_key}});
    EXPECT_EQ(message_of(other), "Invalid official release signature");
    auto order = commands.call("compare_versions", JsonObject {{"a", manifest->get("release")->as_string()}, {"b", "1.10.0"}});
    ASSERT_TRUE(order) << order.error().message;
    EXPECT_LT(order->as_number(), 0);
}

TEST_F(ReleaseCommands, PublishRefusesAndWritesNothing)
{
    ASSERT_EQ(run("release keygen keys").status, 0);
    write_file(dir / "user.larkspan.json", package("user.tool", "1.0.0").stringify());
    write_file(dir / "one.larkspan.json", package("official.one", "1.0.0").stringify());
    write_file(dir / "bad.larkspan.json", "{\"definition\":");
    fs::create_directories(dir / "served");
    write_file(dir / "served/key.pem", read_file(dir / "keys/release-key.pem"));
    struct Case {
        const char* name;
        std::string arguments;
        std::string message;
    } table[] = {
        {"custom tool", "--version 1.0.0 --out releases user.larkspan.json",
            "user.larkspan.json: a release holds official tools only, not user.tool"},
        {"same id twice", "--version 1.0.0 --out releases one.larkspan.json one.larkspan.json",
            "one.larkspan.json: a second package with the id official.one"},
        {"not JSON", "--version 1.0.0 --out releases one.larkspan.json bad.larkspan.json",
            "bad.larkspan.json: Unexpected end of JSON input"},
        {"bad version", "--version 1.0 --out releases one.larkspan.json", "--version takes a version like 1.0.0"},
    };
    for (auto const& row : table) {
        SCOPED_TRACE(row.name);
        auto outcome = run("release publish --key keys/release-key.pem " + row.arguments);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.err, row.message + "\n");
        EXPECT_FALSE(fs::exists(dir / "releases"));
    }
    // A key inside the served folder would be served to anyone.
    auto exposed = run("release publish --key served/key.pem --version 1.0.0 --out served one.larkspan.json");
    EXPECT_EQ(exposed.status, 1);
    EXPECT_EQ(exposed.err, "The signing key must not be inside the release folder served\n");
    EXPECT_FALSE(fs::exists(dir / "served/index.json"));
    EXPECT_EQ(run("release publish --version 1.0.0 --out releases one.larkspan.json").status, 2);
}

TEST_F(ReleaseCommands, ImportAndExportFromTheCommandLine)
{
    write_file(dir / "tool.larkspan.json", package("user.csv-tools", "1.0.0").stringify("  "));
    auto first = run("import tool.larkspan.json");
    ASSERT_EQ(first.status, 0) << first.err;
    auto reply = Json::parse(first.out);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->get("id")->as_string(), "user.csv-tools");
    write_file(dir / "document.json", reply->get("document")->stringify());

    // Into an existing document: the same id replaces its entry.
    auto second = run("import tool.larkspan.json --document @document.json");
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(Json::parse(second.out)->get("document")->get("tools")->as_array().size(), 1u);

    write_file(dir / "colour.larkspan.json", R"({"definition":{"colour":"red"},"script":""})");
    struct Case {
        const char* arguments;
        std::string message;
    } table[] = {
        {"import colour.larkspan.json", "- definition.colour: is not allowed\n"},
        {"export official.nothing", "Unknown tool: official.nothing\n"},
    };
    for (auto const& row : table) {
        SCOPED_TRACE(row.arguments);
        auto outcome = run(row.arguments);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.out, "");
        EXPECT_THAT(outcome.err, ::testing::HasSubstr(row.message));
    }
}

}
