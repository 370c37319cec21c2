#pragma once
#include <map>
#include <memory>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "host/bridge.h"
#include "host/gtk/assets.h"
#include "host/gtk/gobject.h"
#include "host/platform.h"

namespace larkspan::host::gtk {

// The keybinder service on X11; elsewhere there is no global-hotkey service.
class KeybinderService final : public HotkeyService {
public:
    explicit KeybinderService(void (*handler)(const char*, void*));
    std::optional<std::string> unavailable() const override;
    bool bind(const std::string& accelerator) override;
    void unbind(const std::string& accelerator) override;

private:
    void (*handler_)(const char*, void*);
    bool x11_ = false;
};

struct Window {
    std::string label;
    GtkWidget* window = nullptr; // owned by GTK; gone once "destroy" has run
    WebKitWebView* view = nullptr;
    bool pinned = false;
};

struct WindowsOptions {
    bool automation = false; // WebKit automation, for WebDriver-driven tests only
};

// The platform on GTK 3 and WebKitGTK: one web context serving the embedded front end, the windows
// showing it, and the page's messages handed to the bridge.
class GtkPlatform final : public Platform {
public:
    GtkPlatform(const Assets& assets, const std::filesystem::path& data_dir, WindowsOptions options);
    ~GtkPlatform() override;

    // Messages from every window go to `bridge` from now on.
    void connect(Bridge& bridge) { bridge_ = &bridge; }
    void open_main_window();
    bool has_windows() const { return !windows_.empty(); }

    void in_background(std::function<Result<Json>()> work, Reply done) override;
    void read_clipboard_text(std::function<void(std::string)> done) override;
    void write_clipboard_text(const std::string& text) override;
    void read_clipboard_image(Reply done) override;
    void open_file(std::string_view label, std::function<void(Result<std::optional<PickedFile>>)> done) override;
    void save_file(std::string_view label, std::string name, FileContent content, Reply done) override;
    Result<void> open_url(std::string_view label, const std::string& url) override;
    void open_tool_window(const std::string& tool_id) override;
    std::optional<bool> window_pinned(std::string_view label) override;
    Result<void> set_window_pinned(std::string_view label, bool pinned) override;
    Result<void> start_window_drag(std::string_view label, int x, int y) override;
    HotkeyService& hotkeys() override { return hotkeys_; }

private:
    Window& open_window(const std::string& label, const std::string& page, int width, int height, bool main);
    Window* find(std::string_view label);
    GtkWindow* parent_for(std::string_view label);
    void toggle_main();

    static void on_hotkey(const char*, void*);
    static gboolean on_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer);
    static void on_window_destroyed(GtkWidget*, gpointer);
    static WebKitWebView* on_create_automation_view(WebKitAutomationSession*, gpointer);
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession*, gpointer);

    WindowsOptions options_;
    GObjectPtr<WebKitWebContext> context_;
    std::map<std::string, Window, std::less<>> windows_;
    Bridge* bridge_ = nullptr;
    bool automation_has_main_ = false;
    KeybinderService hotkeys_;
};

}
