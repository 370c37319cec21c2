#include "host/gtk/platform.h"

#include <keybinder.h>
#include <openssl/rand.h>

#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

#include "common/random.h"
#include "host/trace.h"

namespace larkspan::host::gtk {

namespace {

constexpr const char* product = "Larkspan";
constexpr const char* scheme = "larkspan";
constexpr size_t file_limit = 10 * 1024 * 1024;

GtkPlatform* the_platform = nullptr;

std::string new_uuid()
{
    unsigned char b[16];
    RAND_bytes(b, sizeof b);
    return random::uuid_v4_from(std::string(reinterpret_cast<const char*>(b), sizeof b));
}

std::string base64(std::string_view bytes)
{
    GCharPtr encoded(g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size()));
    return std::string(encoded.get());
}

std::string decode_base64(const std::string& text)
{
    gsize length = 0;
    std::unique_ptr<guchar, GFree> decoded(g_base64_decode(text.c_str(), &length));
    return std::string(reinterpret_cast<char*>(decoded.get()), length);
}

struct ReplyUnref {
    void operator()(WebKitScriptMessageReply* r) const { webkit_script_message_reply_unref(r); }
};

// WebKit's reply object for one page call, held until the reply is given.
struct PageCall {
    std::unique_ptr<WebKitScriptMessageReply, ReplyUnref> reply;
    GObjectPtr<JSCContext> context;

    void answer(const Result<Json>& outcome) const
    {
        if (!outcome) return webkit_script_message_reply_return_error_message(reply.get(), outcome.error().message.c_str());
        auto text = outcome->stringify();
        auto result = adopt(jsc_value_new_from_json(context.get(), text.c_str()));
        webkit_script_message_reply_return_value(reply.get(), result.get());
    }
};

Reply reply_to(WebKitScriptMessageReply* reply, JSCContext* context)
{
    auto call = std::make_shared<PageCall>(std::unique_ptr<WebKitScriptMessageReply, ReplyUnref>(webkit_script_message_reply_ref(reply)),
        GObjectPtr<JSCContext>(JSC_CONTEXT(g_object_ref(context))));
    return [call](Result<Json> outcome) { call->answer(outcome); };
}

void on_trace_load(WebKitWebView*, WebKitLoadEvent event, gpointer)
{
    static constexpr const char* names[] = {"load started (web process up)", "load redirected", "load committed", "load finished"};
    if (event >= 0 && event < 4) trace::mark(names[event]);
}

// Only the fixed milestone names of the trace script are printed.
void on_trace_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer)
{
    auto* message = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(message)) return;
    GCharPtr text(jsc_value_to_string(message));
    std::string_view what(text.get());
    if (what == "page: DOM content loaded" || what == "page: workbench rendered" || what == "page: workbench drawn") trace::mark(text.get());
}

// Links and navigations away from our own pages open nothing inside the app.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer)
{
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    auto const* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && g_str_has_prefix(uri, "larkspan://app/")) return FALSE;
    if (g_str_has_prefix(uri, "about:")) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

}

KeybinderService::KeybinderService(void (*handler)(const char*, void*))
    : handler_(handler)
{
    // keybinder grabs keys through X11; other display servers have no global-hotkey service here.
    auto* display = gdk_display_get_default();
    x11_ = display && std::string_view(G_OBJECT_TYPE_NAME(display)) == "GdkX11Display";
    if (x11_) keybinder_init();
}

std::optional<std::string> KeybinderService::unavailable() const
{
    if (x11_) return std::nullopt;
    return std::string("Global shortcuts are not available on this display");
}

bool KeybinderService::bind(const std::string& accelerator) { return keybinder_bind(accelerator.c_str(), handler_, nullptr); }

void KeybinderService::unbind(const std::string& accelerator) { keybinder_unbind(accelerator.c_str(), handler_); }

GtkPlatform::GtkPlatform(const Assets& assets, const std::filesystem::path& data_dir, WindowsOptions options)
    : options_(options)
    , hotkeys_(on_hotkey)
{
    auto web_data = data_dir / "webdata";
    auto manager = adopt(webkit_website_data_manager_new("base-data-directory", web_data.c_str(), "base-cache-directory",
        (web_data / "cache").c_str(), nullptr));
    context_ = adopt(webkit_web_context_new_with_website_data_manager(manager.get()));
    trace::mark("web context created");
    webkit_web_context_register_uri_scheme(context_.get(), scheme, serve_asset, const_cast<Assets*>(&assets), nullptr);
    auto* security = webkit_web_context_get_security_manager(context_.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    if (options_.automation) {
        webkit_web_context_set_automation_allowed(context_.get(), TRUE);
        g_signal_connect(context_.get(), "automation-started", G_CALLBACK(on_automation_started), this);
    }
    the_platform = this;
}

GtkPlatform::~GtkPlatform() { the_platform = nullptr; }

void GtkPlatform::open_main_window() { open_window("main", "index.html", 1674, 1050, true); }

Window* GtkPlatform::find(std::string_view label)
{
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : &it->second;
}

GtkWindow* GtkPlatform::parent_for(std::string_view label)
{
    auto* window = find(label);
    return window ? GTK_WINDOW(window->window) : nullptr;
}

Window& GtkPlatform::open_window(const std::string& label, const std::string& page, int width, int height, bool main)
{
    auto content = adopt(webkit_user_content_manager_new());
    webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), "larkspan", nullptr);
    if (trace::on()) {
        // The page reports its milestones through this handler (web/src/bridge/trace.ts).
        g_signal_connect(content.get(), "script-message-received::larkspanTrace", G_CALLBACK(on_trace_message), nullptr);
        webkit_user_content_manager_register_script_message_handler(content.get(), "larkspanTrace");
    }

    // The view holds its own reference to the content manager; the window owns the view.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "user-content-manager", content.get(),
        "is-controlled-by-automation", options_.automation, nullptr));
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
    g_object_set_data_full(G_OBJECT(content.get()), "larkspan-label", g_strdup(label.c_str()), g_free);
    g_signal_connect(content.get(), "script-message-with-reply-received::larkspan", G_CALLBACK(on_message), this);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_object_set_data_full(G_OBJECT(window), "larkspan-label", g_strdup(label.c_str()), g_free);
    g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), this);
    // A close request from the page (window.close(), or a driver ending its session) closes the window.
    g_signal_connect_swapped(view, "close", G_CALLBACK(gtk_widget_destroy), window);

    if (trace::on()) g_signal_connect(view, "load-changed", G_CALLBACK(on_trace_load), nullptr);
    webkit_web_view_load_uri(view, (std::string(scheme) + "://app/" + page).c_str());
    trace::mark("page load requested");
    gtk_widget_show_all(window);
    trace::mark("window shown");
    return entry;
}

gboolean GtkPlatform::on_message(WebKitUserContentManager* content, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data)
{
    auto* self = static_cast<GtkPlatform*>(data);
    auto const* label = static_cast<const char*>(g_object_get_data(G_OBJECT(content), "larkspan-label"));
    auto done = reply_to(reply, jsc_value_get_context(message));
    GCharPtr json(jsc_value_to_json(message, 0));
    if (!self->bridge_) {
        done(fail("Malformed host call"));
        return TRUE;
    }
    self->bridge_->handle(label ? label : "", json ? json.get() : "null", std::move(done));
    return TRUE;
}

void GtkPlatform::on_window_destroyed(GtkWidget* widget, gpointer data)
{
    auto* self = static_cast<GtkPlatform*>(data);
    auto const* label = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "larkspan-label"));
    if (label) self->windows_.erase(label);
    if (self->windows_.empty()) gtk_main_quit();
}

// The driver's first browsing context is the main window. Any further one it asks for is a window
// of its own whose label is neither "main" nor "tool-*", so tests can see what such a window may call.
WebKitWebView* GtkPlatform::on_create_automation_view(WebKitAutomationSession*, gpointer data)
{
    auto* self = static_cast<GtkPlatform*>(data);
    auto* main = self->find("main");
    if (!self->automation_has_main_ && main) {
        self->automation_has_main_ = true;
        return main->view;
    }
    return self->open_window("automation-" + new_uuid(), "index.html", 1100, 800, false).view;
}

void GtkPlatform::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data)
{
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_automation_view), data);
}

void GtkPlatform::on_hotkey(const char*, void*)
{
    if (the_platform) the_platform->toggle_main();
}

void GtkPlatform::toggle_main()
{
    auto* main = find("main");
    if (!main) return;
    if (gtk_widget_get_visible(main->window)) {
        gtk_widget_hide(main->window);
    } else {
        gtk_widget_show(main->window);
        gtk_window_present(GTK_WINDOW(main->window));
    }
}

// The reply is released on the main loop only: the thread lets go of it before the work is done.
void GtkPlatform::in_background(std::function<Result<Json>()> work, Reply done)
{
    struct Job {
        std::function<Result<Json>()> work;
        Reply done;
    };
    struct Outcome {
        Reply done;
        Result<Json> result;
    };
    auto job = std::make_shared<Job>(std::move(work), std::move(done));
    try {
        std::thread([job] {
            auto* outcome = new Outcome {std::move(job->done), fail("")};
            outcome->result = job->work();
            g_idle_add_full(
                G_PRIORITY_DEFAULT,
                [](gpointer p) -> gboolean {
                    auto* o = static_cast<Outcome*>(p);
                    o->done(std::move(o->result));
                    return G_SOURCE_REMOVE;
                },
                outcome, [](gpointer p) { delete static_cast<Outcome*>(p); });
        }).detach();
    } catch (const std::system_error&) {
        // Out of threads: the page gets a message rather than the process ending.
        job->done(fail("Cannot start the request"));
    }
}

void GtkPlatform::read_clipboard_text(std::function<void(std::string)> done)
{
    gtk_clipboard_request_text(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        [](GtkClipboard*, const gchar* text, gpointer p) {
            std::unique_ptr<std::function<void(std::string)>> d(static_cast<std::function<void(std::string)>*>(p));
            (*d)(text ? text : "");
        },
        new std::function<void(std::string)>(std::move(done)));
}

void GtkPlatform::write_clipboard_text(const std::string& text)
{
    auto* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
    gtk_clipboard_store(clipboard);
}

void GtkPlatform::read_clipboard_image(Reply done)
{
    gtk_clipboard_request_image(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        [](GtkClipboard*, GdkPixbuf* pixbuf, gpointer p) {
            std::unique_ptr<Reply> d(static_cast<Reply*>(p));
            if (!pixbuf) return (*d)(fail("The clipboard holds no image"));
            auto rgba = adopt(gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0));
            int width = gdk_pixbuf_get_width(rgba.get()), height = gdk_pixbuf_get_height(rgba.get());
            int stride = gdk_pixbuf_get_rowstride(rgba.get());
            auto const* pixels = gdk_pixbuf_read_pixels(rgba.get());
            std::string bytes;
            bytes.reserve(static_cast<size_t>(width) * height * 4);
            for (int y = 0; y < height; ++y)
                bytes.append(reinterpret_cast<const char*>(pixels + static_cast<size_t>(y) * stride), static_cast<size_t>(width) * 4);
            (*d)(Json(JsonObject {{"width", width}, {"height", height}, {"rgba", base64(bytes)}}));
        },
        new Reply(std::move(done)));
}

namespace {

using PickedReply = std::function<void(Result<std::optional<PickedFile>>)>;

Result<std::optional<PickedFile>> read_picked(const std::filesystem::path& picked)
{
    std::error_code ec;
    auto size = std::filesystem::file_size(picked, ec);
    if (ec) return fail(ec.message());
    if (size > file_limit) return fail("File exceeds 10 MiB");
    std::ifstream in(picked, std::ios::binary);
    std::string bytes(size, '\0');
    if (!in.read(bytes.data(), static_cast<std::streamsize>(size))) return fail("Cannot read " + picked.string());
    return PickedFile {picked.filename().string(), base64(bytes)};
}

void on_open_response(GtkNativeDialog* dialog, gint response, gpointer)
{
    auto chooser = adopt(dialog); // the dialog's own reference, taken when it was shown
    auto const& done = *static_cast<PickedReply*>(g_object_get_data(G_OBJECT(dialog), "larkspan-call"));
    if (response != GTK_RESPONSE_ACCEPT) return done(std::optional<PickedFile>());
    GCharPtr path(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
    done(read_picked(path ? path.get() : ""));
}

struct SaveCall {
    Reply done;
    std::string bytes;
};

void on_save_response(GtkNativeDialog* dialog, gint response, gpointer)
{
    auto chooser = adopt(dialog);
    auto const& call = *static_cast<SaveCall*>(g_object_get_data(G_OBJECT(dialog), "larkspan-call"));
    if (response != GTK_RESPONSE_ACCEPT) return call.done(Json());
    GCharPtr path(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
    GErrorHolder error;
    if (!path || !g_file_set_contents(path.get(), call.bytes.data(), static_cast<gssize>(call.bytes.size()), error.out()))
        return call.done(std::unexpected(error.to_error("Cannot write the file")));
    call.done(Json());
}

}

void GtkPlatform::open_file(std::string_view label, PickedReply done)
{
    auto* chooser = gtk_file_chooser_native_new(nullptr, parent_for(label), GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    g_object_set_data_full(G_OBJECT(chooser), "larkspan-call", new PickedReply(std::move(done)), [](gpointer p) { delete static_cast<PickedReply*>(p); });
    g_signal_connect(chooser, "response", G_CALLBACK(on_open_response), nullptr);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void GtkPlatform::save_file(std::string_view label, std::string name, FileContent content, Reply done)
{
    std::string bytes = content.encoding == FileContent::Encoding::Text ? std::move(content.data) : decode_base64(content.data);
    auto* chooser = gtk_file_chooser_native_new(nullptr, parent_for(label), GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), name.c_str());
    g_object_set_data_full(G_OBJECT(chooser), "larkspan-call", new SaveCall {std::move(done), std::move(bytes)},
        [](gpointer p) { delete static_cast<SaveCall*>(p); });
    g_signal_connect(chooser, "response", G_CALLBACK(on_save_response), nullptr);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

Result<void> GtkPlatform::open_url(std::string_view label, const std::string& url)
{
    GErrorHolder error;
    if (!gtk_show_uri_on_window(parent_for(label), url.c_str(), GDK_CURRENT_TIME, error.out())) return std::unexpected(error.to_error("Cannot open the address"));
    return {};
}

void GtkPlatform::open_tool_window(const std::string& tool_id) { open_window("tool-" + new_uuid(), "index.html?tool=" + tool_id, 1100, 800, false); }

std::optional<bool> GtkPlatform::window_pinned(std::string_view label)
{
    auto* window = find(label);
    if (!window) return std::nullopt;
    return window->pinned;
}

Result<void> GtkPlatform::set_window_pinned(std::string_view label, bool pinned)
{
    auto* window = find(label);
    if (!window) return fail("No such window");
    window->pinned = pinned;
    gtk_window_set_keep_above(GTK_WINDOW(window->window), pinned);
    return {};
}

Result<void> GtkPlatform::start_window_drag(std::string_view label, int x, int y)
{
    auto* window = find(label);
    if (!window) return fail("No such window");
    gtk_window_begin_move_drag(GTK_WINDOW(window->window), 1, x, y, GDK_CURRENT_TIME);
    return {};
}

}
