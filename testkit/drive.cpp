#include "drive.hpp"

#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

namespace siglog_test {

bool send_and_wait_for_line(const Service &svc, const LogWatch &watch, int signo,
                            std::string &expected)
{
    expected += line_for(signo);
    svc.signal(signo);
    return watch.wait_for_size(expected.size());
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
                const int signo = alternating_signal(i + t);
                if (kill(pid, signo) != 0) {
                    mine.failed = true;
                    break;
                }
                ++(signo == SIGUSR1 ? mine.usr1 : mine.usr2);
            }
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
