#pragma once
#include <functional>
#include <memory>
#include <string>

#include "common/result.h"
#include "service/options.h"

namespace larkspan::service {

class Storage;
class Mailer;

// Creates the data folder owner-only (0700) when it does not exist yet; an existing one is kept.
Result<void> make_data_dir(const std::string& path);

// The storage the options name: the PostgreSQL database of `database`, else SQLite in the data folder.
Result<std::unique_ptr<Storage>> open_storage(const Options& options);

// One HTTP(S) server: the JSON API under /api, release files under /releases, and the web pages.
// Logs one line per request to standard error: method, route, status, milliseconds.
class Service {
public:
    // Opens the storage of the options (see open_storage) and the mailer of the options; binds the listen address.
    static Result<std::unique_ptr<Service>> create(Options options);
    // The same over storage and mail the caller provides (tests).
    static Result<std::unique_ptr<Service>> create(Options options, std::unique_ptr<Storage> storage, std::unique_ptr<Mailer> mailer);
    ~Service();

    // "http://127.0.0.1:8787" (or https) — the address actually bound.
    std::string address() const;
    int port() const;

    // Blocks until stop() is called (from another thread or a signal handler's thread).
    void listen();
    void stop();

private:
    struct Impl;
    explicit Service(std::unique_ptr<Impl>);
    std::unique_ptr<Impl> impl_;
};

}
