/*
 * Moves whole files between disk and strings for the tests. Reads and rewrites go through binary
 * streams, while an append is one raw write, so it reaches the log in a single call.
 */
#include "files.hpp"

#include "owned_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace siglog_test {

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path);
    }
}

bool append_file(const std::string &path, const std::string &text)
{
    // Without O_CREAT, appending to a missing file returns false.
    const OwnedFd fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    return fd.valid() &&
           write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

}  // namespace siglog_test
