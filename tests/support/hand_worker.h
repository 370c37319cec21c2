#pragma once
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace larkspan::testing {

// The test worker program driven by hand, as the runner drives it without a fork server.
struct HandDriven {
    pid_t pid = -1;
    int fd = -1; // our end of its standard input and output
};

// Starts the test worker with an empty environment, its standard input and output on one socket.
inline HandDriven spawn_hand_driven_worker()
{
    HandDriven worker;
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pair[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pair[1], STDOUT_FILENO);
    char program[] = LARKSPAN_BINARY_DIR "/larkspan-test-worker";
    char* argv[] = {program, nullptr};
    char* envp[] = {nullptr};
    EXPECT_EQ(::posix_spawn(&worker.pid, program, &actions, nullptr, argv, envp), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pair[1]);
    worker.fd = pair[0];
    return worker;
}

}
