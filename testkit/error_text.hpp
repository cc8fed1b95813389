// The text of a failed system call: the only place that asks strerror.
#pragma once

#include <cerrno>
#include <stdexcept>
#include <string>

namespace siglog_test {

// "what: No such file or directory": what failed, and the text of `error`.
// Pass errno in where anything may run between the failure and the call.
std::string error_text(const std::string &what, int error = errno);
// The same as an exception.
std::runtime_error sys_error(const std::string &what, int error = errno);

}  // namespace siglog_test
