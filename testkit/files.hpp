// Whole files read, written and appended to, as the tests make and check
// logs.
#pragma once

#include <string>

namespace siglog_test {

std::string read_file(const std::string &path);                     // empty if it cannot be read
void write_file(const std::string &path, const std::string &text);  // throws if it cannot
// Appends to `path` (O_APPEND, as another writer of a log does); false if
// not all of it got there.
bool append_file(const std::string &path, const std::string &text);

}  // namespace siglog_test
