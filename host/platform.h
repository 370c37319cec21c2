#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "host/shortcut.h"

// What the desktop commands need from the window system, behind one interface so the commands can be
// tested without a display and another shell can be added. Windows are named by their label.
namespace larkspan::host {

// Delivers one reply to the page: a JSON value or a message. Called once, on the main loop.
using Reply = std::function<void(Result<Json>)>;

// A file the user picked, already in the page's encoding.
struct PickedFile {
    std::string name;
    std::string base64;
};

// Bytes to save, as the page sent them.
struct FileContent {
    enum class Encoding { Text, Base64 };
    Encoding encoding = Encoding::Text;
    std::string data;
};

class Platform {
public:
    virtual ~Platform() = default;

    // Runs `work` off the main loop and hands its outcome to `done` on the main loop.
    virtual void in_background(std::function<Result<Json>()> work, Reply done) = 0;

    virtual void read_clipboard_text(std::function<void(std::string)> done) = 0;
    virtual void write_clipboard_text(const std::string& text) = 0;
    // {"width", "height", "rgba" (base64)}, or "The clipboard holds no image".
    virtual void read_clipboard_image(Reply done) = 0;

    // nullopt when the user cancels the dialog.
    virtual void open_file(std::string_view label, std::function<void(Result<std::optional<PickedFile>>)> done) = 0;
    // Reply null whether saved or cancelled; a message when writing fails.
    virtual void save_file(std::string_view label, std::string name, FileContent content, Reply done) = 0;

    virtual Result<void> open_url(std::string_view label, const std::string& url) = 0;

    // A window of its own for one tool, labelled "tool-<uuid>".
    virtual void open_tool_window(const std::string& tool_id) = 0;
    // nullopt when there is no window with this label.
    virtual std::optional<bool> window_pinned(std::string_view label) = 0;
    virtual Result<void> set_window_pinned(std::string_view label, bool pinned) = 0;
    virtual Result<void> start_window_drag(std::string_view label, int x, int y) = 0;

    virtual HotkeyService& hotkeys() = 0;
};

}
