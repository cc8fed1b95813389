/*
 * Loads one logger process with the two user signals from several threads until its log has grown
 * by the requested number of lines, then judges the run. The senders and the counting loop share
 * one Written: the loop publishes the line count under its mutex, and the senders wait for that
 * count to move. The closing steps depend on their order, since the tally needs a service that has
 * caught up and the last probe adds a line of its own.
 */
#include "soak.hpp"

#include "drive.hpp"
#include "loggers.hpp"
#include "proc.hpp"
#include "progress.hpp"
#include "targets.hpp"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/core.h>

namespace siglog_bench {
namespace {

using siglog_test::status_number;

constexpr int kWarmUpLines = 10;  // so that "before" includes the stream's buffer
constexpr auto kDeadline = 600s;
constexpr auto kSenderPause = 1ms;

struct Snapshot {
    long rss_kib = -1;
    long fds = -1;
};

Snapshot snapshot(pid_t pid)
{
    // A resident size that cannot be read becomes -1 instead of ending the run.
    return {static_cast<long>(status_number(pid, "VmRSS").value_or(-1)),
            siglog_test::open_fds(pid)};
}

// Lines written so far, shared between the counting loop and the senders.
struct Written {
    // Guards both lines and stop.
    std::mutex mutex;
    std::condition_variable grew;
    long lines = 0;
    bool stop = false;
};

struct SoakRun {
    long sent = 0;
    bool reached = false;
    long rss_half_kib = -1;  // once half the lines are in
    double seconds = 0;
};

// Each sender waits (kSenderPause at most) for the log to grow after its
// signal before it sends the next: a flood without pause would keep the
// service in its handler, every return meeting another pending signal, and
// measure only the kernel. Several senders still race, so deliveries merge.
void send_paced(pid_t pid, int first, Written &written, std::atomic<long> &sent)
{
    for (long i = first;; ++i) {
        std::unique_lock<std::mutex> lock(written.mutex);
        if (written.stop) {
            return;
        }
        // Taken before the signal goes out, so a line that lands between kill and the wait already
        // counts as growth and the wait returns at once. The lock is dropped for the kill so that
        // the counting loop is not held up.
        const long seen = written.lines;
        lock.unlock();
        if (kill(pid, siglog_test::alternating_signal(i)) == 0) {
            ++sent;
        }
        lock.lock();
        written.grew.wait_for(lock, kSenderPause,
                              [&] { return written.lines != seen || written.stop; });
    }
}

// Counts the lines as they land, woken by inotify, until the target or the
// deadline; the senders wait on it.
void count_lines(const Logger &logger, const SoakOptions &options, Written &written, SoakRun &run)
{
    // One length serves both signals because their numbers have equally many digits, as 10 and 12
    // do on x86-64.
    const std::size_t line_size = siglog_test::line_for(SIGUSR1).size();
    Progress progress("soak", options.lines);
    const Nanos deadline = now_ns() + std::chrono::nanoseconds(kDeadline).count();
    while (!run.reached && now_ns() < deadline) {
        logger.watch().wait_for_change(100ms);
        const std::lock_guard<std::mutex> lock(written.mutex);
        // The division drops a line that is only partly there: with 19-byte lines, 2095 bytes give
        // 110 whole lines, 100 of them after the warm-up.
        written.lines = static_cast<long>(logger.watch().size() / line_size) - kWarmUpLines;
        run.reached = written.lines >= options.lines;
        // Taken on the first pass at or beyond half; a failed reading leaves -1 and is tried again
        // on the next pass.
        if (run.rss_half_kib < 0 && written.lines >= options.lines / 2) {
            run.rss_half_kib = snapshot(logger.pid()).rss_kib;
        }
        written.grew.notify_all();
        progress.advance(written.lines);
    }
    progress.finish(written.lines);
}

SoakRun drive_paced_senders(Logger &logger, const SoakOptions &options)
{
    Written written;
    SoakRun run;
    std::atomic<long> sent{0};
    std::vector<std::thread> senders;
    senders.reserve(static_cast<std::size_t>(options.senders));
    const Nanos start = now_ns();
    for (int t = 0; t < options.senders; ++t) {
        // The index is copied because the loop goes on changing it; the rest is held by reference,
        // so every thread must be joined before this function returns.
        senders.emplace_back([&, t] { send_paced(logger.pid(), t, written, sent); });
    }
    count_lines(logger, options, written, run);
    {
        const std::lock_guard<std::mutex> lock(written.mutex);
        // A sender already past its check of stop sends at most one more signal.
        written.stop = true;
    }
    written.grew.notify_all();
    for (auto &sender : senders) {
        sender.join();
    }
    run.sent = sent;
    run.seconds = static_cast<double>(now_ns() - start) / 1e9;
    return run;
}

// The service still answers: one more signal gets its line.
bool still_answers(Logger &logger)
{
    // Measured before the signal: taken later, the size could already include the new line, and
    // the wait would then expect a second one.
    const std::size_t before = logger.log().size();
    logger.service().signal(SIGUSR2);
    return logger.watch().wait_for_size(before + siglog_test::line_for(SIGUSR2).size(), 10s) !=
           Seen::never;
}

}  // namespace

int run_soak(const SoakOptions &options)
{
    Logger logger(siglog_kind());
    for (int i = 0; i < kWarmUpLines; ++i) {
        if (!logger.timed_round_trip()) {
            fmt::print("soak FAILED: {}\n", logger.failure());
            return 1;
        }
    }
    const Snapshot before = snapshot(logger.pid());
    const SoakRun run = drive_paced_senders(logger, options);
    // Signals sent last may still be on their way to the log, so the tally and the second snapshot
    // come after this wait.
    const bool idle = static_cast<bool>(logger.service().wait_idle(30s));
    const Snapshot after = snapshot(logger.pid());
    const long peak = static_cast<long>(status_number(logger.pid(), "VmHWM").value_or(-1));
    const siglog_test::LineTally tally = siglog_test::tally_lines(logger.log());
    const long lines = tally.usr1 + tally.usr2 - kWarmUpLines;
    // Comes after the tally, because its extra signal is not in run.sent.
    const bool answers = still_answers(logger);

    fmt::print("soak: {} senders, {} signals sent in {:.1f} s\n", options.senders, run.sent,
               run.seconds);
    fmt::print("  deliveries logged:     {} lines{}; {} sends merged with a pending one\n", lines,
               run.reached ? "" : fmt::format(" (target not reached in {} s)", kDeadline.count()),
               run.sent - lines);
    fmt::print("  lines intact:          {}\n",
               tally.bad == 0 ? "all" : fmt::format("{} NOT", tally.bad));
    fmt::print("  resident memory (KiB): {} before, {} half way, {} after, peak {}\n",
               before.rss_kib, run.rss_half_kib, after.rss_kib, peak);
    fmt::print("  open descriptors:      {} before, {} after\n", before.fds, after.fds);
    fmt::print("  answers afterwards:    {}\n", answers ? "yes" : "NO");

    Verdict verdict;
    verdict.require("the lines reached in time", run.reached);
    verdict.require("idle afterwards", idle);
    verdict.require("every line whole", tally.bad == 0);
    verdict.require("answers afterwards", answers);
    // Without a half-way sample the growth below would be computed from -1, so the missing
    // measurement is named on its own.
    verdict.require("memory measured half way", run.rss_half_kib > 0);
    // Only the second half is judged: 1800 KiB half way and 1804 after is a growth of 4, which
    // still passes.
    verdict.check(kSoakMemoryGrowth, static_cast<double>(after.rss_kib - run.rss_half_kib));
    verdict.require("as many descriptors after as before", after.fds == before.fds);
    verdict.require("no more lines than signals sent", lines <= run.sent);
    const int status = verdict.report("soak");
    fmt::print("{}\n", status == 0 ? "soak OK" : "soak FAILED");
    return status;
}

}  // namespace siglog_bench
