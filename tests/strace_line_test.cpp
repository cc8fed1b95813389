// The kit's reading of strace's lines, on lines as strace 6.1 prints them and
// as it might print the same calls otherwise (flags in another order, fields
// added or left out, a string escaped another way): the trace tests must
// see the same call either way.
#include "strace_line.hpp"

#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace siglog_test {
namespace {

// One row of the table: a line of strace output, then the parts that parse_strace_line must find
// in it. The rows below are filled by position, so reordering these fields shifts every value.
struct Spelling {
    const char *name;
    const char *line;
    StraceLine::Kind kind;
    // 0 when the line has no pid in front, as in every row but the two that begin with 4711.
    pid_t pid;
    // For a signal line this is the signal's name, and for an exit line the whole text between the
    // +++ marks.
    std::string call;
    // Arguments stay as strace spelled them, quotes and escapes included; string_arg decodes them
    // later. A resumed line holds just those printed after its marker: "\x0a" and 1, not the 3 of
    // the unfinished half.
    std::vector<std::string> args;
    // Empty when the line gives no number, as for "= ?" or an unfinished call, which keeps that
    // apart from a real 0.
    std::optional<long> result;
    // The symbol alone: "-1 EINTR (Interrupted system call)" leaves EINTR. Empty if the call did
    // not fail.
    std::string error;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Spelling.
void PrintTo(const Spelling &row, std::ostream *out) { *out << row.name; }

using StraceLineSpellings = ::testing::TestWithParam<Spelling>;

TEST_P(StraceLineSpellings, ReadIntoTheSameParts)
{
    const Spelling &row = GetParam();
    const StraceLine line = parse_strace_line(row.line);
    // EXPECT rather than ASSERT, so one run shows every part that a row gets wrong.
    EXPECT_EQ(line.kind, row.kind);
    EXPECT_EQ(line.pid, row.pid);
    EXPECT_EQ(line.name, row.call);
    EXPECT_EQ(line.args, row.args);
    EXPECT_EQ(line.result, row.result);
    EXPECT_EQ(line.error, row.error);
}

using Kind = StraceLine::Kind;
// Must match the braces in the Installation row character for character, since that row expects it
// back as a single argument despite the commas inside.
constexpr const char *kAction =
    "{sa_handler=0x55d1c0a01290, sa_mask=[], sa_flags=SA_RESTORER, sa_restorer=0x7f0e2c43c050}";

// The name of each row becomes the test's suffix, so it must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(
    Lines, StraceLineSpellings,
    ::testing::Values(
        Spelling{"Installation",
                 "rt_sigaction(SIGUSR1, {sa_handler=0x55d1c0a01290, sa_mask=[], "
                 "sa_flags=SA_RESTORER, sa_restorer=0x7f0e2c43c050}, NULL, 8) = 0",
                 Kind::call,
                 0,
                 "rt_sigaction",
                 {"SIGUSR1", kAction, "NULL", "8"},
                 0,
                 ""},
        Spelling{"InterruptedCall",
                 "rt_sigreturn({mask=[]}) = -1 EINTR (Interrupted system call)",
                 Kind::call,
                 0,
                 "rt_sigreturn",
                 {"{mask=[]}"},
                 -1,
                 "EINTR"},
        Spelling{"StringWithCommaAndParenthesis",
                 R"(write(3, "a, (b)\x0a", 7) = 7)",
                 Kind::call,
                 0,
                 "write",
                 {"3", R"("a, (b)\x0a")", "7"},
                 7,
                 ""},
        Spelling{"Unfinished",
                 "4711 read(3,  <unfinished ...>",
                 Kind::unfinished,
                 4711,
                 "read",
                 {"3"},
                 std::nullopt,
                 ""},
        Spelling{"Resumed",
                 R"(4711 <... read resumed>"\x0a", 1) = 1)",
                 Kind::resumed,
                 4711,
                 "read",
                 {R"("\x0a")", "1"},
                 1,
                 ""},
        Spelling{"Detached",
                 "read(3,  <detached ...>",
                 Kind::detached,
                 0,
                 "read",
                 {"3"},
                 std::nullopt,
                 ""},
        Spelling{"Delivery",
                 "--- SIGUSR2 {si_signo=SIGUSR2, si_code=SI_USER, si_pid=1, si_uid=0} ---",
                 Kind::signal,
                 0,
                 "SIGUSR2",
                 {"{si_signo=SIGUSR2, si_code=SI_USER, si_pid=1, si_uid=0}"},
                 std::nullopt,
                 ""},
        Spelling{"Exit",
                 "+++ killed by SIGTERM +++",
                 Kind::exit,
                 0,
                 "killed by SIGTERM",
                 {},
                 std::nullopt,
                 ""},
        Spelling{
            "NoResult", "exit_group(0) = ?", Kind::call, 0, "exit_group", {"0"}, std::nullopt, ""}),
    [](const auto &test) { return std::string(test.param.name); });

// The pieces of an argument, the same however strace orders, escapes or
// adds to them.
TEST(StraceArguments, ReadTheSameWhateverTheSpelling)
{
    EXPECT_EQ(string_arg(R"("Received signal 10\x0a")"), "Received signal 10\n");
    EXPECT_EQ(string_arg(R"("Received signal 10\n")"), "Received signal 10\n");
    EXPECT_EQ(string_arg(R"("\x52\x65\x63")"), "Rec");
    // The length 4 is needed: built from the bare literal, the expected string would end at its
    // NUL and hold the newline alone.
    EXPECT_EQ(string_arg(R"("\12\0\"\\")"), std::string("\n\0\"\\", 4));

    EXPECT_EQ(flags_arg("O_WRONLY|O_CREAT|O_APPEND"), flags_arg("O_APPEND|O_WRONLY|O_CREAT"));
    // strace prints 0 for no flags, which must give an empty set and not one holding "0".
    EXPECT_EQ(flags_arg("0"), std::set<std::string>{});

    EXPECT_EQ(array_arg("[3, 4]"), (std::vector<std::string>{"3", "4"}));
    EXPECT_EQ(array_arg("[]"), std::vector<std::string>{});

    const auto action = struct_arg(kAction);
    // The order differs and sa_restorer is left out, so the loop compares the three shared fields
    // and not the whole maps.
    const auto reordered = struct_arg("{sa_handler=0x55d1c0a01290, sa_flags=SA_RESTORER, "
                                      "sa_mask=[]}");
    for (const char *field : {"sa_handler", "sa_mask", "sa_flags"}) {
        EXPECT_EQ(action.at(field), reordered.at(field)) << field;
    }
    // The loop would also pass if both readings were wrong alike; this pins one actual value,
    // brackets kept.
    EXPECT_EQ(action.at("sa_mask"), "[]");
}

}  // namespace
}  // namespace siglog_test
