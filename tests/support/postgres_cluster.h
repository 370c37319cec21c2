#pragma once
// A throwaway PostgreSQL cluster for the service tests: made in a temporary folder at first use,
// reachable only through a Unix socket in that folder, stopped and removed when the process ends.
// Each test gets an empty schema of its own in it.
#include <fcntl.h>
#include <libpq-fe.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <glob.h>
#include <mutex>
#include <string>

namespace larkspan::test {

class PostgresCluster {
public:
    // The process's cluster, started on the first call. When it could not start, error() says why
    // and the caller fails the test: a missing server must never pass as a skipped case.
    static PostgresCluster& shared()
    {
        static PostgresCluster cluster;
        return cluster;
    }

    const std::string& error() const { return error_; }
    bool running() const { return error_.empty(); }
    const std::string& socket_dir() const { return dir_; }

    // A connection URI whose search path is a new, empty schema of this cluster.
    std::string fresh_database_uri()
    {
        std::string schema = "test_" + std::to_string(::getpid()) + "_" + std::to_string(++schemas_);
        std::string admin = base_uri();
        PGconn* conn = PQconnectdb(admin.c_str());
        bool made = false;
        if (PQstatus(conn) == CONNECTION_OK) {
            // The name is made here from digits and letters only.
            PGresult* result = PQexec(conn, ("CREATE SCHEMA " + schema).c_str());
            made = PQresultStatus(result) == PGRES_COMMAND_OK;
            if (!made) error_ = PQresultErrorMessage(result);
            PQclear(result);
        } else {
            error_ = PQerrorMessage(conn);
        }
        PQfinish(conn);
        if (!made) return {};
        return base_uri() + "&options=-csearch_path%3D" + schema;
    }

    PostgresCluster(const PostgresCluster&) = delete;
    PostgresCluster& operator=(const PostgresCluster&) = delete;

    ~PostgresCluster()
    {
        if (!dir_.empty() && started_) (void)run(bin_ + "/pg_ctl -D " + dir_ + "/data -m immediate -w stop >/dev/null 2>&1");
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }

private:
    PostgresCluster()
    {
        bin_ = server_bin();
        if (bin_.empty()) {
            error_ = "PostgreSQL server programs not found under /usr/lib/postgresql/*/bin (scripts/setup installs them)";
            return;
        }
        std::string pattern = (std::filesystem::temp_directory_path() / "larkspan-pg-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            error_ = "could not make a temporary folder for PostgreSQL";
            return;
        }
        dir_ = pattern;
        // The server refuses to run as root; it runs as an unprivileged user who owns the folder.
        if (::geteuid() == 0 && ::chown(dir_.c_str(), nobody_uid(), nobody_gid()) != 0) {
            error_ = "could not hand " + dir_ + " to the unprivileged user";
            return;
        }
        auto data = template_dir();
        if (data.empty()) return;
        // Copied by this process, which may reach folders the unprivileged user cannot; cp keeps the owner.
        if (std::system(("cp -a " + data + " " + dir_ + "/data").c_str()) != 0) {
            error_ = "could not copy the PostgreSQL cluster template";
            return;
        }
        std::string settings = "-k " + dir_ + " -c listen_addresses= -c fsync=off -c full_page_writes=off "
                               "-c synchronous_commit=off -c max_connections=200 -c shared_buffers=16MB";
        if (run(bin_ + "/pg_ctl -D " + dir_ + "/data -l " + dir_ + "/server.log -o \"" + settings + "\" -w start >/dev/null") != 0) {
            error_ = "PostgreSQL did not start; see " + dir_ + "/server.log";
            return;
        }
        started_ = true;
    }

    std::string base_uri() const
    {
        std::string encoded;
        for (char c : dir_)
            encoded += c == '/' ? std::string("%2F") : std::string(1, c);
        return "postgresql:///postgres?host=" + encoded + "&user=larkspan";
    }

    static std::string server_bin()
    {
        glob_t found {};
        std::string bin;
        if (::glob("/usr/lib/postgresql/*/bin/initdb", 0, nullptr, &found) == 0 && found.gl_pathc > 0)
            bin = std::filesystem::path(found.gl_pathv[found.gl_pathc - 1]).parent_path().string();
        ::globfree(&found);
        if (!bin.empty() && !std::filesystem::exists(bin + "/pg_ctl")) bin.clear();
        return bin;
    }

    static unsigned nobody_uid() { return 65534; }
    static unsigned nobody_gid() { return 65534; }

    // `command` through the shell, as the unprivileged user when this process is root.
    static int run(const std::string& command)
    {
        std::string line = ::geteuid() == 0
            ? "setpriv --reuid=" + std::to_string(nobody_uid()) + " --regid=" + std::to_string(nobody_gid())
                + " --clear-groups sh -c '" + command + "'"
            : command;
        return std::system(line.c_str());
    }

    // initdb takes seconds; its output is made once per build folder and copied for each process.
    std::string template_dir()
    {
        std::string base = LARKSPAN_BINARY_DIR "/pg-test-template";
        std::string lock_path = base + ".lock";
        int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
            error_ = "could not lock " + lock_path;
            if (lock >= 0) ::close(lock);
            return {};
        }
        std::string result = base + "/data";
        if (!std::filesystem::exists(result + "/PG_VERSION")) {
            std::error_code ignored;
            std::filesystem::remove_all(base, ignored);
            std::string scratch = dir_ + "/template";
            if (run(bin_ + "/initdb -D " + scratch + " -U larkspan -A trust --no-locale -E UTF8 --no-sync --no-instructions >/dev/null") != 0
                || !std::filesystem::create_directories(base, ignored)
                || std::system(("cp -a " + scratch + " " + result + " && rm -rf " + scratch).c_str()) != 0) {
                error_ = "initdb failed for the PostgreSQL test cluster";
                result.clear();
            }
        }
        ::close(lock);
        return result;
    }

    std::string bin_, dir_, error_;
    bool started_ = false;
    std::atomic<int> schemas_ = 0;
};

}
