/*
 * Turns a count of deliveries done into a rate and a remaining time, measured from the
 * constructor's timestamp; advance() redraws in place on a terminal and finish() prints the
 * closing line.
 */
#include "progress.hpp"

#include <unistd.h>

#include <cstdio>
#include <utility>

#include <fmt/core.h>

namespace siglog_bench {
namespace {

constexpr Nanos kRedrawEvery = 200'000'000;

double seconds_since(Nanos start) { return static_cast<double>(now_ns() - start) / 1e9; }

}  // namespace

Progress::Progress(std::string stage, long total)
    : stage_(std::move(stage)), total_(total), start_(now_ns()),
      terminal_(isatty(STDOUT_FILENO) == 1)
{
}

void Progress::advance(long done)
{
    if (!terminal_ || now_ns() - drawn_ < kRedrawEvery) {
        return;
    }
    drawn_ = now_ns();
    const double elapsed = seconds_since(start_);
    const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
    // With 200 of 1000 done in 4 s the rate is 50/s, which leaves 800 / 50 = 16 s; a rate of 0
    // shows 0 s left rather than dividing by it.
    const double left = rate > 0 ? static_cast<double>(total_ - done) / rate : 0;
    fmt::print("\r{}: {} of {} deliveries, {:.0f}/s, {:.0f} s left   ", stage_, done, total_, rate,
               left);
    (void)std::fflush(stdout);  // a progress line is only useful now
}

void Progress::finish(long done)
{
    const double elapsed = seconds_since(start_);
    const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
    fmt::print("{}{}: {} deliveries in {:.2f} s ({:.0f}/s)\n", terminal_ ? "\r\033[K" : "", stage_,
               done, elapsed, rate);
    (void)std::fflush(stdout);
}

}  // namespace siglog_bench
