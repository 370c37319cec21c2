// The desktop program's start-up: the configuration built beside GTK's start, then the platform,
// the command bridge and the global shortcut wired together until the last window closes.
#include "host/gtk/app.h"

#include <gtk/gtk.h>
#include <pthread.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "catalog/catalog.h"
#include "core/commands.h"
#include "common/boot_data.h"
#include "host/bridge.h"
#include "host/gtk/assets.h"
#include "host/gtk/platform.h"
#include "host/shortcut.h"
#include "host/trace.h"

namespace larkspan::host {

namespace {

constexpr const char* product = "Larkspan";
constexpr const char* identifier = "com.larkspan.desktop";

struct StartupConfig {
    Result<gtk::Assets> assets = fail("not built");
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
        c->assets = gtk::decompress_assets();
        if (catalog::official_catalog().empty()) c->catalog_error = "The official catalog is incomplete";
        return nullptr;
    };
    int created = pthread_create(&config.thread, &attributes, body, &config);
    pthread_attr_destroy(&attributes);
    return created == 0;
}

// Everything the running program holds, in the order it is built; members go in reverse.
class App {
public:
    App(gtk::Assets& assets, const std::filesystem::path& data_dir, DesktopOptions options)
        : commands_(core::Config {}, runner_)
        , platform_(assets, data_dir, gtk::WindowsOptions {options.automation})
        , shortcuts_(platform_.hotkeys(), data_dir)
        , bridge_(BridgeServices {platform_, shortcuts_, SessionFile {data_dir},
              [this](std::string_view command, const Json& args) { return commands_.call(command, args); }})
    {
        platform_.connect(bridge_);
        auto& index = assets.at("index.html");
        index.bytes = with_boot_data(index.bytes, boot_data());
    }

    void start()
    {
        platform_.open_main_window();
        shortcuts_.restore();
        // Readying the spare worker waits for it to start: off the main loop, so the page is served meanwhile.
        preparing_ = std::jthread([this] { runner_.prepare(); });
    }

    bool has_windows() const { return platform_.has_windows(); }

private:
    // The answers to the page's first core calls, taken from the command table the page would ask.
    Json boot_data()
    {
        JsonObject data;
        for (const char* command : {"catalog", "config"})
            if (auto answer = commands_.call(command, Json(JsonObject {}))) data.append(command, std::move(*answer));
        return Json(std::move(data));
    }

    runtime::Runner runner_;
    core::Commands commands_;
    gtk::GtkPlatform platform_;
    Shortcuts shortcuts_;
    Bridge bridge_;
    std::jthread preparing_; // last, so it is joined before the runner goes
};

}

int run_desktop(int argc, char** argv, DesktopOptions options)
{
    trace::mark("main");
    StartupConfig config;
    if (!start_configuration(config)) {
        std::fprintf(stderr, "Could not start Larkspan: cannot create the configuration thread\n");
        return 101;
    }
    bool displayed = gtk_init_check(&argc, &argv);
    trace::mark("gtk initialised");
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
    trace::mark("configuration built");
    gtk::Assets assets = std::move(*config.assets);
    App app(assets, data_dir, options);
    trace::mark("host set up");
    app.start();
    trace::mark("start-up done, main loop entered");
    if (app.has_windows()) gtk_main();
    return 0;
}

}
