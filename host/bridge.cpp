#include "host/bridge.h"

#include <array>
#include <optional>
#include <utility>

#include "common/text.h"
#include "host/accelerator.h"
#include "host/proxy.h"
#include "host/trace.h"

namespace larkspan::host {

namespace {

const std::string* string_arg(const Json& args, std::string_view name)
{
    auto const* v = args.get(name);
    return v && v->is_string() ? &v->as_string() : nullptr;
}

std::unexpected<Error> invalid(std::string_view name) { return fail("Missing or invalid argument: " + std::string(name)); }

// ---- the host's own commands ----------------------------------------------------------------

Result<Json> pop_out(BridgeServices& s, std::string_view, const Json& args)
{
    auto const* id = string_arg(args, "toolId");
    if (!id) return invalid("toolId");
    if (!valid_pop_out_id(*id)) return fail("Invalid tool ID");
    s.platform.open_tool_window(*id);
    return Json();
}

Result<Json> set_shortcut(BridgeServices& s, std::string_view, const Json& args)
{
    auto const* text = string_arg(args, "shortcut");
    if (!text) return invalid("shortcut");
    TRY(s.shortcuts.set(*text));
    return Json();
}

// Service requests may take up to the proxy's time limit: they run off the main loop, like the core commands.
void api_request(BridgeServices& s, std::string_view, const Json& args, Reply done)
{
    auto const* path = string_arg(args, "path");
    if (!path) return done(invalid("path"));
    auto const* method = string_arg(args, "method");
    if (!method) return done(invalid("method"));
    auto const* body = args.get("body");
    if (body && !body->is_null() && !body->is_string()) return done(invalid("body"));
    std::optional<std::string> text;
    if (body && body->is_string()) text = body->as_string();
    s.platform.in_background(
        [path = *path, method = *method, text = std::move(text), file = s.session]() -> Result<Json> {
            auto response = TRY(host::api_request(path, method, text, file));
            return Json(JsonObject {{"status", response.status}, {"body", std::move(response.body)}});
        },
        std::move(done));
}

void complete_login(BridgeServices& s, std::string_view, const Json& args, Reply done)
{
    auto const* code = string_arg(args, "deviceCode");
    if (!code) return done(invalid("deviceCode"));
    s.platform.in_background([code = *code, file = s.session] { return host::complete_login(code, file); }, std::move(done));
}

Result<Json> clear_session(BridgeServices& s, std::string_view, const Json&)
{
    TRY(host::clear_session(s.session));
    return Json();
}

// ---- platform operations --------------------------------------------------------------------

void clipboard_read_text(BridgeServices& s, std::string_view, const Json&, Reply done)
{
    s.platform.read_clipboard_text([done = std::move(done)](std::string text) { done(Json(text::decode_utf8_lossy(text))); });
}

Result<Json> clipboard_write_text(BridgeServices& s, std::string_view, const Json& args)
{
    auto const* text = string_arg(args, "text");
    if (!text) return invalid("text");
    s.platform.write_clipboard_text(*text);
    return Json();
}

void clipboard_read_image(BridgeServices& s, std::string_view, const Json&, Reply done) { s.platform.read_clipboard_image(std::move(done)); }

void open_file(BridgeServices& s, std::string_view label, const Json&, Reply done)
{
    s.platform.open_file(label, [done = std::move(done)](Result<std::optional<PickedFile>> picked) {
        if (!picked) return done(std::unexpected(std::move(picked).error()));
        if (!*picked) return done(Json());
        done(Json(JsonObject {{"name", std::move((*picked)->name)}, {"base64", std::move((*picked)->base64)}}));
    });
}

void save_file(BridgeServices& s, std::string_view label, const Json& args, Reply done)
{
    auto const* name = string_arg(args, "name");
    auto const* text = string_arg(args, "text");
    auto const* encoded = string_arg(args, "base64");
    if (!name || (!text && !encoded)) return done(invalid("name"));
    FileContent content = text ? FileContent {FileContent::Encoding::Text, *text} : FileContent {FileContent::Encoding::Base64, *encoded};
    s.platform.save_file(label, *name, std::move(content), std::move(done));
}

Result<Json> open_external(BridgeServices& s, std::string_view label, const Json& args)
{
    auto const* url = string_arg(args, "url");
    if (!url) return invalid("url");
    if (!openable_url(*url)) return fail("Only mailto:, tel:, http: and https: addresses can be opened");
    TRY(s.platform.open_url(label, *url));
    return Json();
}

// The window system does not report keep-above reliably, so the platform remembers what it set.
Result<Json> window_is_always_on_top(BridgeServices& s, std::string_view label, const Json&)
{
    return Json(s.platform.window_pinned(label).value_or(false));
}

Result<Json> window_set_always_on_top(BridgeServices& s, std::string_view label, const Json& args)
{
    auto const* value = args.get("value");
    if (!value || !value->is_bool()) return invalid("value");
    if (!s.platform.window_pinned(label)) return fail("No such window");
    TRY(s.platform.set_window_pinned(label, value->as_bool()));
    return Json();
}

Result<Json> window_start_drag(BridgeServices& s, std::string_view label, const Json& args)
{
    auto const* x = args.get("x");
    auto const* y = args.get("y");
    if (!s.platform.window_pinned(label) || !x || !x->is_number() || !y || !y->is_number()) return invalid("x");
    TRY(s.platform.start_window_drag(label, static_cast<int>(x->as_number()), static_cast<int>(y->as_number())));
    return Json();
}

constexpr auto any = Access::AnyWindow;
constexpr auto platform = Access::PlatformWindow;

constexpr std::array table {
    BridgeCommand {"pop_out", any, pop_out},
    BridgeCommand {"api_request", any, nullptr, api_request},
    BridgeCommand {"set_shortcut", any, set_shortcut},
    BridgeCommand {"clear_session", any, clear_session},
    BridgeCommand {"complete_login", any, nullptr, complete_login},
    BridgeCommand {"clipboard_read_text", platform, nullptr, clipboard_read_text},
    BridgeCommand {"clipboard_write_text", platform, clipboard_write_text},
    BridgeCommand {"clipboard_read_image", platform, nullptr, clipboard_read_image},
    BridgeCommand {"open_file", platform, nullptr, open_file},
    BridgeCommand {"save_file", platform, nullptr, save_file},
    BridgeCommand {"open_external", platform, open_external},
    BridgeCommand {"window_is_always_on_top", platform, window_is_always_on_top},
    BridgeCommand {"window_set_always_on_top", platform, window_set_always_on_top},
    BridgeCommand {"window_start_drag", platform, window_start_drag},
};

}

std::span<const BridgeCommand> bridge_commands() { return table; }

Bridge::Bridge(BridgeServices services)
    : services_(std::move(services))
{
}

void Bridge::handle(std::string_view label, std::string_view message, Reply done)
{
    auto parsed = Json::parse(message);
    if (!parsed || !parsed->is_object() || !parsed->get("command") || !parsed->get("command")->is_string())
        return done(fail("Malformed host call"));
    Json args = parsed->get("args") && parsed->get("args")->is_object() ? *parsed->get("args") : Json::object();
    call(label, parsed->get("command")->as_string(), args, std::move(done));
}

void Bridge::call(std::string_view label, const std::string& command, const Json& args, Reply done)
{
    for (auto const& entry : table) {
        if (entry.name != command) continue;
        if (entry.access == Access::PlatformWindow && !window_may_use_platform(label)) return done(fail("This window may not use " + command));
        if (entry.sync) return done(entry.sync(services_, label, args));
        return entry.async(services_, label, args, std::move(done));
    }
    // Core commands: runs block, so they go off the main loop.
    if (trace::on()) trace::mark(("bridge: " + command + " called").c_str());
    services_.platform.in_background(
        [core = services_.core, command, args]() -> Result<Json> {
            auto result = core(command, args);
            if (trace::on()) trace::mark(("bridge: " + command + " answered").c_str());
            return result;
        },
        std::move(done));
}

}
