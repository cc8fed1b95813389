// A small ext4 file system on a loop device, for a /tmp that has what tmpfs
// lacks (chattr +a). Root only. The loop device detaches itself once the
// image is neither open here nor mounted, however the test ends.
#pragma once

#include "faults.hpp"
#include "owned_fd.hpp"

#include <string>

namespace siglog_test {

// Why no loop-mounted ext4 can be made here (not root, no loop devices, no
// mkfs.ext4); empty when one can.
std::string loop_ext4_unavailable();

class LoopExt4 {
public:
    // Makes `image` a file system of `kib` KiB with 4 KiB blocks and none
    // reserved for root (mkfs.ext4 -m 0), and attaches it to a free loop
    // device. Throws with the reason when a step fails.
    LoopExt4(const std::string &image, long kib);
    ~LoopExt4();
    LoopExt4(const LoopExt4 &) = delete;
    LoopExt4 &operator=(const LoopExt4 &) = delete;

    static constexpr long kBlockSize = 4096;
    // What to mount, e.g. as Faults::tmp_fs.
    Mount mount() const { return {device_, "ext4", ""}; }

private:
    OwnedFd loop_fd_;
    std::string device_;
};

}  // namespace siglog_test
