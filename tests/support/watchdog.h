#pragma once
#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace larkspan::testing {

// Runs `body` in a child process; true when it exits with status 0 within the watchdog's 10 seconds.
// Only a hang, a crash or exhausted memory fails this, never a slow machine.
inline bool finishes_cleanly(const std::function<void()>& body)
{
    pid_t child = fork();
    if (child == 0) {
        body();
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    for (int waited = 0; waited < 1000; ++waited) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return false;
}

}
