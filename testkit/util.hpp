// Small helpers the rest of the kit stands on: bounded waiting, the text of
// a failed system call, whole files, a full file system or pipe, programs on
// PATH.
#pragma once

#include "outcome.hpp"

#include <cerrno>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace siglog_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous bounds: they only decide when a test gives up, never its result.
inline constexpr auto kStartTimeout = 10s;
inline constexpr auto kWaitTimeout = 10s;
inline constexpr auto kMemcheckTimeout = 60s;  // valgrind starts and stops slowly

// Polls `check` until it holds or `timeout` passes; returns its last
// outcome, a failure saying how long it waited and the check's last why.
// For conditions that have no event to wait on (a state in /proc).
Outcome wait_until(const std::function<Outcome()> &check, Clock::duration timeout = kWaitTimeout);
// The same for a condition that cannot say why it does not hold.
Outcome wait_until(const std::function<bool()> &done, Clock::duration timeout = kWaitTimeout);

// "what: No such file or directory": what failed, and the text of `error`.
// Pass errno in where anything may run between the failure and the call.
std::string error_text(const std::string &what, int error = errno);
// The same as an exception.
std::runtime_error sys_error(const std::string &what, int error = errno);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &text);
// Appends to `path` (O_APPEND, as another writer of a log does); false if
// not all of it got there.
bool append_file(const std::string &path, const std::string &text);
// Writes to `fd` a block at a time and then byte by byte, until a write is
// refused; the errno that refused it (ENOSPC on a full disk, EAGAIN on a full
// non-blocking pipe).
int fill(int fd);
// Writes a new file at `path` until its file system has no room left; a
// failure with the errno text if it cannot be made or a write is refused for
// another reason.
Outcome fill_up(const std::string &path);

// Whether an executable of that name is on PATH.
bool on_path(const std::string &name);

// Pointers into `args` with a null after them, as exec and spawn take them.
std::vector<char *> c_argv(std::vector<std::string> &args);

}  // namespace siglog_test
