/*
 * Fills a descriptor until it takes no more and reports the errno that stopped it; the file
 * variant counts ENOSPC alone as success.
 */
#include "fill_up.hpp"

#include "error_text.hpp"
#include "owned_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace siglog_test {

int fill(int fd)
{
    const std::string block(4096, 'f');
    // After a refused block, one byte is tried; if that fits, the block is tried again.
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
    if (const int refused = fill(fd.get()); refused != ENOSPC) {
        return Outcome::failure(
            error_text("filling " + path + " stopped before the disk was full", refused));
    }
    return Outcome::success();
}

}  // namespace siglog_test
