/*
 * Starts helper programs through posix_spawnp with stderr sent to /dev/null; run() is spawn()
 * followed by a waitpid for that child.
 */
#include "programs.hpp"

#include "util.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

namespace siglog_bench {

pid_t spawn(std::vector<std::string> args)
{
    std::vector<char *> argv = siglog_test::c_argv(args);
    pid_t pid = -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

int run(std::vector<std::string> args)
{
    const pid_t pid = spawn(std::move(args));
    int status = 0;
    // A child killed by a signal has no exit status, so it gives -1 just as a failed spawn does.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

}  // namespace siglog_bench
