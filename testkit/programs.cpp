/*
 * Starts programs with posix_spawnp, pointing chosen descriptors at /dev/null, and answers -1
 * where one cannot be started. run() builds on spawn() and reaps the child, whereas whoever calls
 * spawn() directly has to wait for the pid.
 */
#include "programs.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <sstream>
#include <utility>

namespace siglog_test {

pid_t spawn(std::vector<std::string> args, std::initializer_list<int> silenced)
{
    // The pointers lead into this function's own copy of the strings, so args must stay unchanged
    // until posix_spawnp returns.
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
    // An exit with 3 gives 3, while a death by signal gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool on_path(const std::string &name)
{
    const char *path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        // An empty entry, as in a::b, is skipped, not taken as the current directory.
        if (!dir.empty() && access(dir.append("/").append(name).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

std::vector<char *> c_argv(std::vector<std::string> &args)
{
    std::vector<char *> argv;
    argv.reserve(args.size() + 1);
    std::transform(args.begin(), args.end(), std::back_inserter(argv),
                   [](std::string &arg) { return arg.data(); });
    argv.push_back(nullptr);
    return argv;
}

}  // namespace siglog_test
