// Benchmark: round trips through siglog (send one user signal, wait until its
// line is in the file), interleaved with references a reader can judge it
// by and told apart by the path the scheduler gave them, plus a soak from
// several senders at once.
#include "compare.hpp"
#include "round_trips.hpp"
#include "soak.hpp"

#include "sandbox.hpp"

#include <cstdio>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include <fmt/core.h>

namespace {

using namespace siglog_bench;

// Turns the command line into one of four jobs and runs it, with the job's result as the exit
// status. parse_options reads the arguments into a variant whose alternative names the job, and
// main tests the alternatives in turn, so just one job runs per process. Bad arguments surface as
// std::invalid_argument, which main reports with the usage text and exit status 2. Help and
// comparison are handled before the sandbox check; the soak and the round trips come after it.
constexpr const char *kUsage =
    "usage: siglog_bench [--rounds R] [--batch B] [--out PREFIX] [--no-baselines]\n"
    "       siglog_bench --soak [LINES] [--senders N]\n"
    "       siglog_bench --compare FIRST-summary.csv SECOND-summary.csv\n"
    "\n"
    "  --rounds R       rounds of batches: in each, every logger (a new process each\n"
    "                   round) takes its turn with sender and logger on one CPU, then\n"
    "                   on two, then on two with the sender spinning on fstat instead\n"
    "                   of sleeping (default 20)\n"
    "  --batch B        round trips per logger per batch (default 250)\n"
    "  --out PREFIX     where the samples, the summary and the plot go: PREFIX.csv,\n"
    "                   PREFIX-summary.csv, PREFIX-cdf.dat, PREFIX-hist.dat,\n"
    "                   PREFIX.gp, PREFIX.png, in a directory that exists\n"
    "                   (default bench-latency)\n"
    "  --no-baselines   siglog alone, without the references\n"
    "  --soak [LINES]   deliveries from several senders at once until LINES lines\n"
    "                   are logged (default 1000000)\n"
    "  --senders N      senders in the soak (default 4)\n"
    "  --compare A B    two runs' fast-path shares and ratios to siglog side by side,\n"
    "                   from their summaries; fails unless the floor's fast-path ratios\n"
    "                   (slow-path where a placement has no fast path) are within 5%;\n"
    "                   leaves two CPUs unjudged (exit 2) where one run had them\n"
    "                   farther apart or busier with other tasks\n"
    "  --help           this text\n"
    "\n"
    "The CPUs are taken from those the benchmark may run on: choose them with\n"
    "taskset, e.g. taskset -c 2,3 siglog_bench.\n";

// A whole positive number given to `option`, or invalid_argument.
int count_for(const std::string &option, const std::string &text)
{
    // stol stores in `used` how many characters it consumed, which is how trailing text is caught:
    // "12x" gives n = 12 but used = 1 + 1 = 2 against a size of 3, so it is refused.
    std::size_t used = 0;
    long n = 0;
    try {
        n = std::stol(text, &used);
    } catch (const std::logic_error &) {
        // Text without a number and a number too large for long both arrive here, since
        // invalid_argument and out_of_range derive from logic_error. Zero marks the failure for
        // the test below.
        used = 0;
    }
    // The upper bound keeps the cast to int from changing the value where long is wider than int.
    if (used == 0 || used != text.size() || n < 1 || n > std::numeric_limits<int>::max()) {
        throw std::invalid_argument(option + " takes a whole number from 1 up, not '" + text + "'");
    }
    return static_cast<int>(n);
}

struct Help {};
struct Compare {
    std::string first, second;  // summary CSVs
};
using Options = std::variant<RoundTripOptions, SoakOptions, Compare, Help>;

// The command line, or invalid_argument.
Options parse_options(int argc, char **argv)
{
    RoundTripOptions round_trips;
    std::optional<SoakOptions> soak;
    const SoakOptions soak_defaults;
    // Kept apart from `soak` so that --senders counts whether it stands before or after --soak;
    // the two are joined once the loop is done.
    int senders = soak_defaults.senders;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Captures `i` by reference and moves it on, so the loop does not read the value again as
        // an option. Each call consumes one argument.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                throw std::invalid_argument(arg + " needs a value");
            }
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            // Returns at once: arguments after this one are not looked at, while a bad one before
            // it has already thrown.
            return Help{};
        }
        if (arg == "--rounds") {
            round_trips.rounds = count_for(arg, value());
        } else if (arg == "--batch") {
            round_trips.batch = count_for(arg, value());
        } else if (arg == "--out") {
            round_trips.prefix = value();
        } else if (arg == "--no-baselines") {
            round_trips.baselines = false;
        } else if (arg == "--soak") {
            soak = SoakOptions{};
            // The count is optional, so the next argument is taken as LINES unless it starts with
            // a dash: "--soak 5000" sets lines to 5000, while "--soak --senders 8" keeps the
            // default and leaves --senders to the next pass.
            if (i + 1 < argc && argv[i + 1][0] != '-') {
                soak->lines = count_for(arg, argv[++i]);
            }
        } else if (arg == "--senders") {
            senders = count_for(arg, value());
        } else if (arg == "--compare") {
            Compare compare;
            // Separate statements fix the order in which the two paths are consumed.
            compare.first = value();
            compare.second = value();
            return compare;
        } else {
            throw std::invalid_argument("unknown option " + arg);
        }
    }
    // A soak takes precedence over round-trip options given beside it, and returns before the
    // directory check because that concerns only PREFIX.
    if (soak) {
        soak->senders = senders;
        return *soak;
    }
    // Every file of a run goes next to PREFIX, strace's trace among them; a
    // directory that is not there would leave the run without its files
    // and its system-call counts, so it is refused before anything runs.
    const std::filesystem::path dir = std::filesystem::path(round_trips.prefix).parent_path();
    // A bare prefix such as "bench-latency" has an empty parent path and means the current
    // directory, so there is nothing to check; "out/run1" requires "out" to exist.
    if (!dir.empty() && !std::filesystem::is_directory(dir)) {
        throw std::invalid_argument("--out " + round_trips.prefix + ": no directory " +
                                    dir.string());
    }
    return round_trips;
}

}  // namespace

int main(int argc, char **argv)
{
    Options options;
    try {
        options = parse_options(argc, argv);
    } catch (const std::invalid_argument &bad) {
        fmt::print(stderr, "siglog_bench: {}\n{}", bad.what(), kUsage);
        return 2;
    }
    if (std::holds_alternative<Help>(options)) {
        fmt::print("{}", kUsage);
        return 0;
    }
    // Stands before the sandbox check so that two summaries can be compared where the sandbox is
    // unavailable.
    if (const auto *compare = std::get_if<Compare>(&options)) {
        return compare_runs(compare->first, compare->second);
    }
    // The function returns the reason as text; an empty string means the run may go ahead.
    if (!siglog_test::sandbox_unavailable().empty()) {
        fmt::print(stderr, "siglog_bench: {}\n", siglog_test::sandbox_unavailable());
        return 2;
    }
    if (const auto *soak = std::get_if<SoakOptions>(&options)) {
        return run_soak(*soak);
    }
    // The other three alternatives have returned by now, so this get cannot throw.
    return run_round_trips(std::get<RoundTripOptions>(options));
}
