#pragma once
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace larkspan::host {

// The system's global-hotkey service, behind an interface so the rules can be tested without one.
class HotkeyService {
public:
    virtual ~HotkeyService() = default;
    // A message when this display has no global-hotkey service at all.
    virtual std::optional<std::string> unavailable() const = 0;
    // Registers a GTK accelerator; false when the system refuses it (taken by another program).
    virtual bool bind(const std::string& accelerator) = 0;
    virtual void unbind(const std::string& accelerator) = 0;
};

// The active global shortcut and "shortcut.txt". A new accelerator is registered before the old one
// is released, so a refused change leaves the old shortcut working.
class Shortcuts {
public:
    Shortcuts(HotkeyService& service, std::filesystem::path data_directory);

    Result<void> set(std::string_view text);
    // At start-up: the text of "shortcut.txt" (or the default when it cannot be read), applied as is;
    // a failure leaves the application without a shortcut.
    void restore();

    std::optional<std::string> active() const;

private:
    HotkeyService& service_;
    std::filesystem::path directory_;
    mutable std::mutex mutex_;
    std::optional<std::string> active_; // GTK accelerator currently registered
};

}
