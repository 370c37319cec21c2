/*
 * Keeps one global shortcut registered with the hotkey service and stores its text in
 * "shortcut.txt" under the data directory. set turns the text into a GTK accelerator, registers
 * it, releases the previous one, records it in active_ under the mutex and then writes the text;
 * restore reads the stored text at start-up and sends it through set. active reads the registered
 * accelerator under the same mutex.
 */
#include "host/shortcut.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "common/text.h"
#include "host/accelerator.h"

namespace larkspan::host {

namespace {

// Writes a ".tmp" sibling and renames it over the target, so readers see the old text or the whole
// new one; the inner block closes the stream before the rename.
Result<void> replace_file(const std::filesystem::path& path, std::string_view text)
{
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail(ec.message());
    auto temporary = path;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) return fail(std::strerror(errno));
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.flush();
        // A failed write or flush leaves the stream bad; strerror reports the errno of that
        // moment.
        if (!out) return fail(std::strerror(errno));
    }
    std::filesystem::rename(temporary, path, ec);
    if (ec) return fail(ec.message());
    return {};
}

}

Shortcuts::Shortcuts(HotkeyService& service, std::filesystem::path data_directory)
    : service_(service)
    , directory_(std::move(data_directory))
{
}

Result<void> Shortcuts::set(std::string_view text)
{
    auto parsed = parse_accelerator(text);
    if (!parsed) return fail("Invalid shortcut");
    auto accelerator = gtk_accelerator(*parsed);
    if (!accelerator) return fail("Invalid shortcut");
    // Checked before locking or binding, so a display without the service reports the service's
    // own message.
    if (auto message = service_.unavailable()) return fail(*message);

    std::lock_guard lock(mutex_);
    // The hotkey service keeps every registration, so binding the active combination again would
    // run the handler twice per press and the window would show and hide at once.
    if (active_ != *accelerator) {
        // A refused bind changes nothing: the old accelerator stays registered and active_ keeps
        // it.
        if (!service_.bind(*accelerator)) return fail("Shortcut is already in use");
        if (active_) service_.unbind(*active_);
        active_ = *accelerator;
    }
    // The file is written even when the accelerator was already active; a write failure is
    // returned while the binding stays in place.
    return replace_file(directory_ / "shortcut.txt", text);
}

void Shortcuts::restore()
{
    std::string text(default_shortcut);
    std::ifstream in(directory_ / "shortcut.txt", std::ios::binary);
    if (in) {
        std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A read error short of end of file keeps the default, and so does stored text that is not
        // valid UTF-8.
        if (in.good() || in.eof()) {
            if (text::is_valid_utf8(stored)) text = std::move(stored);
        }
    }
    (void)set(text);
}

std::optional<std::string> Shortcuts::active() const
{
    std::lock_guard lock(mutex_);
    return active_;
}

}
