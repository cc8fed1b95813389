#include "cache_distance.hpp"

#include "placement.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

namespace siglog_bench {
namespace {

// Exchanges timed together: one alone is shorter than the clock's own cost.
constexpr int kPerSample = 20;

// Waits until `line` holds `value`, or until the deadline; whether it did.
bool wait_for(const std::atomic<int> &line, int value, Nanos deadline)
{
    for (unsigned spins = 1;; ++spins) {
        if (line.load(std::memory_order_acquire) == value) {
            return true;
        }
        // The clock is read now and then only, so as not to slow the spin.
        if (spins % 4096 == 0 && now_ns() > deadline) {
            return false;
        }
    }
}

// The helper's side: answers each odd value with the next even one.
void answer(std::atomic<int> &line, std::atomic<bool> &pinned, int other, int exchanges,
            Nanos deadline)
{
    try {
        pin_this_thread(other);
    } catch (...) {
        line.store(-1, std::memory_order_release);
        return;
    }
    pinned.store(true, std::memory_order_release);
    for (int i = 0; i < exchanges; ++i) {
        if (!wait_for(line, 2 * i + 1, deadline)) {
            return;
        }
        line.store(2 * i + 2, std::memory_order_release);
    }
}

}  // namespace

std::optional<Nanos> cache_round_trip(int cpu, int other, int exchanges, Nanos give_up_ns)
{
    // Whole samples only, so that the helper waits for no exchange that is
    // never made.
    const int made = exchanges - exchanges % kPerSample;
    pin_this_thread(cpu);
    const Nanos deadline = now_ns() + give_up_ns;
    std::atomic<int> line{0};
    std::atomic<bool> pinned{false};
    std::thread helper(answer, std::ref(line), std::ref(pinned), other, made, deadline);
    std::vector<Nanos> samples;
    bool answered = true;
    for (int i = 0; i < made && answered; i += kPerSample) {
        const Nanos start = now_ns();
        for (int j = i; j < i + kPerSample && answered; ++j) {
            line.store(2 * j + 1, std::memory_order_release);
            answered = wait_for(line, 2 * j + 2, deadline);
        }
        samples.push_back((now_ns() - start) / kPerSample);
    }
    // Whatever it waits for, the helper ends by its deadline.
    helper.join();
    if (!answered || !pinned.load() || samples.empty()) {
        return std::nullopt;
    }
    const auto middle = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
    std::nth_element(samples.begin(), middle, samples.end());
    return *middle;
}

}  // namespace siglog_bench
