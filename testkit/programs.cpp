#include "programs.hpp"

#include "util.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace siglog_test {

pid_t spawn(std::vector<std::string> args, std::initializer_list<int> silenced)
{
    std::vector<char *> argv = c_argv(args);
    pid_t pid = -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (const int fd : silenced) {
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_WRONLY, 0);
    }
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

int run(std::vector<std::string> args, std::initializer_list<int> silenced)
{
    const pid_t pid = spawn(std::move(args), silenced);
    int status = 0;
    if (pid < 0) {
        return -1;
    }
    while (waitpid(pid, &status, 0) != pid) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace siglog_test
