// larkspan-service: the account service, and its administration commands.
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/url.h"
#include "service/accounts.h"
#include "service/mail.h"
#include "service/options.h"
#include "service/service.h"
#include "service/postgres_storage.h"

using namespace larkspan;
using namespace larkspan::service;

namespace {

// Shown on stdout for --help with exit status 0, and on stderr after every usage failure.
constexpr const char* usage_text = R"(Usage:
  larkspan-service [OPTIONS]                      serve the account service
  larkspan-service [--data DIR] user add EMAIL --name NAME
                                                  add a verified account; the password is read
                                                  from standard input (one line)
  larkspan-service [--data DIR] user list
  larkspan-service [--data DIR] membership set EMAIL annual|lifetime [YYYY-MM-DD]
  larkspan-service [--data DIR] membership clear EMAIL

Options:
  --listen HOST:PORT          address to serve on (default 127.0.0.1:8787)
  --data DIR                  data folder (default $XDG_DATA_HOME/larkspan-service)
  --database URI              keep accounts in this PostgreSQL database (postgresql://…) instead of
                              SQLite in DATA/service.db; several instances may share one database;
                              the administration commands accept it too
  --database-pool N           PostgreSQL connections per instance (default 8)
  --public-url URL            address users reach the service at (default: from --listen)
  --allow-origin ORIGIN       let pages of ORIGIN call the API with credentials (repeatable)
  --releases DIR              folder of release files (default DATA/releases)
  --tls-cert FILE --tls-key FILE
                              serve HTTPS with this certificate and key
  --email-verification        new accounts must open a link sent to their address
  --smtp-url URL              send mail through this SMTP server (default: files in DATA/outbox)
  --smtp-user USER            SMTP user name
  --smtp-password-file FILE   file holding the SMTP password
  --mail-from ADDRESS         sender of the service's mail
)";

// Exits with status 2 after the usage text; an empty message prints only the usage text.
[[noreturn]] void usage_failure(const std::string& message)
{
    if (!message.empty()) std::cerr << "larkspan-service: " << message << "\n";
    std::cerr << usage_text;
    std::exit(2);
}

// Exits with status 1 and, unlike usage_failure, prints no usage text: for failures that are not
// about the command line.
[[noreturn]] void failure(const std::string& message)
{
    std::cerr << "larkspan-service: " << message << "\n";
    std::exit(1);
}

// Returns an empty string when neither variable holds an absolute path; parse_options then stops
// with "no data folder". For example, XDG_DATA_HOME=data is ignored, and HOME=/srv/svc gives
// /srv/svc/.local/share/larkspan-service.
std::string default_data_dir()
{
    // Relative values of XDG_DATA_HOME are invalid and ignored, as the base-directory rules say.
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && xdg[0] == '/') return std::string(xdg) + "/larkspan-service";
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return std::string(home) + "/.local/share/larkspan-service";
    return {};
}

// "HOST:PORT", with "[::1]:PORT" for IPv6.
void parse_listen(const std::string& value, Options& options)
{
    // The last colon separates the port, so in "[::1]:8787" the host is "[::1]" and the port
    // "8787". A colon at position 0 means an empty host and is refused.
    auto colon = value.rfind(':');
    if (colon == std::string::npos || colon == 0) usage_failure("--listen needs HOST:PORT");
    std::string host = value.substr(0, colon);
    std::string port = value.substr(colon + 1);
    // Brackets are stripped only when something lies between them, so "[::1]" becomes "::1" while
    // "[]" stays as given.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // The five-digit limit keeps std::stoi from overflowing before the range test; "99999" passes
    // the digit check and fails the 65535 bound.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535)
        usage_failure("--listen needs a port from 0 to 65535");
    options.listen_host = host;
    options.listen_port = std::stoi(port);
}

// The value must equal the origin that url::parse derives from it, so anything beyond that origin
// is refused, not trimmed.
std::string checked_origin(const std::string& value)
{
    auto parsed = url::parse(value);
    if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https") || parsed->origin() != value)
        usage_failure("--allow-origin needs an origin such as http://127.0.0.1:5173 (scheme, host and port only)");
    return value;
}

std::string checked_public_url(std::string value)
{
    while (value.ends_with('/'))
        value.pop_back();
    auto parsed = url::parse(value);
    if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https"))
        usage_failure("--public-url needs an http or https address");
    return value;
}

// Options before the subcommand; the words from the first non-option on.
std::vector<std::string> parse_options(int argc, char** argv, Options& options)
{
    // Skips argv[0]; from here on i indexes args, not argv.
    std::vector<std::string> args(argv + 1, argv + argc);
    std::vector<std::string> rest;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        std::optional<std::string> inline_value;
        // "--opt=value" is split at the first '=', so the value itself may contain further '='
        // signs.
        if (arg.starts_with("--") && arg.find('=') != std::string::npos) {
            inline_value = arg.substr(arg.find('=') + 1);
            arg = arg.substr(0, arg.find('='));
        }
        // Uses the inline value if there is one; otherwise it consumes the next word by advancing
        // i, so the loop does not see that word again. A missing word ends in a usage failure.
        auto value = [&]() -> std::string {
            if (inline_value) return *inline_value;
            if (i + 1 >= args.size()) usage_failure(arg + " needs a value");
            return args[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::cout << usage_text;
            std::exit(0);
        } else if (arg == "--listen") parse_listen(value(), options);
        else if (arg == "--data") options.data_dir = value();
        else if (arg == "--database") {
            options.database = value();
            // The rejected value is echoed through mask_password, not printed as given.
            if (!is_postgres_uri(options.database))
                usage_failure("--database needs a postgresql:// address, not " + mask_password(options.database));
        } else if (arg == "--database-pool") {
            auto text = value();
            // The three-character limit keeps std::stoi in range, and the result must lie from 1
            // to 100.
            if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos
                || std::stoi(text) < 1 || std::stoi(text) > 100)
                usage_failure("--database-pool needs a number from 1 to 100");
            options.database_pool = static_cast<size_t>(std::stoi(text));
        }
        else if (arg == "--public-url") options.public_url = checked_public_url(value());
        else if (arg == "--allow-origin") options.allowed_origins.push_back(checked_origin(value()));
        else if (arg == "--releases") options.releases_dir = value();
        else if (arg == "--tls-cert") options.tls_cert = value();
        else if (arg == "--tls-key") options.tls_key = value();
        else if (arg == "--email-verification" && !inline_value) options.email_verification = true;
        else if (arg == "--smtp-url") options.smtp_url = value();
        else if (arg == "--smtp-user") options.smtp_user = value();
        else if (arg == "--smtp-password-file") options.smtp_password_file = value();
        else if (arg == "--mail-from") options.mail_from = value();
        else if (arg.starts_with("-")) usage_failure("unknown option " + arg);
        else {
            // The first non-option word starts the command. Every later word is kept as is, which
            // is why "--name" after "user add EMAIL" reaches user_add and is not parsed as an
            // option.
            rest.assign(args.begin() + static_cast<long>(i), args.end());
            break;
        }
    }
    // A certificate without a key, or a key without a certificate, is refused.
    if (options.tls_cert.empty() != options.tls_key.empty()) usage_failure("--tls-cert and --tls-key go together");
    // The default is applied only after the loop, so a --data given anywhere among the options
    // wins.
    if (options.data_dir.empty()) options.data_dir = default_data_dir();
    if (options.data_dir.empty()) failure("no data folder: give --data DIR or set HOME");
    return rest;
}

// ---------------------------------------------------------------------------------------------
// Serving.

int serve(Options options)
{
    // Every thread inherits the blocked signals; only the waiter below receives them.
    sigset_t signals;
    // The set is blocked before Service::create and before the waiter starts, so every thread
    // created later inherits the mask.
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A client gone mid-reply must not end the process (TLS writes go through write()).
    std::signal(SIGPIPE, SIG_IGN);

    // Startup errors end the process with status 1 before anything is printed to stdout.
    auto created = Service::create(std::move(options));
    if (!created) failure(created.error().message);
    auto& service = **created;
    std::cout << "Larkspan account service at " << service.address() << std::endl;

    // Lets the main thread tell whether the waiter has already consumed a signal.
    std::atomic<bool> signalled = false;
    std::thread waiter([&] {
        int received = 0;
        // Returns with the pending SIGINT or SIGTERM taken off the queue; service.stop() then
        // makes listen() return in the main thread.
        sigwait(&signals, &received);
        signalled = true;
        service.stop();
    });
    service.listen();
    // listen() can also end by itself; the waiter is then still in sigwait.
    if (!signalled) pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Administration.

struct Admin {
    // Members are destroyed in reverse declaration order, so accounts, which is built from
    // *storage and *mailer, goes before the objects it was given.
    std::unique_ptr<Storage> storage;
    std::unique_ptr<Mailer> mailer;
    std::unique_ptr<Accounts> accounts;
};

Admin open_admin(Options options)
{
    // Accounts added here are verified by the administrator; no verification mail goes out.
    options.email_verification = false;
    // Runs before open_storage, since the SQLite database lives inside the data folder.
    if (auto made = make_data_dir(options.data_dir); !made) failure(made.error().message);
    // One command needs one connection, not a serving instance's pool.
    options.database_pool = 1;
    auto storage = open_storage(options);
    if (!storage) failure(storage.error().message);
    auto mailer = make_mailer(options);
    if (!mailer) failure(mailer.error().message);
    // accounts starts empty because it can only be made once storage and mailer belong to admin.
    Admin admin {std::move(*storage), std::move(*mailer), nullptr};
    admin.accounts = std::make_unique<Accounts>(options, *admin.storage, *admin.mailer);
    return admin;
}

User find_user(Storage& storage, const std::string& email)
{
    // The lookup uses the normalised address, and the messages below show that form.
    auto normal = Accounts::normalise_email(email);
    if (!normal) failure("not an e-mail address: " + email);
    // An error result means the lookup failed; an empty optional means no such account. Each case
    // has its own message.
    auto user = storage.user_by_email(*normal);
    if (!user) failure(user.error().message);
    if (!*user) failure("no account for " + *normal);
    return **user;
}

std::string read_password()
{
    // Echo is turned off only for a terminal; piped input is read without a prompt.
    bool terminal = ::isatty(STDIN_FILENO);
    termios saved {};
    if (terminal) {
        std::cerr << "Password: " << std::flush;
        if (::tcgetattr(STDIN_FILENO, &saved) == 0) {
            termios quiet = saved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
        }
    }
    std::string password;
    // Reads exactly one line; end of input without a line leaves got false.
    bool got = static_cast<bool>(std::getline(std::cin, password));
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        std::cerr << "\n";
    }
    if (!got) failure("no password on standard input");
    // A CRLF-terminated line, for example from a file written on Windows, loses its trailing
    // carriage return.
    if (password.ends_with('\r')) password.pop_back();
    return password;
}

int user_add(const Options& options, const std::vector<std::string>& args)
{
    // user add EMAIL --name NAME
    if (args.size() != 5 || args[3] != "--name") usage_failure("user add needs EMAIL --name NAME");
    // The password is read before any storage is opened, so empty standard input fails without
    // touching the database.
    std::string password = read_password();
    auto admin = open_admin(options);
    // sign_up runs with email verification off, as set in open_admin; the account is then marked
    // verified directly.
    auto user = admin.accounts->sign_up(args[2], password, args[4]);
    if (!user) failure(user.error().message);
    if (auto verified = admin.storage->set_email_verified(user->id); !verified) failure(verified.error().message);
    std::cout << "Added " << user->email << " (" << user->id << ")\n";
    return 0;
}

// Control characters in a name would break the one-line-per-account listing.
std::string one_line(std::string text)
{
    // Tabs and newlines are control characters too, so they cannot split a column or a row of the
    // tab-separated output.
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    return text;
}

int user_list(const Options& options, const std::vector<std::string>& args)
{
    if (args.size() != 2) usage_failure("user list takes no arguments");
    auto admin = open_admin(options);
    auto users = admin.storage->users();
    if (!users) failure(users.error().message);
    std::cout << "id\temail\tname\tverified\tmembership\n";
    for (auto const& user : *users) {
        // Memberships are fetched one query per user; the first failure aborts the whole listing.
        auto membership = admin.storage->membership(user.id);
        if (!membership) failure(membership.error().message);
        std::string shown = "-";
        if (*membership) {
            shown = (*membership)->plan;
            if (!(*membership)->paid_through.empty()) shown += " until " + (*membership)->paid_through;
        }
        std::cout << user.id << "\t" << one_line(user.email) << "\t" << one_line(user.name) << "\t"
                  << (user.email_verified ? "yes" : "no") << "\t" << shown << "\n";
    }
    return 0;
}

// YYYY-MM-DD naming a day of the calendar.
bool is_date(const std::string& text)
{
    // Checks the layout first, so the std::stoi calls below only ever see digits.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (text[i] < '0' || text[i] > '9') return false;
    // ok() rejects a month outside 1 to 12 and days the month lacks, such as a 30th of February; a
    // 29th of February passes only in leap years.
    std::chrono::year_month_day day {std::chrono::year(std::stoi(text.substr(0, 4))),
        std::chrono::month(static_cast<unsigned>(std::stoi(text.substr(5, 2)))),
        std::chrono::day(static_cast<unsigned>(std::stoi(text.substr(8, 2))))};
    return day.ok();
}

int membership_command(const Options& options, const std::vector<std::string>& args)
{
    // args[0] is "membership"; args[1] selects set or clear.
    if (args.size() >= 2 && args[1] == "set") {
        // membership set EMAIL PLAN [PAID-THROUGH]
        if (args.size() != 4 && args.size() != 5) usage_failure("membership set needs EMAIL annual|lifetime [YYYY-MM-DD]");
        if (args[3] != "annual" && args[3] != "lifetime") usage_failure("the plan is annual or lifetime");
        // An empty paid-through value means the membership is stored with no end date.
        std::string paid_through = args.size() == 5 ? args[4] : "";
        if (!paid_through.empty() && !is_date(paid_through)) usage_failure("the paid-through date is YYYY-MM-DD");
        auto admin = open_admin(options);
        User user = find_user(*admin.storage, args[2]);
        auto set = admin.storage->set_membership(user.id, Membership {args[3], paid_through});
        if (!set) failure(set.error().message);
        std::cout << "Membership of " << user.email << ": " << args[3] << (paid_through.empty() ? "" : " until " + paid_through) << "\n";
        return 0;
    }
    if (args.size() >= 2 && args[1] == "clear") {
        if (args.size() != 3) usage_failure("membership clear needs EMAIL");
        auto admin = open_admin(options);
        User user = find_user(*admin.storage, args[2]);
        // Passing std::nullopt removes the membership rather than storing an empty one.
        auto cleared = admin.storage->set_membership(user.id, std::nullopt);
        if (!cleared) failure(cleared.error().message);
        std::cout << "Membership of " << user.email << " cleared\n";
        return 0;
    }
    // usage_failure never returns, so the function needs no final return.
    usage_failure("membership needs set or clear");
}

}

int main(int argc, char** argv)
{
    Options options;
    // No command words means serving; options such as --listen only matter in that case.
    auto command = parse_options(argc, argv, options);
    if (command.empty()) return serve(std::move(options));
    // "user" followed by anything other than add or list falls through to the unknown-command
    // failure below.
    if (command[0] == "user" && command.size() >= 2 && command[1] == "add") return user_add(options, command);
    if (command[0] == "user" && command.size() >= 2 && command[1] == "list") return user_list(options, command);
    if (command[0] == "membership") return membership_command(options, command);
    usage_failure("unknown command " + command[0]);
}
