// One line of strace's output, read into its parts, so that a test compares
// what the traced process did (which call, with what, returning what) and not
// how a given strace version spells it: the order of flags, addresses, the
// fields strace adds to a structure or how it escapes a string.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace siglog_test {

struct StraceLine {
    enum class Kind {
        call,        // name(args) = result
        unfinished,  // name(args <unfinished ...>: another process's line comes between
        resumed,     // <... name resumed>args) = result: the rest of an unfinished one
        detached,    // the call strace let go of, still waiting
        signal,      // --- SIGUSR1 {...} ---: a delivery; `name` is the signal
        exit,        // +++ killed by SIGTERM +++: `name` is what is between the marks
        other,
    };
    Kind kind = Kind::other;
    pid_t pid = 0;                  // with strace -f, the process the line is of
    std::string name;               // the call, or as said for the kind
    std::vector<std::string> args;  // each as printed, split at the commas between them
    std::optional<long> result;     // nullopt where strace shows none, or "?"
    std::string error;              // the errno's name where the call failed ("EINTR")
};

StraceLine parse_strace_line(std::string_view text);
// Every line of a trace file, parsed.
std::vector<StraceLine> read_strace(const std::string &path);

// The pieces of one argument as strace prints them:
// a quoted string, with its escapes (\xNN, \n, \", octal) undone;
std::string string_arg(std::string_view arg);
// an array "[3, 4]" by element ("[]": none);
std::vector<std::string> array_arg(std::string_view arg);
// a structure "{sa_handler=0x401000, sa_mask=[]}" by field;
std::map<std::string, std::string> struct_arg(std::string_view arg);
// flags "O_WRONLY|O_CREAT" ("0": none).
std::set<std::string> flags_arg(std::string_view arg);

}  // namespace siglog_test
