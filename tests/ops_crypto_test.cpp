#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <set>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "ops/crypto/digests.h"
#include "ops/support/encoding.h"
#include "ops/operation.h"

using namespace larkspan;

namespace {

Json args(std::initializer_list<JsonMember> members) { return Json(JsonObject(members)); }

Json run_ok(std::string_view name, const Json& value)
{
    auto result = ops::call(name, value);
    EXPECT_TRUE(result.has_value()) << name << ": " << (result ? "" : result.error().message);
    return result ? *result : Json();
}

std::string run_error(std::string_view name, const Json& value)
{
    auto result = ops::call(name, value);
    EXPECT_FALSE(result.has_value()) << name << " unexpectedly gave " << (result ? result->stringify() : "");
    return result ? std::string() : result.error().message;
}

std::string str(const Json& value, std::string_view key)
{
    auto const* member = value.get(key);
    return member && member->is_string() ? member->as_string() : std::string("<missing>");
}

}

// Published vectors for the digests written here (RFC 1319, RFC 1320, the Keccak team's reference).
TEST(Digests, PublishedVectors)
{
    struct Case {
        std::string input, md2, md4;
    };
    std::string digits80;
    for (int i = 0; i < 8; ++i)
        digits80 += "1234567890";
    const Case cases[] = {
        {"", "8350e5a3e24c153df2275c9f80692773", "31d6cfe0d16ae931b73c59d7e0c089c0"},
        {"a", "32ec01ec4a6dac72c0ab96fb34c0b5d1", "bde52cb31de33e46245e05fbdbd6fb24"},
        {"message digest", "ab4f496bfb2a530b219ff33031fe06b0", "d9130a8164549fe818874806e1c7014b"},
        {"abcdefghijklmnopqrstuvwxyz", "4e8ddff3650292ab5a4108c3aa47940b", "d79e1c308aa5bbcdeea8ed63df412da9"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "da33def2a42df13975352846c30338cd",
         "043f8582f241db351ce627e153e7f0e4"},
        {digits80, "d5976f79d83d3a0dc9806c3c66f3efd8", "e33b4ddc9c38f2199c3e7b164fcc0536"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(ops::encoding::hex(ops::digest::md2(c.input)), c.md2);
        EXPECT_EQ(ops::encoding::hex(ops::digest::md4(c.input)), c.md4);
    }
    EXPECT_EQ(ops::encoding::hex(ops::digest::keccak256("")),
        "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
    // 200 bytes cross the 136-byte rate boundary, exercising a full block plus padding.
    EXPECT_EQ(ops::encoding::hex(ops::digest::keccak256(std::string(200, '\xA3'))),
        "3a57666b048777f2c953dc4456f45a2588e1cb6f2da760122d530ac2ce607d4a");
}

TEST(Hash, AbcVectorsInOrder)
{
    Json result = run_ok("hash", args({{"text", "abc"}, {"lowercase", true}}));
    EXPECT_EQ(result.stringify(),
        R"({"MD2":"da853b0d3f88d99b30283a69e6ded6bb","MD4":"a448017aaf21d8525fc10ae87aa6729d",)"
        R"("MD5":"900150983cd24fb0d6963f7d28e17f72","SHA1":"a9993e364706816aba3e25717850c26c9cd0d89d",)"
        R"("SHA224":"23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7",)"
        R"("SHA256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",)"
        R"("SHA384":"cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7",)"
        R"("SHA512":"ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",)"
        R"("Keccak-256":"4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45"})");
}

TEST(Hash, InputForms)
{
    Json abc = run_ok("hash", args({{"text", "abc"}}));
    struct Case {
        const char* name;
        Json value;
    };
    const Case same_as_abc[] = {
        {"base64", args({{"base64", "YWJj"}, {"text", "ignored"}})},
        {"base64 with whitespace and padding", args({{"base64", " YW\nJj "}})},
        {"text given as an array", args({{"text", Json(JsonArray {"abc"})}})},
    };
    for (auto const& c : same_as_abc) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run_ok("hash", c.value), abc);
    }
    EXPECT_EQ(str(abc, "SHA256"), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");

    Json empty = run_ok("hash", args({}));
    EXPECT_EQ(str(empty, "MD5"), "D41D8CD98F00B204E9800998ECF8427E");
    EXPECT_EQ(str(empty, "SHA1"), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
    EXPECT_EQ(str(empty, "Keccak-256"), "C5D2460186F7233C927E7DB2DCC703C0E500B653CA82273B7BFAD8045D85A470");
    // An empty `base64` is false, so the text is hashed.
    EXPECT_EQ(run_ok("hash", args({{"base64", ""}, {"text", "abc"}})), abc);
    // URL-safe digits decode like their standard twins: "-_" is the bytes FB FF.
    EXPECT_EQ(run_ok("hash", args({{"base64", "-_8"}})), run_ok("hash", args({{"base64", "+/8="}})));
    // A lone surrogate is hashed as U+FFFD, as TextEncoder writes it.
    EXPECT_EQ(run_ok("hash", args({{"text", "\xED\xA0\x80"}})), run_ok("hash", args({{"text", "\xEF\xBF\xBD"}})));
}

TEST(Hash, BadBase64Fails)
{
    for (const char* input : {"YWJjZ", "Y!Jj", "YW=j", "YWJjZ==="}) {
        SCOPED_TRACE(input);
        EXPECT_EQ(run_error("hash", args({{"base64", input}})), "The string to be decoded is not correctly encoded.");
    }
}

namespace {

std::string fixture(std::string_view name)
{
    std::string path = std::string(LARKSPAN_SOURCE_DIR) + "/tests/testdata/crypto/" + std::string(name);
    FILE* file = std::fopen(path.c_str(), "rb");
    EXPECT_NE(file, nullptr) << path;
    std::string out;
    if (!file) return out;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        out.append(buffer, n);
    std::fclose(file);
    return out;
}

std::string b64url(std::string_view text) { return ops::encoding::base64url_encode(text); }

std::string sign(std::string_view algorithm, std::string_view secret, std::string_view payload = R"({"sub":"1"})",
    std::string_view header = "{}")
{
    Json result = run_ok("jwt.sign", args({{"algorithm", algorithm}, {"secret", secret}, {"payload", payload}, {"header", header}}));
    return result.is_string() ? result.as_string() : std::string();
}

std::string verify(std::string_view token, std::string_view algorithm, std::string_view secret)
{
    Json result = run_ok("jwt.verify", args({{"text", token}, {"algorithm", algorithm}, {"secret", secret}}));
    return result.is_string() ? result.as_string() : std::string("<not a string>");
}

// Private and public test keys for each asymmetric algorithm.
struct KeyPair {
    const char* algorithm;
    const char* key;
};
constexpr KeyPair key_pairs[] = {
    {"RS256", "rsa2048"}, {"RS384", "rsa2048"}, {"RS512", "rsa2048"}, {"PS256", "rsa2048"}, {"PS384", "rsa2048"},
    {"PS512", "rsa2048"}, {"ES256", "p256"}, {"ES384", "p384"}, {"ES512", "p521"}, {"EdDSA", "ed25519"},
    {"Ed25519", "ed25519"},
};

}

TEST(JwtDecode, Failures)
{
    std::string header = b64url(R"({"alg":"HS256"})");
    struct Case {
        std::string text, message;
    };
    const Case cases[] = {
        {"a.b", "Invalid Token or Protected Header formatting"},
        {"abc", "Invalid Token or Protected Header formatting"},
        {"a.b.c.d", "Invalid Token or Protected Header formatting"},
        {"a..b", "JWTs must contain a payload"},
        {header + "..sig", "JWTs must contain a payload"},
        {b64url("[1]") + ".e30.sig", "Invalid Token or Protected Header formatting"},
        {"!!!.e30.sig", "Invalid Token or Protected Header formatting"},
        {header + ".a.b.c.d", "Only JWTs using Compact JWS serialization can be decoded"},
        {header + ".e!30.sig", "Failed to base64url decode the payload"},
        {header + "." + b64url("{nope") + ".sig", "Failed to parse the decoded payload as JSON"},
        {header + "." + b64url("[1,2]") + ".sig", "Invalid JWT Claims Set"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(run_error("jwt.decode", args({{"text", c.text}})), c.message);
    }
}

TEST(JwtDecode, KeepsMemberOrderAndIgnoresSignature)
{
    std::string token = b64url(R"({"typ":"JWT","alg":"none","kid":"k"})") + "." + b64url(R"({"z":1,"a":[true]})") + ".";
    Json result = run_ok("jwt.decode", args({{"text", token}}));
    EXPECT_EQ(result.stringify(), R"({"header":{"typ":"JWT","alg":"none","kid":"k"},"payload":{"z":1,"a":[true]}})");
}

TEST(JwtSign, HeaderAndDeterminism)
{
    std::string token = sign("HS256", "secret", R"({"sub":"1234567890","name":"John Doe","iat":1516239022})");
    EXPECT_EQ(token.substr(0, token.rfind('.')),
        "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIiwiaWF0IjoxNTE2MjM5MDIyfQ");
    EXPECT_EQ(sign("HS256", "secret", R"({"sub":"1234567890","name":"John Doe","iat":1516239022})"), token);

    // `alg` keeps its place when present and is added last otherwise; other members keep their order.
    std::string replaced = sign("HS384", "k", "{}", R"({"typ":"JWT","alg":"none","kid":"7"})");
    EXPECT_EQ(replaced.substr(0, replaced.find('.')), b64url(R"({"typ":"JWT","alg":"HS384","kid":"7"})"));
    std::string added = sign("HS512", "k", "{}", R"({"kid":"7","typ":"JWT"})");
    EXPECT_EQ(added.substr(0, added.find('.')), b64url(R"({"kid":"7","typ":"JWT","alg":"HS512"})"));
    // No claims are added, and the default algorithm is HS256.
    Json defaulted = run_ok("jwt.sign", args({{"secret", "k"}, {"payload", "{}"}, {"header", "{}"}}));
    EXPECT_EQ(defaulted.as_string().substr(0, defaulted.as_string().rfind('.')), b64url(R"({"alg":"HS256"})") + "." + b64url("{}"));
}

TEST(JwtSign, KnownHmacSignature)
{
    // HMAC-SHA256 of "eyJhbGciOiJIUzI1NiJ9.e30" with key "k", computed independently with `openssl dgst -hmac`.
    std::string token = sign("HS256", "k", "{}");
    EXPECT_EQ(token, "eyJhbGciOiJIUzI1NiJ9.e30.CYG8qKSuUG1cj5ZM7YUE3kRjuUjOfiv14zgdYx-7pLo");
}

TEST(JwtSign, Failures)
{
    std::string rsa = fixture("test-rsa2048.key.pem");
    struct Case {
        const char* name;
        Json value;
        std::string message;
    };
    const Case cases[] = {
        {"empty HMAC secret", args({{"algorithm", "HS256"}, {"secret", ""}, {"payload", "{}"}, {"header", "{}"}}),
         "An HMAC secret must not be empty"},
        {"payload not an object", args({{"secret", "k"}, {"payload", "[1]"}, {"header", "{}"}}), "JWT Claims Set MUST be an object"},
        {"header not JSON", args({{"secret", "k"}, {"payload", "{}"}, {"header", "{"}}), ""},
        {"not PEM", args({{"algorithm", "RS256"}, {"secret", "hello"}, {"payload", "{}"}, {"header", "{}"}}),
         "\"pkcs8\" must be PKCS#8 formatted string"},
        {"leading whitespace", args({{"algorithm", "ES256"}, {"secret", " " + rsa}, {"payload", "{}"}, {"header", "{}"}}),
         "\"pkcs8\" must be PKCS#8 formatted string"},
        {"public key given", args({{"algorithm", "RS256"}, {"secret", fixture("test-rsa2048.pub.pem")}, {"payload", "{}"}, {"header", "{}"}}),
         "\"pkcs8\" must be PKCS#8 formatted string"},
        {"small RSA key", args({{"algorithm", "RS256"}, {"secret", fixture("test-rsa1024.key.pem")}, {"payload", "{}"}, {"header", "{}"}}),
         "RS256 requires key modulusLength to be 2048 bits or larger"},
        {"curve mismatch", args({{"algorithm", "ES256"}, {"secret", fixture("test-p384.key.pem")}, {"payload", "{}"}, {"header", "{}"}}),
         "The key does not match the algorithm ES256"},
        {"key type mismatch", args({{"algorithm", "EdDSA"}, {"secret", rsa}, {"payload", "{}"}, {"header", "{}"}}),
         "The key does not match the algorithm EdDSA"},
        {"damaged key", args({{"algorithm", "RS256"}, {"secret", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----"}, {"payload", "{}"}, {"header", "{}"}}),
         "The PKCS#8 private key could not be imported"},
        {"unknown algorithm", args({{"algorithm", "XS256"}, {"secret", rsa}, {"payload", "{}"}, {"header", "{}"}}),
         "alg XS256 is not supported"},
        {"unknown HMAC-like algorithm", args({{"algorithm", "HS1"}, {"secret", "k"}, {"payload", "{}"}, {"header", "{}"}}),
         "alg HS1 is not supported"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string message = run_error("jwt.sign", c.value);
        if (!c.message.empty()) {
            EXPECT_EQ(message, c.message);
        }
        // No message ever carries key material.
        EXPECT_EQ(message.find("MII"), std::string::npos);
    }
}

TEST(JwtVerify, Outcomes)
{
    std::string hs256 = sign("HS256", "secret");
    auto now = std::time(nullptr);
    std::string expired = sign("HS256", "secret", R"({"exp":)" + std::to_string(now - 10) + "}");
    std::string expires_now = sign("HS256", "secret", R"({"exp":)" + std::to_string(now) + "}");
    std::string later = sign("HS256", "secret", R"({"nbf":)" + std::to_string(now + 3600) + "}");
    std::string fresh = sign("HS256", "secret", R"({"nbf":)" + std::to_string(now - 5) + R"(,"exp":)" + std::to_string(now + 3600) + "}");
    std::string bad_exp = sign("HS256", "secret", R"({"exp":"tomorrow"})");
    std::string header_only = hs256.substr(0, hs256.find('.'));
    std::string no_alg = b64url(R"({"typ":"JWT"})") + "." + b64url("{}") + ".x";
    std::string crit = sign("HS256", "secret", "{}", R"({"crit":["exp"],"exp":1})");
    struct Case {
        const char* name;
        std::string token, algorithm, secret, outcome;
    };
    const Case cases[] = {
        {"valid", hs256, "HS256", "secret", "Valid"},
        {"valid time window", fresh, "HS256", "secret", "Valid"},
        {"other algorithm", hs256, "HS384", "secret", "Invalid: \"alg\" (Algorithm) Header Parameter value not allowed"},
        {"wrong secret", hs256, "HS256", "Secret", "Invalid: signature verification failed"},
        {"expired", expired, "HS256", "secret", "Invalid: \"exp\" claim timestamp check failed"},
        {"expires this second", expires_now, "HS256", "secret", "Invalid: \"exp\" claim timestamp check failed"},
        {"not yet valid", later, "HS256", "secret", "Invalid: \"nbf\" claim timestamp check failed"},
        {"exp not a number", bad_exp, "HS256", "secret", "Invalid: \"exp\" claim must be a number"},
        {"two parts", header_only + ".e30", "HS256", "secret", "Invalid: Invalid Compact JWS"},
        {"bad header", "e30x." + b64url("{}") + ".x", "HS256", "secret", "Invalid: JWS Protected Header is invalid"},
        {"no alg", no_alg, "HS256", "secret", "Invalid: JWS \"alg\" (Algorithm) Header Parameter missing or invalid"},
        {"unknown crit", crit, "HS256", "secret", "Invalid: Extension Header Parameter \"exp\" is not recognized"},
        {"bad signature encoding", hs256 + "!", "HS256", "secret", "Invalid: Failed to base64url decode the signature"},
        {"tampered payload", header_only + "." + b64url(R"({"sub":"2"})") + hs256.substr(hs256.rfind('.')), "HS256", "secret",
         "Invalid: signature verification failed"},
        {"unknown HMAC-like algorithm", hs256, "HS1", "secret", "Invalid: \"alg\" (Algorithm) Header Parameter value not allowed"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(verify(c.token, c.algorithm, c.secret), c.outcome);
    }
}

TEST(JwtVerify, KeyImportFailsTheOperation)
{
    std::string token = sign("RS256", fixture("test-rsa2048.key.pem"));
    struct Case {
        const char* name;
        std::string algorithm, secret, message;
    };
    const Case cases[] = {
        {"not PEM", "RS256", "secret", "\"spki\" must be SPKI formatted string"},
        {"private key given", "RS256", fixture("test-rsa2048.key.pem"), "\"spki\" must be SPKI formatted string"},
        {"small RSA key", "RS256", fixture("test-rsa1024.pub.pem"), "RS256 requires key modulusLength to be 2048 bits or larger"},
        {"wrong curve", "ES512", fixture("test-p256.pub.pem"), "The key does not match the algorithm ES512"},
        {"empty HMAC secret", "HS256", "", "An HMAC secret must not be empty"},
        {"unknown algorithm", "RS999", fixture("test-rsa2048.pub.pem"), "alg RS999 is not supported"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run_error("jwt.verify", args({{"text", token}, {"algorithm", c.algorithm}, {"secret", c.secret}})), c.message);
    }
}

TEST(JwtVerify, EveryAsymmetricAlgorithmRoundTrips)
{
    for (auto const& pair : key_pairs) {
        SCOPED_TRACE(pair.algorithm);
        std::string private_key = fixture("test-" + std::string(pair.key) + ".key.pem");
        std::string public_key = fixture("test-" + std::string(pair.key) + ".pub.pem");
        std::string token = sign(pair.algorithm, private_key);
        EXPECT_EQ(verify(token, pair.algorithm, public_key), "Valid");
        // A flipped bit in the signature is caught.
        std::string damaged = token;
        char& last = damaged[damaged.size() - 2];
        last = last == 'A' ? 'B' : 'A';
        EXPECT_EQ(verify(damaged, pair.algorithm, public_key), "Invalid: signature verification failed");
    }
    // ECDSA signatures are the fixed-length r || s form: 64, 96 and 132 bytes.
    for (auto [algorithm, key, size] : {std::tuple {"ES256", "p256", 64}, {"ES384", "p384", 96}, {"ES512", "p521", 132}}) {
        std::string token = sign(algorithm, fixture("test-" + std::string(key) + ".key.pem"));
        auto signature = ops::encoding::base64_decode(token.substr(token.rfind('.') + 1));
        ASSERT_TRUE(signature.has_value());
        EXPECT_EQ(signature->size(), size_t(size)) << algorithm;
    }
}

namespace {

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t end = text.find('\n', start);
        out.push_back(text.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

}

TEST(UuidGenerate, Count)
{
    struct Case {
        const char* name;
        Json count;
        size_t expected;
    };
    const Case cases[] = {
        {"missing", Json(), 1}, {"zero", Json(0), 1}, {"empty", Json(""), 1}, {"not a number", Json("abc"), 1},
        {"fraction", Json("2.7"), 2}, {"too many", Json(20000), 10000}, {"negative", Json(-3), 1}, {"five", Json(5), 5},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Json value = c.count.is_null() && std::string_view(c.name) == "missing" ? args({}) : args({{"count", c.count}});
        Json result = run_ok("uuid.generate", value);
        ASSERT_TRUE(result.is_string());
        EXPECT_EQ(lines(result.as_string()).size(), c.expected);
    }
}

TEST(UuidGenerate, Shapes)
{
    auto check = [](const char* kind, const std::string& pattern_digits, char version) -> std::vector<std::string> {
        SCOPED_TRACE(kind);
        Json result = run_ok("uuid.generate", args({{"kind", kind}, {"count", 200}}));
        auto ids = lines(result.as_string());
        EXPECT_EQ(ids.size(), 200u);
        std::set<std::string> unique(ids.begin(), ids.end());
        EXPECT_EQ(unique.size(), ids.size());
        for (auto const& id : ids) {
            if (id.size() != 36) {
                ADD_FAILURE() << id;
                continue;
            }
            EXPECT_EQ(id[14], version) << id;
            EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
            for (size_t i = 0; i < id.size(); ++i)
                if (i == 8 || i == 13 || i == 18 || i == 23)
                    EXPECT_EQ(id[i], '-');
                else
                    EXPECT_NE(pattern_digits.find(id[i]), std::string::npos) << id;
        }
        return ids;
    };
    const std::string hex = "0123456789abcdef";
    check("v4", hex, '4');
    check("anything", hex, '4');
    auto v7 = check("v7", hex, '7');
    EXPECT_TRUE(std::is_sorted(v7.begin(), v7.end()));
    EXPECT_EQ(std::adjacent_find(v7.begin(), v7.end()), v7.end());
    auto v1 = check("v1", hex, '1');
    // One node for the worker's life, with the multicast bit set.
    for (auto const& id : v1) {
        EXPECT_EQ(id.substr(24), v1[0].substr(24));
        EXPECT_EQ(std::stoi(id.substr(24, 2), nullptr, 16) & 1, 1);
    }

    Json ulids = run_ok("uuid.generate", args({{"kind", "ulid"}, {"count", 50}}));
    for (auto const& id : lines(ulids.as_string())) {
        ASSERT_EQ(id.size(), 26u);
        EXPECT_EQ(id.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), std::string::npos) << id;
        EXPECT_LE(id[0], '7');
    }
}

TEST(UuidGenerate, TimesDecodeToNow)
{
    auto iso_now = [] {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        std::time_t seconds = std::time_t(ms / 1000);
        char text[40];
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", std::gmtime(&seconds));
        char out[48];
        std::snprintf(out, sizeof out, "%s.%03dZ", text, int(ms % 1000));
        return std::string(out);
    };
    for (const char* kind : {"v1", "v7", "ulid"}) {
        SCOPED_TRACE(kind);
        std::string before = iso_now();
        Json id = run_ok("uuid.generate", args({{"kind", kind}}));
        std::string after = iso_now();
        std::string time = str(run_ok("uuid.decode", args({{"text", id}})), "time");
        EXPECT_LE(before, time);
        EXPECT_LE(time, after);
    }
}

TEST(UuidDecode, Cases)
{
    struct Case {
        const char* text;
        const char* json;
    };
    const Case cases[] = {
        {"00000000-0000-0000-0000-000000000000",
         R"({"standard":"00000000-0000-0000-0000-000000000000","raw":"00000000000000000000000000000000","version":0,"variant":"Other","time":"","node":""})"},
        {"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF",
         R"({"standard":"ffffffff-ffff-ffff-ffff-ffffffffffff","raw":"ffffffffffffffffffffffffffffffff","version":15,"variant":"Other","time":"","node":""})"},
        {"9F0B1C2E-4D5A-4B6C-8D7E-0F1A2B3C4D5E",
         R"({"standard":"9f0b1c2e-4d5a-4b6c-8d7e-0f1a2b3c4d5e","raw":"9f0b1c2e4d5a4b6c8d7e0f1a2b3c4d5e","version":4,"variant":"RFC 4122","time":"","node":""})"},
        // RFC 9562's version 1 example: 2022-02-22 19:22:22 UTC.
        {"C232AB00-9414-11EC-B3C8-9F6BDECED846",
         R"({"standard":"c232ab00-9414-11ec-b3c8-9f6bdeced846","raw":"c232ab00941411ecb3c89f6bdeced846","version":1,"variant":"RFC 4122","time":"2022-02-22T19:22:22.000Z","node":"9F6BDECED846"})"},
        // RFC 9562's version 7 example: 0x017F22E279B0 ms.
        {"017F22E2-79B0-7CC3-98C4-DC0C0C07398F",
         R"({"standard":"017f22e2-79b0-7cc3-98c4-dc0c0c07398f","raw":"017f22e279b07cc398c4dc0c0c07398f","version":7,"variant":"RFC 4122","time":"2022-02-22T19:22:22.000Z","node":""})"},
        {"01ARZ3NDEKTSV4RRFFQ69G5FAV", R"({"type":"ULID","time":"2016-07-30T23:54:10.259Z","timestamp":1469922850259})"},
        {"01arz3ndektsv4rrffq69g5fav", R"({"type":"ULID","time":"2016-07-30T23:54:10.259Z","timestamp":1469922850259})"},
        {"7ZZZZZZZZZZZZZZZZZZZZZZZZZ", R"({"type":"ULID","time":"+010889-08-02T05:31:50.655Z","timestamp":281474976710655})"},
        {"00000000000000000000000000", R"({"type":"ULID","time":"1970-01-01T00:00:00.000Z","timestamp":0})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(run_ok("uuid.decode", args({{"text", c.text}})).stringify(), c.json);
    }
}

TEST(UuidDecode, Failures)
{
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"", "Invalid UUID / ULID"},
        {"9f0b1c2e-4d5a-0b6c-8d7e-0f1a2b3c4d5e", "Invalid UUID / ULID"}, // version 0
        {"9f0b1c2e-4d5a-9b6c-8d7e-0f1a2b3c4d5e", "Invalid UUID / ULID"}, // version 9
        {"9f0b1c2e-4d5a-4b6c-cd7e-0f1a2b3c4d5e", "Invalid UUID / ULID"}, // variant c
        {"9f0b1c2e4d5a4b6c8d7e0f1a2b3c4d5e", "Invalid UUID / ULID"},
        {"9f0b1c2e-4d5a-4b6c-8d7e-0f1a2b3c4d5g", "Invalid UUID / ULID"},
        {" 9f0b1c2e-4d5a-4b6c-8d7e-0f1a2b3c4d5", "Invalid UUID / ULID"},
        {"0U000000000000000000000000", "Time decode error: Invalid character: U (DEC_TIME_CHAR)"},
        {"0U00I00000000000000000000I", "Time decode error: Invalid character: I (DEC_TIME_CHAR)"},
        {"80000000000000000000000000", "Malformed ULID: timestamp too large: 281474976710656 (DEC_TIME_MALFORMED)"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(run_error("uuid.decode", args({{"text", c.text}})), c.message);
    }
}

// Tokens from an independent implementation (node's crypto module, node-jws.mjs) verify here.
TEST(JwtInterop, NodeTokensVerify)
{
    auto tokens = Json::parse(fixture("node-tokens.json"));
    ASSERT_TRUE(tokens.has_value());
    ASSERT_EQ(tokens->as_object().size(), 14u);
    for (auto const& [algorithm, token] : tokens->as_object()) {
        SCOPED_TRACE(algorithm);
        std::string secret = "interop-test-secret";
        for (auto const& pair : key_pairs)
            if (algorithm == pair.algorithm) secret = fixture("test-" + std::string(pair.key) + ".pub.pem");
        EXPECT_EQ(verify(token.as_string(), algorithm, secret), "Valid");
    }
}

// Tokens signed here verify with node's crypto module; skipped where node is not installed.
TEST(JwtInterop, OurTokensVerifyWithNode)
{
    if (std::system("node --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
    JsonObject tokens;
    for (auto const& [algorithm, secret] : {std::pair {"HS256", ""}, {"HS384", ""}, {"HS512", ""}})
        tokens.append(algorithm, sign(algorithm, "interop-test-secret", R"({"iss":"larkspan"})", R"({"typ":"JWT"})"));
    for (auto const& pair : key_pairs)
        tokens.append(pair.algorithm,
            sign(pair.algorithm, fixture("test-" + std::string(pair.key) + ".key.pem"), R"({"iss":"larkspan"})", R"({"typ":"JWT"})"));
    std::string path = std::string(LARKSPAN_BINARY_DIR) + "/ops_crypto_test_tokens.json";
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::string text = Json(tokens).stringify();
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);

    std::string command = "node " + std::string(LARKSPAN_SOURCE_DIR) + "/tests/testdata/crypto/node-jws.mjs verify " + path;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[1024];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0);
    auto results = Json::parse(output);
    ASSERT_TRUE(results.has_value()) << output;
    EXPECT_EQ(results->as_object().size(), 14u);
    for (auto const& [algorithm, valid] : results->as_object())
        EXPECT_EQ(valid, Json(true)) << algorithm;
}

namespace {

// The DER of a PEM certificate fixture.
std::string certificate_der(std::string_view name)
{
    std::string pem = fixture(name);
    auto start = pem.find('\n') + 1;
    auto end = pem.find("-----END");
    auto der = ops::encoding::base64_decode(pem.substr(start, end - start));
    return der.value_or("");
}

// A line of `openssl x509 -text` after the given label, trimmed.
std::string openssl_field(const std::string& text, std::string_view label)
{
    auto at = text.find(label);
    if (at == std::string::npos) return "<missing>";
    at += label.size();
    auto end = text.find('\n', at);
    std::string value = text.substr(at, end - at);
    while (!value.empty() && value.front() == ' ')
        value.erase(0, 1);
    return value;
}

}

TEST(Certificate, InputFormsGiveTheSameResult)
{
    std::string pem = fixture("cert-rsa.pem");
    std::string der = certificate_der("cert-rsa.pem");
    Json expected = run_ok("certificate.decode", args({{"text", pem}}));
    std::string base64url = ops::encoding::base64url_encode(der);
    std::string base64 = base64url;
    for (char& c : base64)
        c = c == '-' ? '+' : c == '_' ? '/' : c;
    const std::pair<const char*, std::string> forms[] = {
        {"hex", ops::encoding::hex(der)},
        {"upper-case hex with line breaks", ops::encoding::hex(der.substr(0, 100), true) + "\n" + ops::encoding::hex(der.substr(100), true)},
        {"base64", base64},
        {"base64url", base64url},
        {"PEM with text around it and a second certificate", "Subject: x\n" + pem + fixture("cert-ec.pem")},
        {"surrounding whitespace", "\n\t " + ops::encoding::hex(der) + " \n"},
    };
    for (auto const& [name, text] : forms) {
        SCOPED_TRACE(name);
        EXPECT_EQ(run_ok("certificate.decode", args({{"text", text}})), expected);
    }
    EXPECT_EQ(str(expected, "verification"), "Decoded only; trust chain and signature have not been verified");
}

TEST(Certificate, Failures)
{
    std::string der = certificate_der("cert-ec.pem");
    struct Case {
        const char* name;
        std::string text, message;
    };
    const Case cases[] = {
        {"too long", std::string(262'145, 'A'), "Certificate exceeds 256 KiB"},
        {"empty", "", "Unsupported certificate format: expected PEM, or DER as hexadecimal or Base64"},
        {"prose", "not a certificate!", "Unsupported certificate format: expected PEM, or DER as hexadecimal or Base64"},
        {"truncated DER", ops::encoding::hex(der.substr(0, der.size() - 10)), "Cannot parse the certificate: malformed DER structure"},
        {"Base64 of text", "aGVsbG8gd29ybGQ=", "Cannot parse the certificate: malformed DER structure"},
        {"PEM without end", "-----BEGIN CERTIFICATE-----\nMIIB", "The PEM certificate has no END CERTIFICATE line"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run_error("certificate.decode", args({{"text", c.text}})), c.message);
    }
    // Exactly at the limit the text is decoded (and fails for its content, not its size).
    EXPECT_NE(run_error("certificate.decode", args({{"text", std::string(262'144, 'A')}})), "Certificate exceeds 256 KiB");
}

// Certificates made by `openssl req -x509` (make-certs.sh) decode with what `openssl x509 -text` shows.
TEST(Certificate, MatchesOpenssl)
{
    struct Case {
        const char* name;
        const char* subject;
        Json signature, key;
    };
    const Case cases[] = {
        {"rsa", "C=NZ, ST=Otago, L=Dunedin, O=Larkspan Test\\, Ltd., OU=Ops\\+Crypto, CN=rsa.example.test, E=ops@example.test",
         Json::parse(R"({"name":"RSASSA-PKCS1-v1_5","hash":{"name":"SHA-256"}})").value(),
         Json::parse(R"({"name":"RSASSA-PKCS1-v1_5","publicExponent":{"0":1,"1":0,"2":1},"modulusLength":2048})").value()},
        {"ec", "DC=test, DC=example, O=Larkspan Test, 2.5.4.5=42+CN=ec.example.test",
         Json::parse(R"({"name":"ECDSA","hash":{"name":"SHA-384"}})").value(),
         Json::parse(R"({"name":"ECDSA","namedCurve":"P-384"})").value()},
        {"ed25519", "CN=\\ #lead and trail \\\\ \\<x\\>\\;y\\ , O=Larkspan Test, 2.5.4.65=pseudo",
         Json::parse(R"({"name":"Ed25519"})").value(), Json::parse(R"({"name":"Ed25519"})").value()},
        {"rsa-pss", "CN=pss.example.test", Json::parse(R"({"name":"RSA-PSS","hash":{"name":"SHA-256"},"saltLength":32})").value(),
         Json::parse(R"({"name":"RSASSA-PKCS1-v1_5","publicExponent":{"0":1,"1":0,"2":1},"modulusLength":2048})").value()},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = c.name;
        std::string text = fixture("cert-" + name + ".txt");
        Json result = run_ok("certificate.decode", args({{"text", fixture("cert-" + name + ".pem")}}));
        EXPECT_EQ(str(result, "subject"), c.subject);
        EXPECT_EQ(str(result, "issuer"), c.subject);
        EXPECT_EQ(*result.get("signatureAlgorithm"), c.signature);
        EXPECT_EQ(*result.get("publicKey"), c.key);

        std::string fingerprint = openssl_field(text, "sha256 Fingerprint=");
        for (char& ch : fingerprint)
            ch = char(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(str(result, "sha256"), fingerprint);

        // "Dec 15 05:11:13 2026 GMT" → "2026-12-15T05:11:13.000Z".
        for (auto [label, key] : {std::pair {"Not Before:", "notBefore"}, {"Not After :", "notAfter"}}) {
            std::tm tm {};
            std::string when = openssl_field(text, label);
            ASSERT_NE(strptime(when.c_str(), "%b %d %H:%M:%S %Y", &tm), nullptr) << when;
            char iso[40];
            std::strftime(iso, sizeof iso, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
            EXPECT_EQ(str(result, key), iso);
        }
    }
}

TEST(Certificate, SerialAndExtensions)
{
    Json result = run_ok("certificate.decode", args({{"text", fixture("cert-ec.pem")}}));
    // openssl shows c0:ff:ee:00:…; the DER holds a leading 00 that only marks the sign.
    EXPECT_EQ(str(result, "serialNumber"), "c0ffee00112233445566778899aabb");
    std::string text = fixture("cert-ec.txt");
    std::string ski = openssl_field(text, "X509v3 Subject Key Identifier: \n");
    std::string key_id;
    for (char ch : ski)
        if (ch != ':') key_id += char(std::tolower(static_cast<unsigned char>(ch)));

    Json expected = Json::parse(R"([
      {"oid":"2.5.29.19","critical":true,"value":{"ca":true,"pathLength":2}},
      {"oid":"2.5.29.15","critical":true,"value":{"usages":["digitalSignature","keyCertSign","cRLSign"]}},
      {"oid":"2.5.29.37","critical":false,"value":{"usages":["serverAuth","clientAuth","1.3.6.1.4.1.99999.1"]}},
      {"oid":"2.5.29.14","critical":false,"value":{"keyId":"KEYID"}},
      {"oid":"2.5.29.35","critical":false,"value":{"keyId":"KEYID"}},
      {"oid":"2.5.29.17","critical":false,"value":{"names":[
        {"type":"dns","value":"example.test"},{"type":"dns","value":"*.example.test"},
        {"type":"ip","value":"192.0.2.7"},{"type":"ip","value":"2001:db8:0:0:0:0:0:1"},
        {"type":"email","value":"ops@example.test"},{"type":"url","value":"https://example.test/a"}]}}
    ])").value();
    std::string expected_text = expected.stringify();
    for (size_t at; (at = expected_text.find("KEYID")) != std::string::npos;)
        expected_text.replace(at, 5, key_id);
    EXPECT_EQ(key_id.size(), 40u);
    EXPECT_EQ(result.get("extensions")->stringify(), expected_text);
}
