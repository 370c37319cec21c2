/*
 * Handles signed official releases: an envelope of two Base64 strings, payload and signature,
 * carries a JSON manifest listing official packages with version, SHA-256 and key. verify_release
 * checks the envelope's shape, decodes the verification key, verifies the signature over the raw
 * payload bytes, and only then parses and checks the manifest. Each downloaded package text is
 * then checked against its entry by check_release_package. Report gathers every violation of one
 * record before failing, so one message lists them all. sign_release builds the envelope that
 * verify_release takes.
 */
#include "packages/release.h"

#include <vector>

#include "common/text.h"
#include "packages/crypto.h"
#include "packages/package.h"

namespace larkspan::packages {

namespace {

// An Ed25519 SubjectPublicKeyInfo is 44 DER bytes, which Base64 writes as 60 characters.
constexpr size_t public_key_chars = 60;

// Collects shape violations of one record, each with its path, into one report like the package check's.
class Report {
public:
    explicit Report(std::string title) : title_(std::move(title)) { }

    // Each line reads "path: rule", for example "packages.0.sha256: must be 64 lower-case
    // hexadecimal digits".
    void add(std::string path, std::string_view rule) { lines_.push_back(std::move(path) + ": " + std::string(rule)); }

    // Every member of `object` must be in `allowed`; each missing one is reported as required.
    void members(const JsonObject& object, std::initializer_list<std::string_view> allowed, const std::string& prefix)
    {
        // Missing members are reported first, then unknown ones in the object's own order.
        for (auto name : allowed)
            if (!object.contains(name)) add(prefix + std::string(name), "is required");
        for (auto const& [key, value] : object) {
            bool known = false;
            for (auto name : allowed)
                known = known || name == key;
            if (!known) add(prefix + key, "is not allowed");
        }
    }

    // A string member no longer than `max_units` UTF-16 units that `accepts` takes; absent members are
    // reported by members().
    void string(const JsonObject& object, std::string_view name, const std::string& prefix, size_t max_units,
        bool (*accepts)(std::string_view) = nullptr, std::string_view rule = {})
    {
        auto const* value = object.find(name);
        if (!value) return;
        std::string path = prefix + std::string(name);
        if (!value->is_string()) return add(path, "must be a string");
        // SIZE_MAX means no length limit; lengths count UTF-16 units, so a character outside the
        // Basic Multilingual Plane counts as two.
        if (max_units != SIZE_MAX && text::utf16_length(value->as_string()) > max_units)
            return add(path, "must be at most " + std::to_string(max_units) + " characters long");
        if (accepts && !accepts(value->as_string())) add(path, rule);
    }

    Result<void> result() const
    {
        // An empty report is success; otherwise the title is followed by one "\n- " line per
        // violation.
        if (lines_.empty()) return {};
        std::string report = title_;
        for (auto const& line : lines_)
            report += "\n- " + line;
        return fail(std::move(report));
    }

private:
    std::string title_;
    std::vector<std::string> lines_;
};

bool is_official(std::string_view id) { return id.starts_with("official."); }

bool is_digest(std::string_view digest)
{
    // Exactly 64 characters of lower-case hex; upper-case digits are refused.
    if (digest.size() != 64) return false;
    for (char c : digest)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool is_release_key(std::string_view key)
{
    if (key.empty()) return false;
    for (char c : key)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_'
                || c == '/' || c == '-'))
            return false;
    return true;
}

Result<void> check_envelope(const Json& envelope)
{
    Report report("Invalid release envelope:");
    // Nothing else can be checked on a non-object, so the report ends here.
    if (!envelope.is_object()) {
        report.add("envelope", "must be an object");
        return report.result();
    }
    auto const& object = envelope.as_object();
    report.members(object, {"payload", "signature"}, "");
    // After this check passes, payload and signature are both present strings, which
    // verify_release relies on when it reads them.
    report.string(object, "payload", "", max_payload_chars);
    report.string(object, "signature", "", max_signature_chars);
    return report.result();
}

Result<void> check_manifest(const Json& manifest)
{
    Report report("Invalid release manifest:");
    if (!manifest.is_object()) {
        report.add("manifest", "must be an object");
        return report.result();
    }
    auto const& object = manifest.as_object();
    report.members(object, {"schemaVersion", "release", "packages"}, "");
    if (auto const* schema = object.find("schemaVersion"); schema && !(schema->is_number() && schema->as_number() == 1))
        report.add("schemaVersion", "must be the number 1");
    report.string(object, "release", "", SIZE_MAX, is_version, "must be three runs of digits joined by dots, like 1.0.0");
    if (auto const* entries = object.find("packages")) {
        if (!entries->is_array()) report.add("packages", "must be an array");
        else {
            auto const& list = entries->as_array();
            // Entries are still checked one by one after the count is reported, so all violations
            // appear together.
            if (list.size() > max_release_packages)
                report.add("packages", "must have at most " + std::to_string(max_release_packages) + " entries");
            for (size_t i = 0; i < list.size(); ++i) {
                std::string prefix = "packages." + std::to_string(i) + ".";
                if (!list[i].is_object()) {
                    // The path drops the trailing dot, giving for example "packages.3".
                    report.add(prefix.substr(0, prefix.size() - 1), "must be an object");
                    continue;
                }
                auto const& entry = list[i].as_object();
                report.members(entry, {"id", "version", "sha256", "key"}, prefix);
                report.string(entry, "id", prefix, SIZE_MAX, is_official, "must begin with \"official.\"");
                // Only a string is required here; check_release_package later compares it with the
                // checked package's version.
                report.string(entry, "version", prefix, SIZE_MAX);
                report.string(entry, "sha256", prefix, SIZE_MAX, is_digest, "must be 64 lower-case hexadecimal digits");
                report.string(entry, "key", prefix, SIZE_MAX, is_release_key,
                    "must be letters, digits, \".\", \"_\", \"/\" or \"-\"");
            }
        }
    }
    return report.result();
}

// The digit run without leading zeros, so runs compare as numbers of any length.
std::string_view significant(std::string_view digits)
{
    // An all-zero run becomes empty, so "0" and "000" compare equal.
    size_t first = digits.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view() : digits.substr(first);
}

}

int compare_versions(std::string_view a, std::string_view b)
{
    for (int part = 0; part < 3; ++part) {
        // Shorter significant runs are smaller, and equal lengths compare digit by digit: for
        // "1.10.0" against "1.9.9" the second runs "10" and "9" differ in length, giving 1. When
        // no dot is left the remainder becomes empty, so a missing part compares as zero.
        size_t a_end = a.find('.'), b_end = b.find('.');
        auto x = significant(a.substr(0, a_end));
        auto y = significant(b.substr(0, b_end));
        if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
        if (int order = x.compare(y)) return order < 0 ? -1 : 1;
        a = a_end == std::string_view::npos ? std::string_view() : a.substr(a_end + 1);
        b = b_end == std::string_view::npos ? std::string_view() : b.substr(b_end + 1);
    }
    return 0;
}

Result<std::string> decode_release_key(std::string_view key)
{
    std::string base64;
    for (size_t pos = 0; pos < key.size();) {
        // PEM armour: a label between two runs of five hyphens.
        if (key.substr(pos).starts_with("-----")) {
            size_t close = key.find("-----", pos + 5);
            if (close == std::string_view::npos) return fail(std::string(crypto::base64_error));
            pos = close + 5;
            continue;
        }
        char c = key[pos++];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f') base64 += c;
    }
    // Reached when the key holds only armour and whitespace.
    if (base64.empty()) return fail("No verification key configured");
    if (base64.size() != public_key_chars)
        return fail("The release verification key must be 60 characters of Base64");
    return crypto::base64_decode(base64);
}

Result<Json> verify_release(const Json& envelope, std::string_view key)
{
    // A key of only whitespace fails before the envelope is looked at.
    if (key.find_first_not_of(" \t\r\n\f") == std::string_view::npos) return fail("No verification key configured");
    TRY(check_envelope(envelope));
    auto public_key = TRY(decode_release_key(key));
    auto payload = TRY(crypto::base64_decode(envelope.get("payload")->as_string()));
    auto signature = TRY(crypto::base64_decode(envelope.get("signature")->as_string()));
    // A key that cannot be used fails through ed25519_verify itself; a signature that does not
    // match becomes a failure here.
    if (TRY(crypto::ed25519_verify(public_key, payload, signature)) != crypto::Signature::Valid)
        return fail("Invalid official release signature");
    // The signature covers bytes, so they are decoded to text, lossily, only after verification
    // succeeds.
    auto manifest = TRY(Json::parse(text::decode_utf8_lossy(payload)));
    TRY(check_manifest(manifest));
    return manifest;
}

std::string package_digest(std::string_view text) { return crypto::sha256_hex(text::encode_utf8(text)); }

Result<Json> check_release_package(const Json& entry, std::string_view text)
{
    auto member = [&](std::string_view name) -> std::string_view {
        auto const* value = entry.get(name);
        return value && value->is_string() ? std::string_view(value->as_string()) : std::string_view();
    };
    // The size limit is checked before hashing and parsing.
    if (text::utf16_length(text) > max_package_units) return fail("Package exceeds 1 MiB");
    // A missing or non-string sha256 compares against an empty view and fails as a mismatch.
    if (package_digest(text) != member("sha256")) return fail("Tool digest mismatch");
    auto candidate = TRY(Json::parse(text));
    auto package = TRY(check_package(candidate));
    auto const* definition = package.get("definition");
    // Id and version are compared only after the full package check, so a malformed package
    // reports its shape problems first.
    if (definition->get("id")->as_string() != member("id") || definition->get("version")->as_string() != member("version"))
        return fail("Tool manifest mismatch");
    return package;
}

Result<Json> sign_release(const Json& manifest, std::string_view private_pem)
{
    // The signature covers exactly these bytes, and verify_release checks it against them before
    // parsing anything.
    std::string payload = manifest.stringify();
    auto signature = TRY(crypto::ed25519_sign(private_pem, payload));
    return Json(JsonObject {{"payload", crypto::base64_encode(payload)}, {"signature", crypto::base64_encode(signature)}});
}

}
