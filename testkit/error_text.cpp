/*
 * Joins the caller's words with strerror's text, as a string or as an exception to throw.
 */
#include "error_text.hpp"

#include <cstring>

namespace siglog_test {

std::string error_text(const std::string &what, int error)
{
    return what + ": " + std::strerror(error);
}

std::runtime_error sys_error(const std::string &what, int error)
{
    return std::runtime_error(error_text(what, error));
}

}  // namespace siglog_test
