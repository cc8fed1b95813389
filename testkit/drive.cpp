/*
 * Sends signals to the service, either one followed by a wait for the log to grow, or a burst from
 * several threads. The burst counts what kill accepted, not what was delivered: a standard signal
 * already pending absorbs further ones.
 */
#include "drive.hpp"

#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace siglog_test {

Outcome send_and_wait_for_line(const Service &svc, const LogWatch &watch, int signo,
                               std::size_t log_size)
{
    svc.signal(signo);
    if (watch.wait_for_size(log_size)) {
        return Outcome::success();
    }
    return Outcome::failure("no line for signal " + std::to_string(signo) + ": the log is " +
                            std::to_string(watch.size()) + " bytes long, not " +
                            std::to_string(log_size));
}

SendCounts send_burst(pid_t pid, int senders, int each)
{
    SendCounts counts;
    std::mutex mutex;
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(senders));
    for (int t = 0; t < senders; ++t) {
        threads.emplace_back([&, t] {
            SendCounts mine;
            for (int i = 0; i < each; ++i) {
                // The index is offset by the thread number: with three signals each, thread 0
                // sends USR1, USR2, USR1 and thread 1 sends USR2, USR1, USR2.
                const int signo = alternating_signal(i + t);
                if (kill(pid, signo) != 0) {
                    mine.failed = true;
                    break;
                }
                ++(signo == SIGUSR1 ? mine.usr1 : mine.usr2);
            }
            // Locked once per thread, after its sending, so the mutex does not slow the burst.
            const std::lock_guard<std::mutex> lock(mutex);
            counts.usr1 += mine.usr1;
            counts.usr2 += mine.usr2;
            counts.failed = counts.failed || mine.failed;
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    return counts;
}

}  // namespace siglog_test
