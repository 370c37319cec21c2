#pragma once
#include <memory>
#include <string>

#include <glib-object.h>

#include "common/result.h"

// Owning holders for what GLib hands out, so every path releases it once.
namespace larkspan::host::gtk {

struct GObjectUnref {
    void operator()(gpointer p) const
    {
        if (p) g_object_unref(p);
    }
};
template<typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Takes over a reference the caller already holds (a "transfer full" return).
template<typename T>
GObjectPtr<T> adopt(T* object)
{
    return GObjectPtr<T>(object);
}

struct GFree {
    void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

struct GErrorFree {
    void operator()(GError* e) const
    {
        if (e) g_error_free(e);
    }
};

// Pass `out()` where GLib wants a GError**; the error is freed with the holder.
class GErrorHolder {
public:
    GError** out() { return &error_; }
    explicit operator bool() const { return error_ != nullptr; }
    ~GErrorHolder() { GErrorFree {}(error_); }
    GErrorHolder() = default;
    GErrorHolder(const GErrorHolder&) = delete;
    GErrorHolder& operator=(const GErrorHolder&) = delete;

    // Our error type at the edge: GLib's message, or `fallback` when GLib gave none.
    Error to_error(std::string fallback) const { return Error {error_ && error_->message ? error_->message : std::move(fallback)}; }

private:
    GError* error_ = nullptr;
};

}
