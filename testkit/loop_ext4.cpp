#include "loop_ext4.hpp"

#include "error_text.hpp"
#include "programs.hpp"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace siglog_test {
namespace {

// A free loop device attached to `image`, detaching itself once nothing
// has it open or mounted; an invalid descriptor, with errno, if none.
OwnedFd attach_loop_device(int image, std::string &device)
{
    const OwnedFd control(open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    // Another process may take the free device first: then ask again.
    for (int attempt = 0; control.valid() && attempt < 20; ++attempt) {
        const int n = ioctl(control.get(), LOOP_CTL_GET_FREE);
        const std::string path = "/dev/loop" + std::to_string(n);
        OwnedFd loop(n < 0 ? -1 : open(path.c_str(), O_RDWR | O_CLOEXEC));
        loop_config config = {};
        config.fd = static_cast<unsigned>(image);
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (loop.valid() && ioctl(loop.get(), LOOP_CONFIGURE, &config) == 0) {
            device = path;
            return loop;
        }
    }
    return OwnedFd();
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
    // The loop device holds the image once attached; this descriptor goes.
    const OwnedFd image_fd(open(image.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!image_fd.valid() || ftruncate(image_fd.get(), kib * 1024) != 0) {
        throw sys_error("image " + image);
    }
    if (run({"mkfs.ext4", "-q", "-F", "-m", "0", "-b", std::to_string(kBlockSize), image},
            {STDOUT_FILENO, STDERR_FILENO}) != 0) {
        throw std::runtime_error("mkfs.ext4 " + image + " failed");
    }
    loop_fd_ = attach_loop_device(image_fd.get(), device_);
    if (!loop_fd_.valid()) {
        throw sys_error("no loop device for " + image);
    }
}

LoopExt4::~LoopExt4()
{
    // Detaches now if nothing has it mounted; else, with autoclear, once the
    // last mount of it is gone.
    (void)ioctl(loop_fd_.get(), LOOP_CLR_FD, 0);
}

}  // namespace siglog_test
