#include "drive.hpp"

#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

namespace siglog_test {

bool send_and_wait_for_line(const Service &svc, const LogWatch &log, int signo,
                            std::string &expected)
{
    expected += line_for(signo);
    svc.signal(signo);
    return log.wait_for_size(expected.size());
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

LineTally tally_lines(std::string_view log)
{
    LineTally tally;
    const std::string usr1 = line_for(SIGUSR1);
    const std::string usr2 = line_for(SIGUSR2);
    for (std::size_t at = 0; at < log.size();) {
        const std::size_t newline = log.find('\n', at);
        const std::size_t end = newline == std::string_view::npos ? log.size() : newline + 1;
        const std::string_view line = log.substr(at, end - at);
        if (line == usr1) {
            ++tally.usr1;
        } else if (line == usr2) {
            ++tally.usr2;
        } else if (tally.bad++ == 0) {
            tally.first_bad_at = at;
            tally.first_bad = line;
        }
        at = end;
    }
    return tally;
}

}  // namespace siglog_test
