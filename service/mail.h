#pragma once
#include <memory>
#include <string>

#include "common/result.h"
#include "service/options.h"

namespace larkspan::service {

struct MailMessage {
    std::string to;
    std::string subject;
    std::string text; // plain text body, UTF-8
};

class Mailer {
public:
    virtual ~Mailer() = default;
    virtual Result<void> send(const MailMessage& message) = 0;
};

// SMTP through libcurl when options.smtp_url is set; otherwise each message becomes one file
// in DATA/outbox (for development and tests), written atomically with owner-only mode.
Result<std::unique_ptr<Mailer>> make_mailer(const Options& options);

}
