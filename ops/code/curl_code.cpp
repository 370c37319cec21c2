// A literal curl command to client code: JavaScript fetch, Python requests or PHP cURL.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/url.h"
#include "ops/code/python.h"
#include "ops/code/shell.h"
#include "ops/support/encoding.h"
#include "ops/data/php.h"
#include "ops/operation.h"
#include "ops/support/text.h"

namespace larkspan::ops {

namespace {

// The order of these kinds matters: takes_value treats every kind up to Cookie as taking a value,
// so Head, Get and Ignored must stay after Cookie.
enum class Option { Method, Url, Header, Data, DataRaw, DataBinary, DataUrlencode, User, Cookie, Head, Get, Ignored };

struct OptionName {
    std::string_view name;
    Option option;
};

// Each entry maps one spelling to its kind, and short and long spellings share a kind. find_option
// scans this table in order with an exact, case-sensitive match.
constexpr OptionName option_names[] = {
    {"-X", Option::Method},
    {"--request", Option::Method},
    {"--url", Option::Url},
    {"-H", Option::Header},
    {"--header", Option::Header},
    {"-d", Option::Data},
    {"--data", Option::Data},
    {"--data-raw", Option::DataRaw},
    {"--data-binary", Option::DataBinary},
    {"--data-urlencode", Option::DataUrlencode},
    {"-u", Option::User},
    {"--user", Option::User},
    {"-b", Option::Cookie},
    {"--cookie", Option::Cookie},
    {"-I", Option::Head},
    {"--head", Option::Head},
    {"-G", Option::Get},
    {"--get", Option::Get},
    {"--location", Option::Ignored},
    {"--silent", Option::Ignored},
    {"--show-error", Option::Ignored},
    {"--compressed", Option::Ignored},
};

// A spelling missing from the table gives nullopt, which read_command reports as an unsupported
// option.
std::optional<Option> find_option(std::string_view name)
{
    for (auto const& entry : option_names)
        if (entry.name == name) return entry.option;
    return std::nullopt;
}

// Method through Cookie take a value; Head, Get and Ignored are plain flags.
bool takes_value(Option option) { return option <= Option::Cookie; }

// "-s", "-sS", "-sSL" and the like only change what curl prints.
bool is_quiet_flag_group(std::string_view word)
{
    // "-sSL" passes because every character after the dash is s, S or L. A lone "-" fails the size
    // test, and "--silent" fails because its second character is a dash.
    return word.size() > 1 && word[0] == '-' && word.find_first_not_of("sSL", 1) == std::string_view::npos;
}

// The short options whose value may follow without a space, as in "-XPOST".
bool has_attached_value(std::string_view word)
{
    // Only the letter after the dash is checked, so "-dfoo=bar" splits into "-d" and "foo=bar". A
    // bare "-X" has size 2 and takes the next word instead.
    return word.size() > 2 && word[0] == '-' && std::string_view("XHdub").find(word[1]) != std::string_view::npos;
}

// encodeURIComponent.
Result<std::string> encode_component(std::string_view s)
{
    // Each byte outside the unreserved set becomes %XX with uppercase hex, so a multi-byte UTF-8
    // character gives one escape per byte: a space (0x20) becomes "%20".
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos;
        if (unreserved) {
            out += static_cast<char>(c);
            continue;
        }
        // A lone surrogate has no UTF-8 form.
        if (textutil::surrogate_at(s, i)) return fail("URI malformed");
        // The high nibble comes first, then the low nibble.
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

// Wraps the text as a JSON string literal, which is the form the fetch and requests writers put
// into their code.
std::string quoted(std::string_view s)
{
    std::string out;
    json::append_quoted(out, s);
    return out;
}

// Headers by lower-cased name, in the order the names first appeared.
class Headers {
public:
    // Names must already be lower-cased, because lookup is exact. The returned pointer points into
    // entries_ and lasts only until a later set or add grows the vector.
    const std::string* find(const std::string& name) const
    {
        auto it = index_.find(name);
        return it == index_.end() ? nullptr : &entries_[it->second].second;
    }

    void set(std::string name, std::string value)
    {
        // try_emplace records entries_.size() before the push, which is the index the new pair is
        // about to take.
        auto [it, added] = index_.try_emplace(name, entries_.size());
        // Replacing a value keeps the header in its first position in the output order.
        if (added) entries_.emplace_back(std::move(name), std::move(value));
        else entries_[it->second].second = std::move(value);
    }

    // A repeated name joins its values with ", ": "-H 'Accept: a' -H 'Accept: b'" gives "a, b".
    void add(std::string name, std::string_view value)
    {
        auto it = index_.find(name);
        if (it == index_.end()) return set(std::move(name), std::string(value));
        auto& existing = entries_[it->second].second;
        existing += ", ";
        existing += value;
    }

    bool empty() const { return entries_.empty(); }

    JsonObject to_object() const
    {
        JsonObject object;
        object.reserve(entries_.size());
        for (auto const& [name, value] : entries_)
            object.append(name, Json(value));
        return object;
    }

private:
    // Name and value pairs in first-appearance order; index_ maps each name to its position here.
    std::vector<std::pair<std::string, std::string>> entries_;
    std::unordered_map<std::string, size_t> index_;
};

constexpr char form_type[] = "application/x-www-form-urlencoded";

struct Request {
    std::optional<std::string> method;
    std::optional<std::string> url;
    Headers headers;
    std::optional<std::string> body;
    // Set by -G, which later moves the body into the URL.
    bool get = false;
    // The content type the data options put in, until a header of the user's own replaces it.
    bool default_content_type = false;
};

// Rejects a header with no colon, with a colon first, with an empty trimmed name, or with CR or LF
// anywhere. "-H ' X-Id : 7'" gives name "x-id" and value "7".
Result<void> add_header(Request& request, std::string_view value)
{
    constexpr char message[] = "Expected a literal Name: value header";
    auto colon = value.find(':');
    if (colon == std::string_view::npos || colon == 0 || value.find_first_of("\r\n") != std::string_view::npos) return fail(message);
    auto name = textutil::to_lower(trim_js_space(value.substr(0, colon)));
    if (name.empty()) return fail(message);
    auto content = trim_js_space(value.substr(colon + 1));
    // "-d ... -H 'Content-Type: application/json'" means JSON, not the form type joined with it.
    if (name == "content-type" && request.default_content_type) {
        request.default_content_type = false;
        request.headers.set(std::move(name), std::string(content));
        return {};
    }
    // Any other header, including a second Content-Type the user gave, is joined to what is
    // already there.
    request.headers.add(std::move(name), content);
    return {};
}

// Every data option except --data-raw refuses a value starting with '@'. --data-urlencode encodes
// the name and the content apart: "a b=c&d" becomes "a%20b=c%26d".
Result<void> add_data(Request& request, Option option, std::string value)
{
    constexpr char file_message[] = "File references are not supported";
    if (option != Option::DataRaw && value.starts_with('@')) return fail(file_message);
    if (option == Option::DataUrlencode) {
        auto at = value.find('@');
        auto equals = value.find('=');
        // When there is no '=', equals is npos, so any '@' in the value is refused.
        if (at != std::string::npos && at < equals) return fail(file_message);
        if (equals == std::string::npos) {
            value = TRY(encode_component(value));
        } else {
            auto name = TRY(encode_component(std::string_view(value).substr(0, equals)));
            auto content = TRY(encode_component(std::string_view(value).substr(equals + 1)));
            value = name + "=" + content;
        }
    }
    // Only plain -d or --data drops CR and LF; --data-binary and --data-raw keep them.
    if (option == Option::Data) std::erase_if(value, [](char c) { return c == '\r' || c == '\n'; });
    // Several data options join with '&': "-d a=1 -d b=2" gives the body "a=1&b=2".
    if (request.body) {
        *request.body += '&';
        *request.body += value;
    } else {
        request.body = std::move(value);
    }
    // The form type goes in only when no Content-Type exists yet, so a header given before -d
    // stays as it is. The flag lets a later Content-Type header replace the type instead of being
    // joined to it.
    if (!request.headers.find("content-type")) {
        request.headers.set("content-type", form_type);
        request.default_content_type = true;
    }
    return {};
}

Result<void> set_url(Request& request, std::string value)
{
    // A second bare word or a second --url fails here.
    if (request.url) return fail("Multiple URLs are not supported");
    request.url = std::move(value);
    return {};
}

// Splits the text into shell words and requires "curl" first. Each option value is read from
// "--name=value", from an attached short form, or from the next word. After the loop the URL, the
// -G query and the method are settled.
Result<Request> read_command(std::string_view text)
{
    auto words = TRY(split_shell_words(text));
    if (words.empty() || words[0] != "curl") return fail("Expected a curl command");
    Request request;
    for (size_t i = 1; i < words.size(); ++i) {
        std::string_view word = words[i];
        // Any word that does not start with '-' is taken as the URL.
        if (!word.starts_with('-')) {
            TRY(set_url(request, std::string(word)));
            continue;
        }
        if (is_quiet_flag_group(word)) continue;
        std::string_view name = word;
        std::optional<std::string> value;
        // "--data=a=b" splits at the first '=', giving the name "--data" and the value "a=b".
        if (auto equals = word.find('='); word.starts_with("--") && equals != std::string_view::npos) {
            name = word.substr(0, equals);
            value = std::string(word.substr(equals + 1));
        } else if (has_attached_value(word)) {
            name = word.substr(0, 2);
            value = std::string(word.substr(2));
        }
        auto option = find_option(name);
        if (!option) return fail("Unsupported curl option: " + std::string(name));
        if (!takes_value(*option)) {
            // A flag has nothing to take a value ("--get=1").
            if (value) return fail("Unsupported curl option: " + std::string(word));
        } else if (!value) {
            // The next word is used as the value even when it starts with '-'.
            if (i + 1 == words.size()) return fail("Missing value for " + std::string(name));
            value = words[++i];
        }
        switch (*option) {
        // Upper-cased, so "-X post" gives POST. A later -X or -I overwrites it.
        case Option::Method: request.method = textutil::to_upper(*value); break;
        case Option::Url: TRY(set_url(request, std::move(*value))); break;
        case Option::Header: TRY(add_header(request, *value)); break;
        case Option::Data:
        case Option::DataRaw:
        case Option::DataBinary:
        case Option::DataUrlencode: TRY(add_data(request, *option, std::move(*value))); break;
        case Option::User:
            if (value->find(':') == std::string::npos) return fail("Provide literal user:password");
            // Replaces any authorization header from -H. "u:p" gives "Basic dTpw".
            request.headers.set("authorization", "Basic " + base64::encode(encoding::utf8(*value)));
            break;
        case Option::Cookie:
            // A value without '=' would name a cookie file. A later -b replaces the earlier cookie
            // header.
            if (value->find('=') == std::string::npos) return fail("Cookie files are not supported");
            request.headers.set("cookie", std::move(*value));
            break;
        case Option::Head: request.method = "HEAD"; break;
        case Option::Get: request.get = true; break;
        case Option::Ignored: break;
        }
    }

    // The conditional yields a std::string copy, so the rewrite of request.url below does not
    // change url_text. With no URL the empty string is parsed.
    auto const& url_text = request.url ? *request.url : std::string();
    auto parsed = TRY(url::parse(url_text));
    // Only the scheme is checked; the URL is written out as typed, not in its parsed form.
    if (parsed.scheme() != "http" && parsed.scheme() != "https") return fail("Only HTTP(S) URLs are supported");

    // -G sends the data as the query string, written into the URL as typed.
    if (request.get && request.body) {
        auto fragment = url_text.find('#');
        auto before = url_text.substr(0, fragment);
        auto after = fragment == std::string::npos ? std::string() : url_text.substr(fragment);
        request.url = before + (before.find('?') != std::string::npos ? "&" : "?") + *request.body + after;
        request.body.reset();
    }

    // With no -X or -I, the method is GET when -G was given or there is no body, and POST
    // otherwise.
    if (!request.method) request.method = request.get || !request.body ? "GET" : "POST";
    auto const& method = *request.method;
    // Only uppercase ASCII letters are allowed, so "-X M-SEARCH" is refused.
    if (method.empty() || method.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos)
        return fail("Invalid HTTP method");
    return request;
}

// Writes two statements that use await. The options object always holds the method, holds headers
// only when there are any, and holds the body when there is one.
Result<std::string> write_fetch(const Request& request)
{
    auto const& method = *request.method;
    // An explicit -X GET or -I is kept even when there is data, so a body can reach this point.
    if (request.body && (method == "GET" || method == "HEAD")) return fail("Fetch does not support a body on GET/HEAD");
    JsonObject options;
    options.append("method", Json(method));
    if (!request.headers.empty()) options.append("headers", Json(request.headers.to_object()));
    if (request.body) options.append("body", Json(*request.body));
    return "const response = await fetch(" + quoted(*request.url) + ", " + json_text(Json(std::move(options))) + ");\n"
        + "const data = await response.text();";
}

Result<std::string> write_requests(const Request& request)
{
    // headers= is always written, as an empty dict when there are none.
    std::string call = "response = requests.request(" + quoted(*request.method) + ", " + quoted(*request.url)
        + ", headers=" + TRY(write_python_literal(Json(request.headers.to_object())));
    if (request.body) call += ", data=" + quoted(*request.body);
    return "import requests\n\n" + call + ")\nprint(response.text)";
}

Result<std::string> write_php_curl(const Request& request)
{
    // Each header is flattened to a "name: value" line, in the order members_in_js_order returns.
    JsonArray lines;
    auto headers = request.headers.to_object();
    for (auto const* member : members_in_js_order(headers))
        lines.emplace_back(member->first + ": " + member->second.as_string());
    std::string out = "$ch = curl_init(" + TRY(write_php_literal(Json(*request.url))) + ");\n";
    out += "curl_setopt_array($ch, [\n";
    out += "  CURLOPT_RETURNTRANSFER => true,\n";
    // CUSTOMREQUEST is always set, so even GET is named as written.
    out += "  CURLOPT_CUSTOMREQUEST => " + TRY(write_php_literal(Json(*request.method))) + ",\n";
    out += "  CURLOPT_HTTPHEADER => " + TRY(write_php_literal(Json(std::move(lines))));
    if (request.body) out += ",\n  CURLOPT_POSTFIELDS => " + TRY(write_php_literal(Json(*request.body)));
    out += "\n]);\n$response = curl_exec($ch);\ncurl_close($ch);";
    return out;
}

}

// The command is read first, so a bad command fails before the language is checked. The language
// must match one of the three labels exactly.
Result<Json> curl_code(const Args& args)
{
    auto request = TRY(read_command(args.text()));
    auto language = args.choice("language");
    if (language == "JavaScript Fetch") return Json(TRY(write_fetch(request)));
    if (language == "Python Requests") return Json(TRY(write_requests(request)));
    if (language == "PHP cURL") return Json(TRY(write_php_curl(request)));
    return fail("Unsupported code language");
}

}
