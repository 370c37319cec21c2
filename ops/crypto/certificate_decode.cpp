/*
 * Decodes an X.509 certificate given as PEM, hexadecimal or Base64 into a JSON summary, without
 * checking its signature or chain. certificate_decode gets the DER bytes from certificate_der,
 * parses them with OpenSSL and fingerprints the parsed bytes with SHA-256. It then fills the
 * summary through name_text, serial_text, time_text, signature_algorithm, public_key_algorithm and
 * extensions. Algorithms are described as objects with name, hash and curve fields in the style of
 * Web Crypto, and identifiers that are not recognised fall back to dotted OIDs. Optional decoding
 * steps clear the OpenSSL error queue so that a failed attempt leaves no errors behind for later
 * calls.
 */
#include <ctime>
#include <memory>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/text.h"
#include "ops/support/encoding.h"
#include "ops/operation.h"
#include "ops/support/ascii.h"

namespace larkspan::ops {

namespace {

// Deleter that lets unique_ptr release the parsed certificate with X509_free.
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};

// Writes the numeric dotted form (last argument 1) into a 128-byte buffer. OBJ_obj2txt reports the
// full length even when it truncates, so a longer OID is written again into a buffer of that
// length plus one for the terminator, and the terminator is then cut off. A negative length gives
// an empty string.
std::string oid_text(const ASN1_OBJECT* object)
{
    char buffer[128];
    int length = OBJ_obj2txt(buffer, sizeof buffer, object, 1);
    if (length < 0) return {};
    if (size_t(length) < sizeof buffer) return std::string(buffer, size_t(length));
    std::string big(size_t(length) + 1, '\0');
    OBJ_obj2txt(big.data(), int(big.size()), object, 1);
    big.resize(size_t(length));
    return big;
}

// Linear search over the well-known attribute OIDs. An OID that is not listed is returned
// unchanged in dotted form.
std::string_view attribute_name(std::string_view oid)
{
    static constexpr std::pair<std::string_view, std::string_view> names[] = {
        {"2.5.4.3", "CN"}, {"2.5.4.7", "L"}, {"2.5.4.8", "ST"}, {"2.5.4.10", "O"}, {"2.5.4.11", "OU"},
        {"2.5.4.6", "C"}, {"0.9.2342.19200300.100.1.25", "DC"}, {"1.2.840.113549.1.9.1", "E"}, {"2.5.4.42", "G"},
        {"2.5.4.43", "I"}, {"2.5.4.4", "SN"}, {"2.5.4.12", "T"},
    };
    for (auto const& [id, name] : names)
        if (id == oid) return name;
    return oid;
}

// RFC 4514 escaping of an attribute value; only the first CR, LF or TAB becomes a hex escape.
std::string escape_value(std::string_view value)
{
    std::string out;
    bool hex_done = false;
    for (size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        bool special = c == ',' || c == '+' || c == '"' || c == '\\' || c == '<' || c == '>' || c == ';';
        bool edge = (i == 0 && (c == ' ' || c == '#')) || (i + 1 == value.size() && c == ' ');
        if (special || edge) {
            out += '\\';
            out += c;
        } else if (!hex_done && (c == '\r' || c == '\n' || c == '\t')) {
            hex_done = true;
            out += c == '\r' ? "\\0D" : c == '\n' ? "\\0A" : "\\09";
        } else {
            out += c;
        }
    }
    return out;
}

std::string der_of(const ASN1_STRING* value)
{
    // The whole TLV of a value whose string type is not a text type, for the "#" form.
    ASN1_TYPE* type = ASN1_TYPE_new();
    // If any step fails, the result is empty, and the caller then writes a bare "#".
    std::string out;
    if (type && ASN1_TYPE_set1(type, ASN1_STRING_type(value), value)) {
        unsigned char* der = nullptr;
        int length = i2d_ASN1_TYPE(type, &der);
        if (length > 0) out.assign(reinterpret_cast<char*>(der), size_t(length));
        OPENSSL_free(der);
    }
    ASN1_TYPE_free(type);
    return out;
}

// Text string types are converted to UTF-8, decoded lossily and escaped. Any other type, or a
// failed conversion, becomes "#" followed by the hex of the value's DER.
std::string attribute_value(const ASN1_STRING* value)
{
    switch (ASN1_STRING_type(value)) {
    case V_ASN1_UTF8STRING: case V_ASN1_PRINTABLESTRING: case V_ASN1_IA5STRING: case V_ASN1_T61STRING:
    case V_ASN1_BMPSTRING: case V_ASN1_UNIVERSALSTRING: case V_ASN1_NUMERICSTRING: case V_ASN1_VISIBLESTRING: {
        unsigned char* utf8 = nullptr;
        int length = ASN1_STRING_to_UTF8(&utf8, value);
        if (length < 0) break;
        std::string text(reinterpret_cast<char*>(utf8), size_t(length));
        OPENSSL_free(utf8);
        return escape_value(text::decode_utf8_lossy(text));
    }
    default:
        break;
    }
    ERR_clear_error();
    std::string out = "#";
    out += encoding::hex(der_of(value));
    return out;
}

// Entries are joined in the certificate's order. Consecutive entries with the same set index form
// one multi-valued RDN and are joined with "+"; other entries are joined with ", ". For example,
// CN=a and O=b with sets 0 and 1 give "CN=a, O=b", while both in set 0 give "CN=a+O=b".
std::string name_text(const X509_NAME* name)
{
    std::string out;
    int previous_set = -1;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        int set = X509_NAME_ENTRY_set(entry);
        if (i > 0) out += set == previous_set ? "+" : ", ";
        previous_set = set;
        out += attribute_name(oid_text(X509_NAME_ENTRY_get_object(entry)));
        out += '=';
        out += attribute_value(X509_NAME_ENTRY_get_data(entry));
    }
    return out;
}

// The content octets of an INTEGER, with a leading zero that only marks a positive number removed.
std::string serial_text(const ASN1_INTEGER* serial)
{
    unsigned char* der = nullptr;
    int length = i2d_ASN1_INTEGER(serial, &der);
    std::string bytes;
    // A valid INTEGER encoding needs at least three bytes: tag, length and one content byte. A
    // shorter or failed encoding gives empty hex.
    if (length > 2) {
        // Skip the tag and the length octets.
        size_t pos = 1;
        unsigned char first = der[pos++];
        // In the long form, the low seven bits of the first length octet count the length octets
        // that follow. For example, 0x82 means two more octets to skip.
        if (first & 0x80) pos += first & 0x7F;
        bytes.assign(reinterpret_cast<char*>(der) + pos, size_t(length) - pos);
    }
    OPENSSL_free(der);
    // Example: content 00 9A becomes "9A". A lone 00 stays "00", and 00 7F stays "007F" because
    // there the zero is not only a sign marker.
    if (bytes.size() > 1 && bytes[0] == 0 && (static_cast<unsigned char>(bytes[1]) & 0x80)) bytes.erase(0, 1);
    return encoding::hex(bytes);
}

// Formats the time as ISO 8601 UTC with zero milliseconds, for example "2030-01-02T03:04:05.000Z".
// A time that ASN1_TIME_to_tm cannot convert gives an empty string.
std::string time_text(const ASN1_TIME* time)
{
    struct tm tm {};
    if (!ASN1_TIME_to_tm(time, &tm)) return {};
    char out[96];
    std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.000Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
        tm.tm_hour, tm.tm_min, tm.tm_sec);
    return out;
}

Json hash_object(std::string_view name) { return Json(JsonObject {{"name", Json(name)}}); }

// Only these six digests have names. Any other NID returns an empty view, which callers treat as
// not recognised.
std::string_view hash_name(int nid)
{
    switch (nid) {
    case NID_sha1: return "SHA-1";
    case NID_sha224: return "SHA-224";
    case NID_sha256: return "SHA-256";
    case NID_sha384: return "SHA-384";
    case NID_sha512: return "SHA-512";
    case NID_md5: return "MD5";
    default: return {};
    }
}

// RSA-PSS is described from its parameters, and Ed25519 and Ed448 by name alone. Combined RSA and
// ECDSA algorithms are split into key type and digest through OpenSSL's signature table.
// Everything else is written as its dotted OID.
Json signature_algorithm(const X509_ALGOR* algorithm)
{
    const ASN1_OBJECT* object = nullptr;
    X509_ALGOR_get0(&object, nullptr, nullptr, algorithm);
    int nid = OBJ_obj2nid(object);
    JsonObject out;
    if (nid == NID_rsassaPss) {
        // Hash and salt length come from the parameters; the defaults are SHA-1 and 20.
        out.append("name", "RSA-PSS");
        std::string_view hash = "SHA-1";
        int64_t salt = 20;
        int type = 0;
        const void* value = nullptr;
        X509_ALGOR_get0(nullptr, &type, &value, algorithm);
        // Absent parameters, or parameters that are not a sequence, keep the defaults. A hash that
        // hash_name does not recognise is reported as "unknown".
        if (type == V_ASN1_SEQUENCE) {
            // A stack ASN1_TYPE wraps the borrowed sequence only so that it can be unpacked. It is
            // not freed, so the sequence stays owned by the algorithm.
            ASN1_TYPE param {};
            param.type = V_ASN1_SEQUENCE;
            param.value.sequence = static_cast<ASN1_STRING*>(const_cast<void*>(value));
            if (auto* pss = static_cast<RSA_PSS_PARAMS*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(RSA_PSS_PARAMS), &param))) {
                if (pss->hashAlgorithm) {
                    auto name = hash_name(OBJ_obj2nid(pss->hashAlgorithm->algorithm));
                    hash = name.empty() ? std::string_view("unknown") : name;
                }
                if (pss->saltLength) salt = ASN1_INTEGER_get(pss->saltLength);
                RSA_PSS_PARAMS_free(pss);
            }
            ERR_clear_error();
        }
        out.append("hash", hash_object(hash));
        out.append("saltLength", salt);
        return Json(std::move(out));
    }
    if (nid == NID_ED25519 || nid == NID_ED448) {
        out.append("name", nid == NID_ED25519 ? "Ed25519" : "Ed448");
        return Json(std::move(out));
    }
    int digest = NID_undef, key = NID_undef;
    // A combined algorithm whose digest is not one of the six named ones, or whose key type is
    // neither RSA nor EC, falls through to the OID.
    if (OBJ_find_sigid_algs(nid, &digest, &key) && !hash_name(digest).empty()) {
        if (key == NID_rsaEncryption) {
            out.append("name", "RSASSA-PKCS1-v1_5");
            out.append("hash", hash_object(hash_name(digest)));
            return Json(std::move(out));
        }
        if (key == NID_X9_62_id_ecPublicKey) {
            out.append("name", "ECDSA");
            out.append("hash", hash_object(hash_name(digest)));
            return Json(std::move(out));
        }
    }
    out.append("name", oid_text(object));
    return Json(std::move(out));
}

// Example: bytes 01 00 01 give {"0":1,"1":0,"2":1}.
Json byte_object(std::string_view bytes)
{
    // A Uint8Array as JSON.stringify writes it: indices mapped to byte values.
    JsonObject out;
    for (size_t i = 0; i < bytes.size(); ++i)
        out.append(std::to_string(i), int(static_cast<unsigned char>(bytes[i])));
    return Json(std::move(out));
}

// Reads a big-number parameter of the key by name and returns its big-endian magnitude. For
// example, exponent 65537 gives 01 00 01. A missing parameter gives an empty string.
std::string bignum_bytes(EVP_PKEY* key, const char* name)
{
    BIGNUM* value = nullptr;
    std::string out;
    if (EVP_PKEY_get_bn_param(key, name, &value) && value) {
        out.resize(size_t(BN_num_bytes(value)));
        BN_bn2bin(value, reinterpret_cast<unsigned char*>(out.data()));
    }
    BN_free(value);
    return out;
}

// The three NIST curves map from either their OpenSSL or their P-names to the P-names, and
// secp256k1 maps to K-256. Any other group name is returned as given.
std::string_view curve_name(std::string_view group)
{
    if (group == "prime256v1" || group == "P-256") return "P-256";
    if (group == "secp384r1" || group == "P-384") return "P-384";
    if (group == "secp521r1" || group == "P-521") return "P-521";
    if (group == "secp256k1") return "K-256";
    return group;
}

// The algorithm comes from the SubjectPublicKeyInfo OID. If the key itself cannot be parsed, the
// name is still written, but the RSA exponent, the modulus length and the curve are left out.
Json public_key_algorithm(X509* certificate)
{
    JsonObject out;
    X509_PUBKEY* pubkey = X509_get_X509_PUBKEY(certificate);
    ASN1_OBJECT* object = nullptr;
    X509_PUBKEY_get0_param(&object, nullptr, nullptr, nullptr, pubkey);
    int nid = OBJ_obj2nid(object);
    EVP_PKEY* key = X509_get0_pubkey(certificate);
    switch (nid) {
    case NID_rsaEncryption:
    case NID_rsassaPss:
        out.append("name", nid == NID_rsaEncryption ? "RSASSA-PKCS1-v1_5" : "RSA-PSS");
        if (key) {
            out.append("publicExponent", byte_object(bignum_bytes(key, "e")));
            out.append("modulusLength", EVP_PKEY_get_bits(key));
        }
        break;
    case NID_X9_62_id_ecPublicKey: {
        out.append("name", "ECDSA");
        char group[80] = {};
        size_t length = 0;
        // The group name is read into an 80-byte buffer. If the read fails, namedCurve is left
        // out.
        if (key && EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, &length))
            out.append("namedCurve", std::string(curve_name(std::string_view(group, length))));
        break;
    }
    case NID_ED25519: out.append("name", "Ed25519"); break;
    case NID_ED448: out.append("name", "Ed448"); break;
    case NID_X25519: out.append("name", "X25519"); break;
    case NID_X448: out.append("name", "X448"); break;
    default: out.append("name", oid_text(object)); break;
    }
    ERR_clear_error();
    return Json(std::move(out));
}

std::string octets(const ASN1_STRING* value)
{
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)), size_t(ASN1_STRING_length(value)));
}

// Four bytes give dotted IPv4. Sixteen bytes give eight colon-separated lowercase hex groups
// without zero compression, for example "2001:db8:0:0:0:0:0:1". Any other length, such as an
// eight-byte address with mask, gives plain hex.
std::string ip_text(const ASN1_OCTET_STRING* ip)
{
    std::string bytes = octets(ip);
    char out[64];
    if (bytes.size() == 4) {
        std::snprintf(out, sizeof out, "%u.%u.%u.%u", uint8_t(bytes[0]), uint8_t(bytes[1]), uint8_t(bytes[2]), uint8_t(bytes[3]));
        return out;
    }
    if (bytes.size() == 16) {
        std::string text;
        for (int i = 0; i < 8; ++i) {
            std::snprintf(out, sizeof out, "%s%x", i ? ":" : "", unsigned(uint8_t(bytes[2 * i])) << 8 | uint8_t(bytes[2 * i + 1]));
            text += out;
        }
        return text;
    }
    return encoding::hex(bytes);
}

// Each name becomes a {type, value} object in stack order. An otherName reports only its type OID,
// and unhandled types give "other" with an empty value.
Json general_names(const GENERAL_NAMES* names)
{
    JsonArray out;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        JsonObject item;
        switch (name->type) {
        case GEN_DNS: item.append("type", "dns"); item.append("value", text::decode_utf8_lossy(octets(name->d.dNSName))); break;
        case GEN_EMAIL: item.append("type", "email"); item.append("value", text::decode_utf8_lossy(octets(name->d.rfc822Name))); break;
        case GEN_URI: item.append("type", "url"); item.append("value", text::decode_utf8_lossy(octets(name->d.uniformResourceIdentifier))); break;
        case GEN_IPADD: item.append("type", "ip"); item.append("value", ip_text(name->d.iPAddress)); break;
        case GEN_DIRNAME: item.append("type", "dn"); item.append("value", name_text(name->d.directoryName)); break;
        case GEN_RID: item.append("type", "id"); item.append("value", oid_text(name->d.registeredID)); break;
        case GEN_OTHERNAME: item.append("type", "otherName"); item.append("value", oid_text(name->d.otherName->type_id)); break;
        default: item.append("type", "other"); item.append("value", ""); break;
        }
        out.push_back(Json(std::move(item)));
    }
    return Json(std::move(out));
}

std::string_view purpose_name(std::string_view oid)
{
    static constexpr std::pair<std::string_view, std::string_view> names[] = {
        {"1.3.6.1.5.5.7.3.1", "serverAuth"}, {"1.3.6.1.5.5.7.3.2", "clientAuth"}, {"1.3.6.1.5.5.7.3.3", "codeSigning"},
        {"1.3.6.1.5.5.7.3.4", "emailProtection"}, {"1.3.6.1.5.5.7.3.8", "timeStamping"}, {"1.3.6.1.5.5.7.3.9", "OCSPSigning"},
        {"2.5.29.37.0", "anyExtendedKeyUsage"},
    };
    for (auto const& [id, name] : names)
        if (id == oid) return name;
    return oid;
}

// The decoded value of the extensions this decoder knows; others (or malformed ones) give {}.
Json extension_value(X509_EXTENSION* extension, int nid)
{
    JsonObject out;
    // The decoded structure's type depends on the extension, so each case casts it and frees it
    // with the matching function. A decode failure clears the errors and yields an empty object.
    void* decoded = X509V3_EXT_d2i(extension);
    if (!decoded) {
        ERR_clear_error();
        return Json(std::move(out));
    }
    switch (nid) {
    case NID_basic_constraints: {
        auto* bc = static_cast<BASIC_CONSTRAINTS*>(decoded);
        out.append("ca", bc->ca != 0);
        if (bc->pathlen) out.append("pathLength", double(ASN1_INTEGER_get(bc->pathlen)));
        BASIC_CONSTRAINTS_free(bc);
        break;
    }
    case NID_key_usage: {
        static constexpr std::string_view bits[] = {"digitalSignature", "nonRepudiation", "keyEncipherment",
            "dataEncipherment", "keyAgreement", "keyCertSign", "cRLSign", "encipherOnly", "decipherOnly"};
        auto* usage = static_cast<ASN1_BIT_STRING*>(decoded);
        JsonArray list;
        // Bits are checked in the order of the names. For example, bits 0 and 5 set give
        // ["digitalSignature","keyCertSign"].
        for (int bit = 0; bit < 9; ++bit)
            if (ASN1_BIT_STRING_get_bit(usage, bit)) list.push_back(Json(bits[bit]));
        out.append("usages", Json(std::move(list)));
        ASN1_BIT_STRING_free(usage);
        break;
    }
    case NID_ext_key_usage: {
        auto* usages = static_cast<EXTENDED_KEY_USAGE*>(decoded);
        JsonArray list;
        for (int i = 0; i < sk_ASN1_OBJECT_num(usages); ++i)
            list.push_back(Json(purpose_name(oid_text(sk_ASN1_OBJECT_value(usages, i)))));
        out.append("usages", Json(std::move(list)));
        EXTENDED_KEY_USAGE_free(usages);
        break;
    }
    case NID_subject_key_identifier: {
        auto* id = static_cast<ASN1_OCTET_STRING*>(decoded);
        out.append("keyId", encoding::hex(octets(id)));
        ASN1_OCTET_STRING_free(id);
        break;
    }
    case NID_authority_key_identifier: {
        auto* id = static_cast<AUTHORITY_KEYID*>(decoded);
        if (id->keyid) out.append("keyId", encoding::hex(octets(id->keyid)));
        if (id->issuer) out.append("issuer", general_names(id->issuer));
        if (id->serial) out.append("serialNumber", serial_text(id->serial));
        AUTHORITY_KEYID_free(id);
        break;
    }
    case NID_subject_alt_name:
    case NID_issuer_alt_name: {
        auto* names = static_cast<GENERAL_NAMES*>(decoded);
        out.append("names", general_names(names));
        GENERAL_NAMES_free(names);
        break;
    }
    default: {
        // Decoded by OpenSSL but not described here: free it through its method.
        const X509V3_EXT_METHOD* method = X509V3_EXT_get(extension);
        if (method && method->it) ASN1_item_free(static_cast<ASN1_VALUE*>(decoded), ASN1_ITEM_ptr(method->it));
        else if (method && method->ext_free) method->ext_free(decoded);
        break;
    }
    }
    return Json(std::move(out));
}

// One entry per extension, in the certificate's order, with its OID and critical flag. Only the
// seven handled types are decoded; every other extension gets an empty object.
Json extensions(X509* certificate)
{
    JsonArray out;
    for (int i = 0; i < X509_get_ext_count(certificate); ++i) {
        X509_EXTENSION* extension = X509_get_ext(certificate, i);
        ASN1_OBJECT* object = X509_EXTENSION_get_object(extension);
        int nid = OBJ_obj2nid(object);
        bool known = nid == NID_basic_constraints || nid == NID_key_usage || nid == NID_ext_key_usage
            || nid == NID_subject_key_identifier || nid == NID_authority_key_identifier || nid == NID_subject_alt_name
            || nid == NID_issuer_alt_name;
        JsonObject item;
        item.append("oid", oid_text(object));
        item.append("critical", X509_EXTENSION_get_critical(extension) != 0);
        item.append("value", known ? extension_value(extension, nid) : Json::object());
        out.push_back(Json(std::move(item)));
    }
    return Json(std::move(out));
}

// The text must be non-empty, of even length and made only of hex digits.
bool is_hex_text(std::string_view s)
{
    if (s.empty() || s.size() % 2) return false;
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// Trims C whitespace from both ends.
std::string trim(std::string_view s) { return std::string(ascii::trim(s, ascii::is_c_space)); }

// The certificate's DER from PEM (first block), hexadecimal, Base64 or Base64url.
Result<std::string> certificate_der(std::string_view input)
{
    constexpr std::string_view format_error = "Unsupported certificate format: expected PEM, or DER as hexadecimal or Base64";
    std::string text = trim(input);
    constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
    // Only the first BEGIN block is used. Text before it and any later blocks are ignored.
    if (auto start = text.find(begin); start != std::string::npos) {
        start += begin.size();
        auto stop = text.find(end, start);
        if (stop == std::string::npos) return fail("The PEM certificate has no END CERTIFICATE line");
        auto der = encoding::base64_decode(std::string_view(text).substr(start, stop - start));
        if (!der || der->empty()) return fail("The PEM certificate's body is not valid Base64");
        return std::move(*der);
    }
    std::string compact;
    // Interior whitespace is removed so that line-wrapped hex or Base64 still decodes. Vertical
    // tab is not removed here.
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f') compact += c;
    // Hex is tried before Base64, so an input that is valid as both, such as "deadbeef", is read
    // as hex.
    if (is_hex_text(compact)) {
        std::string der;
        for (size_t i = 0; i < compact.size(); i += 2)
            der += char(std::stoi(compact.substr(i, 2), nullptr, 16));
        return der;
    }
    // Any remaining input must decode as Base64 to at least one byte; otherwise the generic format
    // error is returned.
    auto der = encoding::base64_decode(compact);
    if (!der || der->empty()) return fail(std::string(format_error));
    return std::move(*der);
}

}

// The returned summary always ends with a note that nothing was verified.
Result<Json> certificate_decode(const Args& args)
{
    // The limit is counted in UTF-16 code units, with 262144 = 256 × 1024.
    if (text::utf16_length(args.text()) > 262'144) return fail("Certificate exceeds 256 KiB");
    std::string der = TRY(certificate_der(args.text()));
    auto const* p = reinterpret_cast<const unsigned char*>(der.data());
    // d2i_X509 advances p past the bytes it parsed, which the next step relies on.
    std::unique_ptr<X509, X509Free> certificate(d2i_X509(nullptr, &p, long(der.size())));
    if (!certificate) {
        ERR_clear_error();
        return fail("Cannot parse the certificate: malformed DER structure");
    }
    // Only the bytes consumed by the parser are fingerprinted. Trailing data after the certificate
    // therefore does not change the hash.
    std::string_view encoding_bytes(der.data(), size_t(p - reinterpret_cast<const unsigned char*>(der.data())));

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    EVP_Digest(encoding_bytes.data(), encoding_bytes.size(), digest, &digest_size, EVP_sha256(), nullptr);
    std::string fingerprint;
    // Each digest byte becomes two hex digits, separated by colons, so a 32-byte SHA-256 gives 95
    // characters.
    for (unsigned int i = 0; i < digest_size; ++i) {
        if (i) fingerprint += ':';
        fingerprint += encoding::hex(std::string_view(reinterpret_cast<char*>(digest) + i, 1));
    }

    const X509_ALGOR* signature = nullptr;
    X509_get0_signature(nullptr, &signature, certificate.get());

    JsonObject out;
    out.append("subject", name_text(X509_get_subject_name(certificate.get())));
    out.append("issuer", name_text(X509_get_issuer_name(certificate.get())));
    out.append("serialNumber", serial_text(X509_get0_serialNumber(certificate.get())));
    out.append("notBefore", time_text(X509_get0_notBefore(certificate.get())));
    out.append("notAfter", time_text(X509_get0_notAfter(certificate.get())));
    out.append("signatureAlgorithm", signature_algorithm(signature));
    out.append("publicKey", public_key_algorithm(certificate.get()));
    out.append("sha256", fingerprint);
    out.append("extensions", extensions(certificate.get()));
    out.append("verification", "Decoded only; trust chain and signature have not been verified");
    ERR_clear_error();
    return Json(std::move(out));
}

}
