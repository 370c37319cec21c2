// The least a GTK 3 + WebKitGTK app does to draw a page: one window of the main window's size, software
// painting as the desktop host uses, and a one-line page that reports its second frame. Its start-up time and
// memory are the floor under the desktop host's figures on the same machine (bench/desktop_startup.mjs).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

double now_ms()
{
    timespec t {};
    clock_gettime(CLOCK_BOOTTIME, &t);
    return static_cast<double>(t.tv_sec) * 1000 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Field 22 of /proc/self/stat: start time in clock ticks after boot (the same clock the host's trace uses).
double started_ms()
{
    std::ifstream in("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i) {}
    return std::strtod(field.c_str(), nullptr) * 1000 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

const double started = started_ms();

void mark(const char* what) { std::fprintf(stderr, "floor-trace %8.1f ms %s\n", now_ms() - started, what); }

void on_drawn(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) { mark("page drawn"); }

constexpr const char* page = "<!doctype html><html><body><nav>floor</nav><script>"
                             "requestAnimationFrame(() => requestAnimationFrame(() => webkit.messageHandlers.drawn.postMessage(1)));"
                             "</script></body></html>";

}

int main(int argc, char** argv)
{
    mark("main");
    gtk_init(&argc, &argv);
    mark("gtk initialised");
    auto* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(content, "drawn");
    g_signal_connect(content, "script-message-received::drawn", G_CALLBACK(on_drawn), nullptr);
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_web_view_load_html(view, page, "about:blank");
    mark("page load requested");
    auto* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1674, 1050);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
