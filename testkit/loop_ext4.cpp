#include "loop_ext4.hpp"

#include "util.hpp"

#include <fcntl.h>
#include <linux/loop.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace siglog_test {
namespace {

std::runtime_error failure(const std::string &what)
{
    return std::runtime_error(what + ": " + std::strerror(errno));
}

// Runs mkfs.ext4 on `image`, its output silenced; whether it succeeded.
bool make_ext4(const std::string &image)
{
    std::vector<std::string> args = {
        "mkfs.ext4", "-q", "-F", "-m", "0", "-b", std::to_string(LoopExt4::kBlockSize), image};
    std::vector<char *> argv = c_argv(args);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    return rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

}  // namespace

std::string loop_ext4_unavailable()
{
    if (geteuid() != 0) {
        return "a loop device needs root";
    }
    if (access("/dev/loop-control", R_OK | W_OK) != 0) {
        return "no /dev/loop-control here";
    }
    if (!on_path("mkfs.ext4")) {
        return "mkfs.ext4 is not installed (e2fsprogs)";
    }
    return {};
}

LoopExt4::LoopExt4(const std::string &image, long kib)
{
    const int image_fd = open(image.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (image_fd < 0 || ftruncate(image_fd, kib * 1024) != 0) {
        const int why = errno;
        if (image_fd >= 0) {
            close(image_fd);
        }
        errno = why;
        throw failure("image " + image);
    }
    if (!make_ext4(image)) {
        close(image_fd);
        throw std::runtime_error("mkfs.ext4 " + image + " failed");
    }
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    // Another process may take the free device first: then ask again.
    for (int attempt = 0; control >= 0 && loop_fd_ < 0 && attempt < 20; ++attempt) {
        const int n = ioctl(control, LOOP_CTL_GET_FREE);
        const std::string device = "/dev/loop" + std::to_string(n);
        const int fd = n < 0 ? -1 : open(device.c_str(), O_RDWR | O_CLOEXEC);
        loop_config config = {};
        config.fd = static_cast<unsigned>(image_fd);
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (fd >= 0 && ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
            loop_fd_ = fd;
            device_ = device;
        } else if (fd >= 0) {
            close(fd);
        }
    }
    const int why = errno;
    if (control >= 0) {
        close(control);
    }
    close(image_fd);  // the loop device holds the image now
    if (loop_fd_ < 0) {
        errno = why;
        throw failure("no loop device for " + image);
    }
}

LoopExt4::~LoopExt4()
{
    // Detaches now if nothing has it mounted; else, with autoclear, once the
    // last mount of it is gone.
    (void)ioctl(loop_fd_, LOOP_CLR_FD, 0);
    close(loop_fd_);
}

}  // namespace siglog_test
