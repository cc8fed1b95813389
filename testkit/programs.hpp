// Running other programs (mkfs.ext4, strace, gnuplot), found on PATH, with
// the output the caller has no use for sent to /dev/null; whether one is on
// PATH, and the argument vector exec takes.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace siglog_test {

// Starts `args` with each of the descriptors `silenced` opened on /dev/null;
// its pid, or -1.
pid_t spawn(std::vector<std::string> args, std::initializer_list<int> silenced = {STDERR_FILENO});
// The same, then waits for its end: its exit status, or -1 if it could not
// start or did not exit.
int run(std::vector<std::string> args, std::initializer_list<int> silenced = {STDERR_FILENO});

// Whether an executable of that name is on PATH.
bool on_path(const std::string &name);

// Pointers into `args` with a null after them, as exec and spawn take them.
std::vector<char *> c_argv(std::vector<std::string> &args);

}  // namespace siglog_test
