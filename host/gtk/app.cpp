// The desktop host on GTK 3 and WebKitGTK: windows, the embedded front end under the larkspan: scheme,
// the page bridge with its command table, the global shortcut and pop-outs.
#include "host/gtk/app.h"

#include <brotli/decode.h>
#include <gtk/gtk.h>
#include <keybinder.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>

#include <unistd.h>

#include "catalog/catalog.h"
#include "common/embedded.h"
#include "common/json.h"
#include "common/text.h"
#include "core/commands.h"
#include "host/accelerator.h"
#include "host/proxy.h"
#include "host/session.h"
#include "host/shortcut.h"

namespace larkspan {
std::span<const EmbeddedFile> web_assets_br();
}

namespace larkspan::host {

namespace {

constexpr const char* product = "Larkspan";
constexpr const char* identifier = "com.larkspan.desktop";
constexpr const char* scheme = "larkspan";
constexpr size_t file_limit = 10 * 1024 * 1024;

// No network origin at all: the page reaches the host only through the message bridge.
constexpr const char* policy = "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
                               "img-src 'self' data: blob:; connect-src 'self'; worker-src 'self'; object-src 'none'; base-uri 'none'";

// LARKSPAN_TRACE=1 prints start-up stamps to stderr, in ms since the process started (as the kernel
// records it, to 10 ms), so one run shows where the time goes before the workbench is drawn.
class Trace {
public:
    static bool on()
    {
        static const bool enabled = std::getenv("LARKSPAN_TRACE") != nullptr;
        return enabled;
    }

    static void mark(const char* what)
    {
        if (!on()) return;
        std::fprintf(stderr, "larkspan-trace %8.1f ms %s\n", now_ms() - started_ms(), what);
    }

private:
    static double now_ms()
    {
        timespec t {};
        clock_gettime(CLOCK_BOOTTIME, &t);
        return static_cast<double>(t.tv_sec) * 1000 + static_cast<double>(t.tv_nsec) / 1e6;
    }

    // Field 22 of /proc/self/stat: start time in clock ticks after boot.
    static double started_ms()
    {
        static const double value = [] {
            std::ifstream in("/proc/self/stat");
            std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            auto close = stat.rfind(')');
            if (close == std::string::npos) return now_ms();
            std::istringstream fields(stat.substr(close + 2));
            std::string field;
            for (int i = 3; i <= 22 && fields >> field; ++i) {}
            return std::strtod(field.c_str(), nullptr) * 1000 / static_cast<double>(sysconf(_SC_CLK_TCK));
        }();
        return value;
    }
};

// In the page, under LARKSPAN_TRACE only: reports the front end's milestones through a handler of their own.
constexpr const char* trace_script = R"(
(() => {
  const post = (what) => window.webkit.messageHandlers.larkspanTrace.postMessage(what);
  document.addEventListener('DOMContentLoaded', () => post('page: DOM content loaded'));
  const seen = () => {
    if (!document.querySelector('nav .tool-row')) return false;
    post('page: workbench rendered');
    requestAnimationFrame(() => requestAnimationFrame(() => post('page: workbench drawn')));
    return true;
  };
  const observer = new MutationObserver(() => seen() && observer.disconnect());
  observer.observe(document, { childList: true, subtree: true });
})();
)";

template<typename T>
struct GObjectDeleter {
    void operator()(T* p) const
    {
        if (p) g_object_unref(p);
    }
};
template<typename T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

struct Asset {
    std::string type;
    std::string bytes;
};

std::string content_type(std::string_view path)
{
    if (path.ends_with(".html")) return "text/html";
    if (path.ends_with(".js")) return "text/javascript";
    if (path.ends_with(".css")) return "text/css";
    return "application/octet-stream";
}

Result<std::map<std::string, Asset>> decompress_assets()
{
    std::map<std::string, Asset> assets;
    for (auto const& file : web_assets_br()) {
        std::string path(file.path);
        if (path.ends_with(".br")) path.resize(path.size() - 3);
        std::string out;
        auto* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
        size_t available_in = file.bytes.size();
        auto const* next_in = reinterpret_cast<const uint8_t*>(file.bytes.data());
        BrotliDecoderResult result;
        do {
            uint8_t buffer[65536];
            size_t available_out = sizeof buffer;
            uint8_t* next_out = buffer;
            result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
            out.append(reinterpret_cast<char*>(buffer), sizeof buffer - available_out);
        } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
        BrotliDecoderDestroyInstance(state);
        if (result != BROTLI_DECODER_RESULT_SUCCESS) return fail("Embedded file " + path + " is damaged");
        assets.emplace(path, Asset {content_type(path), std::move(out)});
    }
    if (!assets.contains("index.html")) return fail("Embedded front end is missing index.html");
    return assets;
}

std::string new_uuid()
{
    unsigned char b[16];
    RAND_bytes(b, sizeof b);
    b[6] = (b[6] & 0x0F) | 0x40;
    b[8] = (b[8] & 0x3F) | 0x80;
    static constexpr char hex[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        s += hex[b[i] >> 4];
        s += hex[b[i] & 15];
    }
    return s;
}

std::string base64(std::string_view bytes)
{
    gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string out(encoded);
    g_free(encoded);
    return out;
}

// The keybinder service on X11; elsewhere there is no global-hotkey service.
class KeybinderService final : public HotkeyService {
public:
    explicit KeybinderService(void (*handler)(const char*, void*))
        : handler_(handler)
    {
        // keybinder grabs keys through X11; other display servers have no global-hotkey service here.
        auto* display = gdk_display_get_default();
        x11_ = display && std::string_view(G_OBJECT_TYPE_NAME(display)) == "GdkX11Display";
        if (x11_) keybinder_init();
    }
    std::optional<std::string> unavailable() const override
    {
        if (x11_) return std::nullopt;
        return std::string("Global shortcuts are not available on this display");
    }
    bool bind(const std::string& accelerator) override { return keybinder_bind(accelerator.c_str(), handler_, nullptr); }
    void unbind(const std::string& accelerator) override { keybinder_unbind(accelerator.c_str(), handler_); }

private:
    void (*handler_)(const char*, void*);
    bool x11_ = false;
};

class App;
App* the_app = nullptr;

struct Window {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool pinned = false;
};

class App {
public:
    App(std::map<std::string, Asset> assets, std::filesystem::path data_dir, DesktopOptions options)
        : assets_(std::move(assets))
        , data_dir_(std::move(data_dir))
        , options_(options)
        , commands_(core::Config {}, runner_)
        , hotkeys_(on_hotkey)
        , shortcuts_(hotkeys_, data_dir_)
    {
        auto web_data = data_dir_ / "webdata";
        auto* manager = webkit_website_data_manager_new("base-data-directory", web_data.c_str(), "base-cache-directory",
            (web_data / "cache").c_str(), nullptr);
        context_ = webkit_web_context_new_with_website_data_manager(manager);
        g_object_unref(manager);
        webkit_web_context_register_uri_scheme(context_, scheme, serve_asset, this, nullptr);
        auto* security = webkit_web_context_get_security_manager(context_);
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
        if (options_.automation) {
            webkit_web_context_set_automation_allowed(context_, TRUE);
            g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
        }
    }

    void start()
    {
        open_window("main", "index.html", 1674, 1050, true);
        shortcuts_.restore();
        // Readying the spare worker waits for it to start: off the main loop, so the page is served meanwhile.
        preparing_ = std::jthread([this] { runner_.prepare(); });
    }

    bool has_windows() const { return !windows_.empty(); }

private:
    std::map<std::string, Asset> assets_;
    std::filesystem::path data_dir_;
    DesktopOptions options_;
    runtime::Runner runner_;
    core::Commands commands_;
    KeybinderService hotkeys_;
    Shortcuts shortcuts_;
    WebKitWebContext* context_ = nullptr;
    std::map<std::string, Window> windows_;
    bool automation_has_main_ = false;
    std::jthread preparing_; // last, so it is joined before the runner goes

    // ---- windows ----------------------------------------------------------------------------

    Window& open_window(const std::string& label, const std::string& page, int width, int height, bool main)
    {
        auto* content = webkit_user_content_manager_new();
        webkit_user_content_manager_register_script_message_handler_with_reply(content, "larkspan", nullptr);
        auto* script = webkit_user_script_new("document.documentElement.dataset.host = 'desktop';",
            WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
        if (Trace::on()) {
            g_signal_connect(content, "script-message-received::larkspanTrace", G_CALLBACK(on_trace_message), nullptr);
            webkit_user_content_manager_register_script_message_handler(content, "larkspanTrace");
            auto* tracer = webkit_user_script_new(trace_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(content, tracer);
            webkit_user_script_unref(tracer);
        }

        auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content,
            "is-controlled-by-automation", options_.automation, nullptr));
        g_object_unref(content);
        auto* settings = webkit_web_view_get_settings(view);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
        // A tool window draws text and form controls, nothing a GPU speeds up. Accelerated compositing
        // without a GPU runs through Mesa's software GL, which costs about 100 MiB and a second of CPU
        // in the web process before the first frame; without it pages are painted directly.
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

        auto* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), product);
        gtk_window_set_default_size(GTK_WINDOW(window), width, height);
        if (main) {
            GdkGeometry geometry {};
            geometry.min_width = 840;
            geometry.min_height = 580;
            gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
        }
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

        auto& entry = windows_[label];
        entry = Window {label, window, view, false};
        auto* key = g_strdup(label.c_str());
        g_object_set_data_full(G_OBJECT(content), "larkspan-label", key, g_free);
        g_signal_connect(content, "script-message-with-reply-received::larkspan", G_CALLBACK(on_message), this);
        g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
        g_object_set_data_full(G_OBJECT(window), "larkspan-label", g_strdup(label.c_str()), g_free);
        g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), this);
        // A close request from the page (window.close(), or a driver ending its session) closes the window.
        g_signal_connect_swapped(view, "close", G_CALLBACK(gtk_widget_destroy), window);

        if (Trace::on()) g_signal_connect(view, "load-changed", G_CALLBACK(on_trace_load), nullptr);
        webkit_web_view_load_uri(view, (std::string(scheme) + "://app/" + page).c_str());
        Trace::mark("page load requested");
        gtk_widget_show_all(window);
        Trace::mark("window shown");
        return entry;
    }

    static void on_trace_load(WebKitWebView*, WebKitLoadEvent event, gpointer)
    {
        static constexpr const char* names[] = {"load started (web process up)", "load redirected", "load committed", "load finished"};
        if (event >= 0 && event < 4) Trace::mark(names[event]);
    }

    // Only the fixed milestone names of the trace script are printed.
    static void on_trace_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer)
    {
        auto* message = webkit_javascript_result_get_js_value(result);
        if (!jsc_value_is_string(message)) return;
        gchar* text = jsc_value_to_string(message);
        std::string_view what(text);
        if (what == "page: DOM content loaded" || what == "page: workbench rendered" || what == "page: workbench drawn") Trace::mark(text);
        g_free(text);
    }

    static void on_window_destroyed(GtkWidget* widget, gpointer data)
    {
        auto* app = static_cast<App*>(data);
        auto const* label = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "larkspan-label"));
        if (label) app->windows_.erase(label);
        if (app->windows_.empty()) gtk_main_quit();
    }

    // Links and navigations away from our own pages open nothing inside the app.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer)
    {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        auto const* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && g_str_has_prefix(uri, "larkspan://app/")) return FALSE;
        if (g_str_has_prefix(uri, "about:")) return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    // The driver's first browsing context is the main window. Any further one it asks for is a window
    // of its own whose label is neither "main" nor "tool-*", so tests can see what such a window may call.
    static WebKitWebView* on_create_automation_view(WebKitAutomationSession*, gpointer data)
    {
        auto* app = static_cast<App*>(data);
        auto it = app->windows_.find("main");
        if (!app->automation_has_main_ && it != app->windows_.end()) {
            app->automation_has_main_ = true;
            return it->second.view;
        }
        return app->open_window("automation-" + new_uuid(), "index.html", 1100, 800, false).view;
    }

    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data)
    {
        g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_automation_view), data);
    }

    // ---- the embedded front end ------------------------------------------------------------

    static void serve_asset(WebKitURISchemeRequest* request, gpointer data)
    {
        auto* app = static_cast<App*>(data);
        std::string path = webkit_uri_scheme_request_get_path(request);
        if (path.empty() || path == "/") path = "/index.html";
        auto it = app->assets_.find(path.substr(1));
        if (it == app->assets_.end()) {
            GError* error = g_error_new_literal(g_quark_from_static_string("larkspan"), 404, "Not found");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        auto const& asset = it->second;
        if (Trace::on()) Trace::mark(("served " + path).c_str());
        auto* stream = g_memory_input_stream_new_from_data(asset.bytes.data(), static_cast<gssize>(asset.bytes.size()), nullptr);
        auto* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset.bytes.size()));
        webkit_uri_scheme_response_set_content_type(response, asset.type.c_str());
        auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Security-Policy", policy);
        // With nosniff the type must be in the headers themselves, or style sheets are refused.
        soup_message_headers_append(headers, "Content-Type", asset.type.c_str());
        soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
    }

    // ---- the bridge -------------------------------------------------------------------------

    struct Call {
        WebKitScriptMessageReply* reply;
        JSCContext* context;
        std::string label;

        void value(const Json& v) const
        {
            auto text = v.stringify();
            auto* result = jsc_value_new_from_json(context, text.c_str());
            webkit_script_message_reply_return_value(reply, result);
            g_object_unref(result);
        }
        void error(const std::string& message) const { webkit_script_message_reply_return_error_message(reply, message.c_str()); }
    };

    // Every reply is delivered once; the call owns a reference to WebKit's reply object until then.
    using CallPtr = std::shared_ptr<Call>;

    static CallPtr make_call(WebKitScriptMessageReply* reply, JSCContext* context, std::string label)
    {
        webkit_script_message_reply_ref(reply);
        g_object_ref(context);
        return CallPtr(new Call {reply, context, std::move(label)}, [](Call* c) {
            webkit_script_message_reply_unref(c->reply);
            g_object_unref(c->context);
            delete c;
        });
    }

    static gboolean on_message(WebKitUserContentManager* content, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data)
    {
        auto* app = static_cast<App*>(data);
        auto const* label = static_cast<const char*>(g_object_get_data(G_OBJECT(content), "larkspan-label"));
        auto call = make_call(reply, jsc_value_get_context(message), label ? label : "");
        gchar* json = jsc_value_to_json(message, 0);
        auto parsed = Json::parse(json ? json : "null");
        g_free(json);
        if (!parsed || !parsed->is_object() || !parsed->get("command") || !parsed->get("command")->is_string()) {
            call->error("Malformed host call");
            return TRUE;
        }
        Json args = parsed->get("args") && parsed->get("args")->is_object() ? *parsed->get("args") : Json::object();
        app->dispatch(call, parsed->get("command")->as_string(), args);
        return TRUE;
    }

    using PlatformHandler = void (App::*)(const CallPtr&, const Json& args);
    struct PlatformEntry {
        std::string_view name;
        PlatformHandler handler;
    };

    void dispatch(const CallPtr& call, const std::string& command, const Json& args)
    {
        // Host commands are open to every window; platform operations only to "main" and "tool-*".
        static constexpr PlatformEntry host_table[] = {
            {"pop_out", &App::pop_out},
            {"api_request", &App::api_request},
            {"set_shortcut", &App::set_shortcut},
            {"clear_session", &App::clear_session},
            {"complete_login", &App::complete_login},
        };
        static constexpr PlatformEntry platform_table[] = {
            {"clipboard_read_text", &App::clipboard_read_text},
            {"clipboard_write_text", &App::clipboard_write_text},
            {"clipboard_read_image", &App::clipboard_read_image},
            {"open_file", &App::open_file},
            {"save_file", &App::save_file},
            {"open_external", &App::open_external},
            {"window_is_always_on_top", &App::window_is_always_on_top},
            {"window_set_always_on_top", &App::window_set_always_on_top},
            {"window_start_drag", &App::window_start_drag},
        };
        for (auto const& entry : host_table)
            if (entry.name == command) return (this->*entry.handler)(call, args);
        for (auto const& entry : platform_table)
            if (entry.name == command) {
                if (!window_may_use_platform(call->label)) return call->error("This window may not use " + command);
                return (this->*entry.handler)(call, args);
            }
        // Core commands: runs block, so they go to a thread and the reply comes back on the main loop.
        auto* commands = &commands_;
        if (Trace::on()) Trace::mark(("bridge: " + command + " called").c_str());
        std::thread([call = call, command, args, commands]() mutable {
            auto result = commands->call(command, args);
            if (Trace::on()) Trace::mark(("bridge: " + command + " answered").c_str());
            // The reply is released on the main loop only: the thread keeps no reference.
            auto* outcome = new std::pair<CallPtr, Result<Json>>(std::move(call), std::move(result));
            g_idle_add_full(
                G_PRIORITY_DEFAULT,
                [](gpointer p) -> gboolean {
                    auto* o = static_cast<std::pair<CallPtr, Result<Json>>*>(p);
                    if (o->second) o->first->value(*o->second);
                    else o->first->error(o->second.error().message);
                    return G_SOURCE_REMOVE;
                },
                outcome, [](gpointer p) { delete static_cast<std::pair<CallPtr, Result<Json>>*>(p); });
        }).detach();
    }

    static const std::string* string_arg(const Json& args, std::string_view name)
    {
        auto const* v = args.get(name);
        return v && v->is_string() ? &v->as_string() : nullptr;
    }

    Window* window_of(const CallPtr& call)
    {
        auto it = windows_.find(call->label);
        return it == windows_.end() ? nullptr : &it->second;
    }

    // ---- host commands ------------------------------------------------------------------------

    void pop_out(const CallPtr& call, const Json& args)
    {
        auto const* id = string_arg(args, "toolId");
        if (!id) return call->error("Missing or invalid argument: toolId");
        if (!valid_pop_out_id(*id)) return call->error("Invalid tool ID");
        open_window("tool-" + new_uuid(), "index.html?tool=" + *id, 1100, 800, false);
        call->value(Json());
    }

    void set_shortcut(const CallPtr& call, const Json& args)
    {
        auto const* text = string_arg(args, "shortcut");
        if (!text) return call->error("Missing or invalid argument: shortcut");
        auto result = shortcuts_.set(*text);
        if (!result) return call->error(result.error().message);
        call->value(Json());
    }

    // Service requests may take up to the proxy's time limit: they run on a thread of their own and
    // reply on the main loop, like the core commands.
    static void reply_off_thread(const CallPtr& call, std::function<Result<Json>()> work)
    {
        std::thread([call = call, work = std::move(work)]() mutable {
            auto* outcome = new std::pair<CallPtr, Result<Json>>(std::move(call), work());
            g_idle_add_full(
                G_PRIORITY_DEFAULT,
                [](gpointer p) -> gboolean {
                    auto* o = static_cast<std::pair<CallPtr, Result<Json>>*>(p);
                    if (o->second) o->first->value(*o->second);
                    else o->first->error(o->second.error().message);
                    return G_SOURCE_REMOVE;
                },
                outcome, [](gpointer p) { delete static_cast<std::pair<CallPtr, Result<Json>>*>(p); });
        }).detach();
    }

    void api_request(const CallPtr& call, const Json& args)
    {
        auto const* path = string_arg(args, "path");
        if (!path) return call->error("Missing or invalid argument: path");
        auto const* method = string_arg(args, "method");
        if (!method) return call->error("Missing or invalid argument: method");
        auto const* body = args.get("body");
        if (body && !body->is_null() && !body->is_string()) return call->error("Missing or invalid argument: body");
        std::optional<std::string> text;
        if (body && body->is_string()) text = body->as_string();
        reply_off_thread(call, [path = *path, method = *method, text = std::move(text), file = SessionFile {data_dir_}]() -> Result<Json> {
            auto response = TRY(host::api_request(path, method, text, file));
            return Json(JsonObject {{"status", response.status}, {"body", std::move(response.body)}});
        });
    }

    void complete_login(const CallPtr& call, const Json& args)
    {
        auto const* code = string_arg(args, "deviceCode");
        if (!code) return call->error("Missing or invalid argument: deviceCode");
        reply_off_thread(call, [code = *code, file = SessionFile {data_dir_}] { return host::complete_login(code, file); });
    }

    void clear_session(const CallPtr& call, const Json&)
    {
        auto result = host::clear_session(SessionFile {data_dir_});
        if (!result) return call->error(result.error().message);
        call->value(Json());
    }

    static void on_hotkey(const char*, void*)
    {
        if (!the_app) return;
        auto it = the_app->windows_.find("main");
        if (it == the_app->windows_.end()) return;
        auto* window = it->second.window;
        if (gtk_widget_get_visible(window)) {
            gtk_widget_hide(window);
        } else {
            gtk_widget_show(window);
            gtk_window_present(GTK_WINDOW(window));
        }
    }

    // ---- platform operations ----------------------------------------------------------------

    void clipboard_read_text(const CallPtr& call, const Json&)
    {
        auto* holder = new CallPtr(call);
        gtk_clipboard_request_text(
            gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
            [](GtkClipboard*, const gchar* text, gpointer p) {
                std::unique_ptr<CallPtr> c(static_cast<CallPtr*>(p));
                (*c)->value(Json(text ? text::decode_utf8_lossy(text) : std::string()));
            },
            holder);
    }

    void clipboard_write_text(const CallPtr& call, const Json& args)
    {
        auto const* text = string_arg(args, "text");
        if (!text) return call->error("Missing or invalid argument: text");
        auto* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        gtk_clipboard_set_text(clipboard, text->c_str(), static_cast<gint>(text->size()));
        gtk_clipboard_store(clipboard);
        call->value(Json());
    }

    void clipboard_read_image(const CallPtr& call, const Json&)
    {
        auto* holder = new CallPtr(call);
        gtk_clipboard_request_image(
            gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
            [](GtkClipboard*, GdkPixbuf* pixbuf, gpointer p) {
                std::unique_ptr<CallPtr> c(static_cast<CallPtr*>(p));
                if (!pixbuf) return (*c)->error("The clipboard holds no image");
                GObjectPtr<GdkPixbuf> rgba(gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0));
                int width = gdk_pixbuf_get_width(rgba.get()), height = gdk_pixbuf_get_height(rgba.get());
                int stride = gdk_pixbuf_get_rowstride(rgba.get());
                auto const* pixels = gdk_pixbuf_read_pixels(rgba.get());
                std::string bytes;
                bytes.reserve(static_cast<size_t>(width) * height * 4);
                for (int y = 0; y < height; ++y)
                    bytes.append(reinterpret_cast<const char*>(pixels + static_cast<size_t>(y) * stride), static_cast<size_t>(width) * 4);
                (*c)->value(Json(JsonObject {{"width", width}, {"height", height}, {"rgba", base64(bytes)}}));
            },
            holder);
    }

    static void on_open_response(GtkNativeDialog* dialog, gint response, gpointer)
    {
        auto call = *static_cast<CallPtr*>(g_object_get_data(G_OBJECT(dialog), "larkspan-call"));
        if (response != GTK_RESPONSE_ACCEPT) {
            call->value(Json());
        } else {
            gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
            std::filesystem::path picked = path ? path : "";
            g_free(path);
            std::error_code ec;
            auto size = std::filesystem::file_size(picked, ec);
            if (ec) call->error(ec.message());
            else if (size > file_limit) call->error("File exceeds 10 MiB");
            else {
                std::ifstream in(picked, std::ios::binary);
                std::string bytes(size, '\0');
                if (!in.read(bytes.data(), static_cast<std::streamsize>(size))) call->error("Cannot read " + picked.string());
                else call->value(Json(JsonObject {{"name", picked.filename().string()}, {"base64", base64(bytes)}}));
            }
        }
        g_object_unref(dialog);
    }

    void open_file(const CallPtr& call, const Json&)
    {
        auto* window = window_of(call);
        auto* chooser = gtk_file_chooser_native_new(nullptr, window ? GTK_WINDOW(window->window) : nullptr,
            GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
        g_object_set_data_full(G_OBJECT(chooser), "larkspan-call", new CallPtr(call), [](gpointer p) { delete static_cast<CallPtr*>(p); });
        g_signal_connect(chooser, "response", G_CALLBACK(on_open_response), nullptr);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    }

    static void on_save_response(GtkNativeDialog* dialog, gint response, gpointer)
    {
        auto& [call, data] = *static_cast<std::pair<CallPtr, std::string>*>(g_object_get_data(G_OBJECT(dialog), "larkspan-call"));
        if (response != GTK_RESPONSE_ACCEPT) {
            call->value(Json());
        } else {
            gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
            GError* error = nullptr;
            if (!path || !g_file_set_contents(path, data.data(), static_cast<gssize>(data.size()), &error)) {
                call->error(error ? error->message : "Cannot write the file");
                if (error) g_error_free(error);
            } else {
                call->value(Json());
            }
            g_free(path);
        }
        g_object_unref(dialog);
    }

    void save_file(const CallPtr& call, const Json& args)
    {
        auto const* name = string_arg(args, "name");
        auto const* text = string_arg(args, "text");
        auto const* encoded = string_arg(args, "base64");
        if (!name || (!text && !encoded)) return call->error("Missing or invalid argument: name");
        std::string bytes;
        if (text) {
            bytes = *text;
        } else {
            gsize length = 0;
            guchar* decoded = g_base64_decode(encoded->c_str(), &length);
            bytes.assign(reinterpret_cast<char*>(decoded), length);
            g_free(decoded);
        }
        auto* window = window_of(call);
        auto* chooser = gtk_file_chooser_native_new(nullptr, window ? GTK_WINDOW(window->window) : nullptr,
            GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
        gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
        gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), name->c_str());
        g_object_set_data_full(G_OBJECT(chooser), "larkspan-call", new std::pair<CallPtr, std::string>(call, std::move(bytes)),
            [](gpointer p) { delete static_cast<std::pair<CallPtr, std::string>*>(p); });
        g_signal_connect(chooser, "response", G_CALLBACK(on_save_response), nullptr);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    }

    void open_external(const CallPtr& call, const Json& args)
    {
        auto const* url = string_arg(args, "url");
        if (!url) return call->error("Missing or invalid argument: url");
        if (!openable_url(*url)) return call->error("Only mailto:, tel:, http: and https: addresses can be opened");
        auto* window = window_of(call);
        GError* error = nullptr;
        if (!gtk_show_uri_on_window(window ? GTK_WINDOW(window->window) : nullptr, url->c_str(), GDK_CURRENT_TIME, &error)) {
            std::string message = error ? error->message : "Cannot open the address";
            if (error) g_error_free(error);
            return call->error(message);
        }
        call->value(Json());
    }

    // The window system does not report keep-above reliably, so the host remembers what it set.
    void window_is_always_on_top(const CallPtr& call, const Json&)
    {
        auto* window = window_of(call);
        call->value(Json(window && window->pinned));
    }

    void window_set_always_on_top(const CallPtr& call, const Json& args)
    {
        auto const* value = args.get("value");
        if (!value || !value->is_bool()) return call->error("Missing or invalid argument: value");
        auto* window = window_of(call);
        if (!window) return call->error("No such window");
        window->pinned = value->as_bool();
        gtk_window_set_keep_above(GTK_WINDOW(window->window), window->pinned);
        call->value(Json());
    }

    void window_start_drag(const CallPtr& call, const Json& args)
    {
        auto* window = window_of(call);
        auto const* x = args.get("x");
        auto const* y = args.get("y");
        if (!window || !x || !x->is_number() || !y || !y->is_number()) return call->error("Missing or invalid argument: x");
        gtk_window_begin_move_drag(GTK_WINDOW(window->window), 1, static_cast<gint>(x->as_number()), static_cast<gint>(y->as_number()),
            GDK_CURRENT_TIME);
        call->value(Json());
    }
};

struct StartupConfig {
    Result<std::map<std::string, Asset>> assets = fail("not built");
    std::string catalog_error;
    pthread_t thread {};
};

// The configuration (embedded files, catalog) is built on a thread with an 8 MiB stack, while GTK starts.
bool start_configuration(StartupConfig& config)
{
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024);
    auto body = [](void* p) -> void* {
        auto* c = static_cast<StartupConfig*>(p);
        c->assets = decompress_assets();
        if (catalog::official_catalog().size() != 47) c->catalog_error = "The official catalog is incomplete";
        return nullptr;
    };
    int created = pthread_create(&config.thread, &attributes, body, &config);
    pthread_attr_destroy(&attributes);
    return created == 0;
}

}

int run_desktop(int argc, char** argv, DesktopOptions options)
{
    Trace::mark("main");
    StartupConfig config;
    if (!start_configuration(config)) {
        std::fprintf(stderr, "Could not start Larkspan: cannot create the configuration thread\n");
        return 101;
    }
    bool displayed = gtk_init_check(&argc, &argv);
    Trace::mark("gtk initialised");
    pthread_join(config.thread, nullptr);
    if (!displayed) {
        std::fprintf(stderr, "Could not start Larkspan: no display\n");
        return 101;
    }
    g_set_application_name(product);
    if (!config.assets) {
        std::fprintf(stderr, "Could not start Larkspan: %s\n", config.assets.error().message.c_str());
        return 101;
    }
    if (!config.catalog_error.empty()) {
        std::fprintf(stderr, "Could not start Larkspan: %s\n", config.catalog_error.c_str());
        return 101;
    }
    const char* data_home = g_get_user_data_dir();
    if (!data_home || !*data_home) {
        std::fprintf(stderr, "Could not start Larkspan: the user data directory is unknown\n");
        return 101;
    }
    std::filesystem::path data_dir = std::filesystem::path(data_home) / identifier;
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    if (ec) {
        std::fprintf(stderr, "Could not start Larkspan: %s\n", ec.message().c_str());
        return 101;
    }
    Trace::mark("configuration built");
    App app(std::move(*config.assets), data_dir, options);
    the_app = &app;
    Trace::mark("web context created");
    app.start();
    Trace::mark("start-up done, main loop entered");
    if (app.has_windows()) gtk_main();
    the_app = nullptr;
    return 0;
}

}
