/*
 * Polls conditions with a growing pause and does the file, errno and PATH chores of the tests.
 * Failure is reported differently by each: write_file throws, append_file returns false,
 * wait_until and fill_up return a failed Outcome, and read_file gives an empty string. fill_up
 * rests on fill, whose errno tells a full disk from another refusal.
 */
#include "util.hpp"

#include "owned_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace siglog_test {
namespace {

// "2.5 s".
std::string seconds_text(Clock::duration span)
{
    std::ostringstream text;
    text << std::chrono::duration<double>(span).count() << " s";
    return text.str();
}

}  // namespace

Outcome wait_until(const std::function<Outcome()> &check, Clock::duration timeout)
{
    const auto deadline = Clock::now() + timeout;
    std::chrono::microseconds pause{50};
    for (long checks = 1;; ++checks) {
        // Checked before the deadline is looked at, so it runs at least once, and once more after
        // the last sleep. A check that itself blocks is not cut short.
        Outcome last = check();
        if (last) {
            return last;
        }
        if (Clock::now() > deadline) {
            return Outcome::failure("still not so after " + seconds_text(timeout) + " (" +
                                    std::to_string(checks) + " checks): " + last.why());
        }
        std::this_thread::sleep_for(pause);
        // Doubles from 50 microseconds up to 2000: quick conditions are seen soon, slow ones do
        // not keep a processor busy.
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::microseconds{2000});
    }
}

Outcome wait_until(const std::function<bool()> &done, Clock::duration timeout)
{
    return wait_until(
        [&] { return done() ? Outcome::success() : Outcome::failure("the condition is false"); },
        timeout);
}

std::string error_text(const std::string &what, int error)
{
    return what + ": " + std::strerror(error);
}

std::runtime_error sys_error(const std::string &what, int error)
{
    return std::runtime_error(error_text(what, error));
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // A file that cannot be opened yields "", just like an empty one.
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
    // The flush brings out errors still hidden by the buffer; a failed open also ends here.
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path);
    }
}

bool append_file(const std::string &path, const std::string &text)
{
    // No O_CREAT: a missing file gives false and is not made.
    const OwnedFd fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    return fd.valid() &&
           write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

int fill(int fd)
{
    const std::string block(4096, 'f');
    // Near the end a whole block may be refused while less still fits, so single bytes use up the
    // rest. The errno returned is that of the refused one-byte write. A pipe must be non-blocking,
    // or this would wait for a reader.
    while (write(fd, block.data(), block.size()) > 0 || write(fd, block.data(), 1) > 0) {
    }
    return errno;
}

Outcome fill_up(const std::string &path)
{
    const OwnedFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        return Outcome::failure(error_text("cannot create " + path));
    }
    // The file is left in place, since it is what keeps the disk full; the caller removes it to
    // make room.
    if (const int refused = fill(fd.get()); refused != ENOSPC) {
        return Outcome::failure(
            error_text("filling " + path + " stopped before the disk was full", refused));
    }
    return Outcome::success();
}

bool on_path(const std::string &name)
{
    const char *path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        // Empty PATH entries are skipped, and an unset PATH gives no directories at all.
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
    // The pointers lead into the strings of `args`, which must stay alive and unchanged while the
    // result is used.
    std::transform(args.begin(), args.end(), std::back_inserter(argv),
                   [](std::string &arg) { return arg.data(); });
    argv.push_back(nullptr);
    return argv;
}

}  // namespace siglog_test
