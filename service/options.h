#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace larkspan::service {

struct Options {
    std::string listen_host = "127.0.0.1";
    int listen_port = 8787; // 0: any free port (tests)
    std::string data_dir;   // holds service.db, outbox/
    // Empty: SQLite in DATA/service.db. "postgresql://…": that database, shared by any number of
    // instances; it may carry a password, so it is only ever shown masked.
    std::string database;
    size_t database_pool = 8; // PostgreSQL connections per instance
    std::string public_url; // without a trailing "/"; empty: from the listen address
    std::vector<std::string> allowed_origins; // CORS: exact origins ("http://127.0.0.1:5173")
    std::string releases_dir;                 // empty: DATA/releases
    std::string tls_cert, tls_key;            // both or neither
    bool email_verification = false;
    std::string smtp_url;  // "smtps://host:465" etc.; empty: messages go to DATA/outbox
    std::string smtp_user, smtp_password_file, mail_from = "Larkspan <no-reply@localhost>";
    // Requests allowed per client address and per account within a minute on the sign-in,
    // sign-up, reset and device-code routes.
    int rate_limit_per_minute = 30;
};

// Cookies go out with Secure whenever browsers reach the service over HTTPS: its own TLS, or a
// TLS proxy in front of it named by the public URL.
inline bool secure_cookies(const Options& options)
{
    return !options.tls_cert.empty() || options.public_url.starts_with("https://");
}

}
