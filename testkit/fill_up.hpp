// Filling a descriptor until a write is refused: a full disk for the log, a
// full pipe for the relay.
#pragma once

#include "outcome.hpp"

#include <string>

namespace siglog_test {

// Writes to `fd` a block at a time and then byte by byte, until a write is
// refused; the errno that refused it (ENOSPC on a full disk, EAGAIN on a full
// non-blocking pipe).
int fill(int fd);
// Writes a new file at `path` until its file system has no room left; a
// failure with the errno text if it cannot be made or a write is refused for
// another reason.
Outcome fill_up(const std::string &path);

}  // namespace siglog_test
