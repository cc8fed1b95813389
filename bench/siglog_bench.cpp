// Benchmark: round trips through siglog (send one user signal, wait with
// inotify until its line is in the file), interleaved with the loggers users
// would otherwise write, plus a soak from several senders at once.
//
//   siglog_bench [--rounds R] [--batch B] [--out PREFIX] [--no-baselines]
//   siglog_bench --soak [LINES] [--senders N]
#include "sandbox.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef SIGLOG_BENCH_DIR
#error "SIGLOG_BENCH_DIR must name the directory of the baseline scripts"
#endif

namespace {

using namespace siglog_test;
using Nanos = std::int64_t;

constexpr auto kRoundTripTimeout = std::chrono::seconds{2};

Nanos now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

std::string proc(pid_t pid, const std::string &file)
{
    return read_file("/proc/" + std::to_string(pid) + "/" + file);
}

// A "Key:   value kB" field of /proc/PID/status, in KiB.
long status_kib(pid_t pid, const std::string &key)
{
    const std::string value = status_field(pid, key);
    return value.empty() ? -1 : std::stol(value);
}

long open_fds(pid_t pid)
{
    const auto dir = "/proc/" + std::to_string(pid) + "/fd";
    return std::distance(std::filesystem::directory_iterator(dir),
                         std::filesystem::directory_iterator());
}

// CPU time of the process (ns, from schedstat) plus that of the children it
// has reaped (clock ticks, from stat): a shell's forks count too.
Nanos cpu_ns(pid_t pid)
{
    std::istringstream sched(proc(pid, "schedstat"));
    Nanos own = 0;
    sched >> own;
    const std::string stat = proc(pid, "stat");
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> fields;
    for (std::string f; rest >> f;) {
        fields.push_back(f);
    }
    // After "pid (comm) ", cutime and cstime are the 14th and 15th fields.
    const long ticks = std::stol(fields.at(13)) + std::stol(fields.at(14));
    return own + ticks * (1'000'000'000 / sysconf(_SC_CLK_TCK));
}

struct Kind {
    std::string name;
    std::string script;       // empty for siglog itself
    std::string interpreter;  // runs the script
};

// One logger under test, in its own private /tmp.
struct Logger {
    Kind kind;
    std::unique_ptr<Sandbox> box;
    std::unique_ptr<Service> svc;
    int inotify = -1;
    int log_fd = -1;
    std::string expected;
    std::vector<Nanos> samples;  // in the order taken
    std::vector<Nanos> sorted;   // the same, ascending, once the runs are done
    Nanos busy_ns = 0;           // wall time spent in its round trips
    long round_trips = 0;
    std::string failure;  // how it stalled or lost a line, if it did

    explicit Logger(Kind k) : kind(std::move(k)), box(std::make_unique<Sandbox>())
    {
        write_file(box->log_path(), "");  // so that inotify can watch it at once
        StartOptions options;
        if (!kind.script.empty()) {
            options.binary = kind.script;
            options.wrapper = {kind.interpreter};
            options.wrapper_forks = false;
        }
        svc = std::make_unique<Service>(*box, options);
        inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        log_fd = open(box->log_path().c_str(), O_RDONLY | O_CLOEXEC);
        if (inotify < 0 || log_fd < 0 ||
            inotify_add_watch(inotify, box->log_path().c_str(), IN_MODIFY) < 0) {
            throw std::runtime_error("cannot watch the log of " + kind.name);
        }
    }
    ~Logger()
    {
        close(inotify);
        close(log_fd);
    }
    Logger(const Logger &) = delete;
    Logger &operator=(const Logger &) = delete;

    std::size_t log_size() const
    {
        struct stat st = {};
        return fstat(log_fd, &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
    }

    // Waits until the log is written to, or `timeout_ms` passes.
    void wait_for_change(int timeout_ms) const
    {
        pollfd pfd{inotify, POLLIN, 0};
        (void)poll(&pfd, 1, timeout_ms);
        char events[4096];
        while (read(inotify, events, sizeof events) > 0) {
        }
    }

    // Sends one signal and waits for its line; its latency, or nullopt after
    // recording a stall or a loss.
    std::optional<Nanos> round_trip()
    {
        const int signo = round_trips % 2 == 0 ? SIGUSR1 : SIGUSR2;
        expected += line_for(signo);
        const Nanos start = now_ns();
        svc->signal(signo);
        const Nanos deadline =
            start + std::chrono::duration_cast<std::chrono::nanoseconds>(kRoundTripTimeout).count();
        while (log_size() < expected.size()) {
            const Nanos left = deadline - now_ns();
            if (left <= 0) {
                failure = "stalled at round trip " + std::to_string(round_trips + 1) +
                          " (no line within 2 s)";
                return std::nullopt;
            }
            wait_for_change(static_cast<int>(left / 1'000'000 + 1));
        }
        const Nanos latency = now_ns() - start;
        ++round_trips;
        if (log_size() != expected.size()) {
            failure = "wrote more than one line at round trip " + std::to_string(round_trips);
            return std::nullopt;
        }
        return latency;
    }

    bool ok() const { return failure.empty(); }
};

// Runs strace attached to pid (and any child it forks) while `work` runs; the
// system calls it made. The full trace is counted rather than strace -c,
// which leaves out calls that a signal interrupted.
struct SyscallCount {
    long total = 0;
    std::map<std::string, long> by_name;
};

// Starts a program found on PATH, its stderr silenced; its pid, or -1.
pid_t spawn(std::vector<std::string> args)
{
    std::vector<char *> argv = c_argv(args);
    pid_t pid = -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Runs a program to its end; its exit status, or -1.
int run(std::vector<std::string> args)
{
    const pid_t pid = spawn(std::move(args));
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

template <typename Work>
std::optional<SyscallCount> count_syscalls(pid_t pid, const std::string &out, Work work)
{
    const pid_t tracer = spawn({"strace", "-f", "-qq", "-o", out, "-p", std::to_string(pid)});
    if (tracer < 0) {
        return std::nullopt;
    }
    const bool attached = wait_until([&] {
        const std::string tracer_pid = status_field(pid, "TracerPid");
        return !tracer_pid.empty() && std::stol(tracer_pid) == tracer;
    });
    if (attached) {
        work();
    }
    kill(tracer, SIGINT);
    int status = 0;
    waitpid(tracer, &status, 0);
    if (!attached) {
        return std::nullopt;
    }
    // Lines are "PID name(args) = result", or "PID name(args <unfinished ...>"
    // and later "PID <... name resumed> ...) = result" for one call; signal
    // deliveries ("--- SIGUSR1 ...") and exits ("+++ ...") are no calls, and
    // "<detached ...>" is the call still waiting when strace let go.
    SyscallCount count;
    std::istringstream in(read_file(out));
    for (std::string line; std::getline(in, line);) {
        const auto start = line.find_first_not_of("0123456789 ");
        if (start == std::string::npos || line.compare(start, 3, "---") == 0 ||
            line.compare(start, 3, "+++") == 0 || line.compare(start, 4, "<...") == 0) {
            continue;
        }
        const auto paren = line.find('(', start);
        if (paren == std::string::npos || line.find("<detached ...>") != std::string::npos) {
            continue;
        }
        ++count.by_name[line.substr(start, paren - start)];
        ++count.total;
    }
    return count;
}

// The p-th percentile of samples sorted in ascending order (not empty).
Nanos percentile(const std::vector<Nanos> &sorted, double p)
{
    return sorted[static_cast<std::size_t>(p / 100.0 * static_cast<double>(sorted.size() - 1))];
}

std::vector<Nanos> sorted_copy(std::vector<Nanos> samples)
{
    std::sort(samples.begin(), samples.end());
    return samples;
}

std::string us(Nanos ns)
{
    char buf[32];
    (void)std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(ns) / 1000.0);
    return buf;
}

std::string fixed(double v, int digits)
{
    char buf[32];
    (void)std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

// Heap allocations of siglog over a whole run with `deliveries` round trips,
// counted by valgrind; nullopt when valgrind is not there.
std::optional<long> heap_allocs(int deliveries)
{
    if (!on_path("valgrind")) {
        return std::nullopt;
    }
    Sandbox box;
    Service svc(box, under_memcheck({}));
    if (!svc.wait_idle(std::chrono::seconds{60})) {
        return std::nullopt;
    }
    std::string expected;
    for (int i = 0; i < deliveries; ++i) {
        if (!round_trip(svc, box, i % 2 == 0 ? SIGUSR1 : SIGUSR2, expected)) {
            return std::nullopt;
        }
    }
    (void)svc.wait_idle();
    svc.signal(SIGTERM);
    (void)svc.wait_exit(std::chrono::seconds{60});
    const std::string report = memcheck_report(box);
    const auto at = report.find("total heap usage: ");
    if (at == std::string::npos) {
        return std::nullopt;
    }
    return std::stol(report.substr(at + 18));
}

void write_plot(const std::vector<std::unique_ptr<Logger>> &loggers, const std::string &prefix)
{
    // Latency by percentile, one column a logger, for gnuplot.
    std::ofstream dat(prefix + "-cdf.dat");
    dat << "# percentile";
    for (const auto &l : loggers) {
        dat << ' ' << l->kind.name;
    }
    dat << " (microseconds)\n";
    for (int i = 0; i <= 1000; ++i) {
        const double p = i / 10.0;
        dat << fixed(p, 1);
        for (const auto &l : loggers) {
            dat << ' ' << (l->sorted.empty() ? std::string("NaN") : us(percentile(l->sorted, p)));
        }
        dat << '\n';
    }
    dat.close();  // gnuplot reads it below
    std::ofstream gp(prefix + ".gp");
    gp << "set terminal pngcairo size 900,540 noenhanced\n"
       << "set output '" << prefix << ".png'\n"
       << "set title 'Round-trip latency: signal sent to line in the file'\n"
       << "set xlabel 'percentile'\nset ylabel 'latency (microseconds, log scale)'\n"
       << "set logscale y\nset grid\nset key left top\nset xrange [0:100]\n"
       << "plot ";
    for (std::size_t i = 0; i < loggers.size(); ++i) {
        gp << (i != 0 ? ", " : "") << "'" << prefix << "-cdf.dat' using 1:" << i + 2
           << " with lines lw 2 title '" << loggers[i]->kind.name << "'";
    }
    gp << "\n";
    gp.close();
    if (on_path("gnuplot") && run({"gnuplot", prefix + ".gp"}) == 0) {
        std::cout << "plot: " << prefix << ".png\n";
    } else {
        std::cout << "plot: gnuplot not found; install it (apt-get install gnuplot-nox) and run\n"
                  << "      gnuplot " << prefix << ".gp\n";
    }
}

int run_round_trips(int rounds, int batch, const std::string &prefix, bool baselines)
{
    const std::string dir = SIGLOG_BENCH_DIR;
    std::vector<Kind> kinds = {{"siglog", "", ""}};
    if (baselines) {
        for (Kind kind : {Kind{"shell-trap", dir + "/trap_logger.sh", "bash"},
                          Kind{"python-wakeup", dir + "/wakeup_logger.py", "python3"}}) {
            if (on_path(kind.interpreter)) {
                kinds.push_back(std::move(kind));
            } else {
                std::cout << "baseline " << kind.name << " left out: no " << kind.interpreter
                          << " on PATH\n";
            }
        }
    }
    std::vector<std::unique_ptr<Logger>> loggers;
    loggers.reserve(kinds.size());
    for (const auto &k : kinds) {
        loggers.push_back(std::make_unique<Logger>(k));
    }
    // Warm up each once, then interleave batches: A B C A B C ...
    for (auto &l : loggers) {
        for (int i = 0; i < 50 && l->ok(); ++i) {
            (void)l->round_trip();
        }
    }
    std::vector<Nanos> cpu_before;
    cpu_before.reserve(loggers.size());
    for (const auto &l : loggers) {
        cpu_before.push_back(cpu_ns(l->svc->pid()));
    }
    for (int r = 0; r < rounds; ++r) {
        for (auto &l : loggers) {
            const Nanos start = now_ns();
            for (int i = 0; i < batch && l->ok(); ++i) {
                if (const auto latency = l->round_trip()) {
                    l->samples.push_back(*latency);
                }
            }
            l->busy_ns += now_ns() - start;
        }
    }

    std::ofstream csv(prefix + ".csv");
    csv << "logger,sample,latency_ns\n";
    struct Row {
        Nanos p50, p90, p99, max;
        double per_second, cpu_per_delivery;
        long hwm_kib;
        bool exact;
    };
    std::vector<Row> rows;
    for (std::size_t i = 0; i < loggers.size(); ++i) {
        auto &l = *loggers[i];
        for (std::size_t s = 0; s < l.samples.size(); ++s) {
            csv << l.kind.name << ',' << s << ',' << l.samples[s] << '\n';
        }
        const auto measured = static_cast<double>(l.samples.size());
        l.sorted = sorted_copy(l.samples);
        Row row{};
        if (!l.sorted.empty()) {
            row.p50 = percentile(l.sorted, 50);
            row.p90 = percentile(l.sorted, 90);
            row.p99 = percentile(l.sorted, 99);
            row.max = l.sorted.back();
        }
        row.per_second = l.busy_ns > 0 ? measured * 1e9 / static_cast<double>(l.busy_ns) : 0;
        row.cpu_per_delivery =
            measured > 0 ? static_cast<double>(cpu_ns(l.svc->pid()) - cpu_before[i]) / measured : 0;
        row.hwm_kib = status_kib(l.svc->pid(), "VmHWM");
        row.exact = l.box->log() == l.expected;
        if (l.ok() && !row.exact) {
            l.failure = "log differs from the lines sent";
        }
        rows.push_back(row);
    }

    // System calls per delivery in steady state, and at idle.
    // Back to back, the next signal often arrives before the loop is back in
    // its read; spaced out, every delivery interrupts a waiting read.
    std::vector<std::optional<SyscallCount>> busy_calls;
    std::vector<std::optional<SyscallCount>> spaced_calls;
    std::vector<std::optional<SyscallCount>> idle_calls;
    constexpr int kTraced = 1000;
    constexpr int kSpaced = 200;
    for (auto &l : loggers) {
        if (!l->ok() || !on_path("strace")) {
            busy_calls.emplace_back();
            spaced_calls.emplace_back();
            idle_calls.emplace_back();
            continue;
        }
        busy_calls.push_back(count_syscalls(l->svc->pid(), prefix + "-strace.txt", [&] {
            for (int i = 0; i < kTraced && l->ok(); ++i) {
                (void)l->round_trip();
            }
        }));
        spaced_calls.push_back(count_syscalls(l->svc->pid(), prefix + "-strace.txt", [&] {
            for (int i = 0; i < kSpaced && l->ok(); ++i) {
                std::this_thread::sleep_for(
                    std::chrono::milliseconds{5});  // pacing, so that it waits again
                (void)l->round_trip();
            }
        }));
        idle_calls.push_back(count_syscalls(l->svc->pid(), prefix + "-strace.txt", [] {
            std::this_thread::sleep_for(std::chrono::seconds{1});
        }));
    }
    std::filesystem::remove(prefix + "-strace.txt");

    const auto allocs_100 = heap_allocs(100);
    const auto allocs_1000 = heap_allocs(1000);

    // The table.
    const auto &base = rows.front();
    // A figure, and in the baselines' columns its ratio to siglog's.
    const auto versus = [](std::size_t i, const std::string &text, double value, double siglog) {
        if (i == 0 || siglog <= 0) {
            return text;
        }
        char buf[32];
        (void)std::snprintf(buf, sizeof buf, " (%.2gx)", value / siglog);
        return text + buf;
    };
    std::cout << "\nRound trips per logger: " << rounds * batch << " measured, in " << rounds
              << " interleaved batches of " << batch << "; latency from kill(2) to the line\n"
              << "seen in the file (inotify). Ratios are to siglog: above 1 is worse, except\n"
              << "for round trips per second.\n\n";
    std::vector<std::string> head = {"metric"};
    for (const auto &l : loggers) {
        head.push_back(l->kind.name);
    }
    std::vector<std::vector<std::string>> table = {head};
    const auto add = [&](const std::string &metric, auto cell) {
        std::vector<std::string> line = {metric};
        for (std::size_t i = 0; i < rows.size(); ++i) {
            line.push_back(cell(i));
        }
        table.push_back(line);
    };
    const auto lat = [&](Nanos Row::*field) {
        return [&, field](std::size_t i) {
            return versus(i, us(rows[i].*field), static_cast<double>(rows[i].*field),
                          static_cast<double>(base.*field));
        };
    };
    add("latency p50 (us)", lat(&Row::p50));
    add("latency p90 (us)", lat(&Row::p90));
    add("latency p99 (us)", lat(&Row::p99));
    add("latency max (us)", lat(&Row::max));
    add("round trips per second", [&](std::size_t i) {
        return versus(i, fixed(rows[i].per_second, 0), rows[i].per_second, base.per_second);
    });
    add("CPU per delivery (ns)", [&](std::size_t i) {
        return versus(i, fixed(rows[i].cpu_per_delivery, 0), rows[i].cpu_per_delivery,
                      base.cpu_per_delivery);
    });
    add("peak resident memory (KiB)", [&](std::size_t i) {
        return versus(i, std::to_string(rows[i].hwm_kib), static_cast<double>(rows[i].hwm_kib),
                      static_cast<double>(base.hwm_kib));
    });
    add("system calls per delivery", [&](std::size_t i) {
        return busy_calls[i] ? fixed(static_cast<double>(busy_calls[i]->total) / kTraced, 2)
                             : std::string("n/a");
    });
    add("  ... spaced 5 ms apart", [&](std::size_t i) {
        return spaced_calls[i] ? fixed(static_cast<double>(spaced_calls[i]->total) / kSpaced, 2)
                               : std::string("n/a");
    });
    add("system calls at idle (1 s)", [&](std::size_t i) {
        return idle_calls[i] ? std::to_string(idle_calls[i]->total) : std::string("n/a");
    });
    add("log exact, byte for byte",
        [&](std::size_t i) { return std::string(rows[i].exact ? "yes" : "NO"); });
    add("outcome",
        [&](std::size_t i) { return loggers[i]->ok() ? std::string("ok") : loggers[i]->failure; });
    std::vector<std::size_t> width(head.size(), 0);
    for (const auto &line : table) {
        for (std::size_t c = 0; c < line.size(); ++c) {
            width[c] = std::max(width[c], line[c].size());
        }
    }
    for (std::size_t r = 0; r < table.size(); ++r) {
        std::cout << '|';
        for (std::size_t c = 0; c < table[r].size(); ++c) {
            std::cout << ' ' << table[r][c] << std::string(width[c] - table[r][c].size(), ' ')
                      << " |";
        }
        std::cout << '\n';
        if (r == 0) {
            std::cout << '|';
            for (const auto w : width) {
                std::cout << std::string(w + 2, '-') << '|';
            }
            std::cout << '\n';
        }
    }
    const auto breakdown = [](const char *what, const std::optional<SyscallCount> &calls,
                              int deliveries) {
        if (calls) {
            std::cout << "siglog's system calls per delivery, " << what << ":";
            for (const auto &[name, n] : calls->by_name) {
                std::cout << ' ' << name << ' ' << fixed(static_cast<double>(n) / deliveries, 2);
            }
            std::cout << '\n';
        }
    };
    std::cout << '\n';
    breakdown("back to back", busy_calls.front(), kTraced);
    breakdown("spaced", spaced_calls.front(), kSpaced);
    if (allocs_100 && allocs_1000) {
        std::cout << "siglog's heap allocations over a whole run (valgrind): " << *allocs_100
                  << " with 100 deliveries, " << *allocs_1000 << " with 1000: "
                  << (*allocs_100 == *allocs_1000 ? "none after start-up" : "GROWS WITH DELIVERIES")
                  << '\n';
    } else {
        std::cout << "siglog's heap allocations: not measured (valgrind missing or failed)\n";
    }
    std::cout << "samples: " << prefix << ".csv\n";
    write_plot(loggers, prefix);

    // The design needs at most five calls a delivery: the handler's write
    // and its return, the interrupted read, the read that gets the byte, and
    // the line's write.
    const auto at_most_five = [](const std::optional<SyscallCount> &calls, int deliveries) {
        return !calls || calls->total <= 5L * deliveries + 1;
    };
    const bool targets = rows.front().exact && loggers.front()->ok() && base.hwm_kib < 2048 &&
                         (!idle_calls.front() || idle_calls.front()->total == 0) &&
                         at_most_five(busy_calls.front(), kTraced) &&
                         at_most_five(spaced_calls.front(), kSpaced) &&
                         (!allocs_100 || !allocs_1000 || *allocs_100 == *allocs_1000);
    std::cout << (targets ? "siglog met its targets: exact log, peak RSS under 2 MiB, at most 5 "
                            "system calls a delivery, none at idle, no allocation after start-up\n"
                          : "siglog MISSED a target (exact log, peak RSS under 2 MiB, at most 5 "
                            "calls a delivery, none at idle, no allocation after start-up)\n");
    return targets ? 0 : 1;
}

// Several senders at once, until the log holds `target_lines` lines. Each
// sender waits (1 ms at most) for the log to grow after its signal before it
// sends the next: a flood without pause would keep the service in its
// handler, every return meeting another pending signal, and measure only the
// kernel. Several senders still race, so deliveries merge.
int run_soak(long target_lines, int senders)
{
    Logger logger(Kind{"siglog", "", ""});
    const Sandbox &box = *logger.box;
    Service &svc = *logger.svc;
    const pid_t pid = svc.pid();
    const std::size_t line_size = line_for(SIGUSR1).size();
    // A few lines first, so that "before" includes the stream's buffer.
    for (int i = 0; i < 10; ++i) {
        if (!logger.round_trip()) {
            std::cout << "soak FAILED: " << logger.failure << "\n";
            return 1;
        }
    }
    const long rss_before = status_kib(pid, "VmRSS");
    const long fds_before = open_fds(pid);

    std::mutex mutex;
    std::condition_variable grew;
    long written = 0;  // lines in the log, guarded by mutex
    std::atomic<bool> stop{false};
    std::atomic<long> sent{0};
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(senders));
    const Nanos start = now_ns();
    for (int t = 0; t < senders; ++t) {
        threads.emplace_back([&, t] {
            for (long i = t; !stop; ++i) {
                std::unique_lock<std::mutex> lock(mutex);
                const long seen = written;
                lock.unlock();
                if (kill(pid, i % 2 == 0 ? SIGUSR1 : SIGUSR2) == 0) {
                    ++sent;
                }
                lock.lock();
                grew.wait_for(lock, std::chrono::milliseconds{1},
                              [&] { return written != seen || stop; });
            }
        });
    }
    // Counts the lines as they land, woken by inotify.
    bool reached = false;
    long rss_half = -1;  // once half the lines are in
    const Nanos deadline = start + 600'000'000'000;
    while (!reached && now_ns() < deadline) {
        logger.wait_for_change(100);
        const std::size_t size = logger.log_size();
        const std::lock_guard<std::mutex> lock(mutex);
        written = static_cast<long>(size / line_size) - 10;
        reached = written >= target_lines;
        if (rss_half < 0 && written >= target_lines / 2) {
            rss_half = status_kib(pid, "VmRSS");
        }
        grew.notify_all();
    }
    stop = true;
    grew.notify_all();
    for (auto &t : threads) {
        t.join();
    }
    const bool idle = svc.wait_idle(std::chrono::seconds{30});
    const Nanos elapsed = now_ns() - start;
    const long rss_after = status_kib(pid, "VmRSS");
    const long fds_after = open_fds(pid);
    const long hwm = status_kib(pid, "VmHWM");

    const std::string log = box.log();
    long lines = -10;  // the warm-up's
    long torn = 0;
    for (std::size_t at = 0; at < log.size(); at += line_size) {
        const std::string_view line(log.data() + at, std::min(line_size, log.size() - at));
        if (line == line_for(SIGUSR1) || line == line_for(SIGUSR2)) {
            ++lines;
        } else {
            ++torn;
        }
    }
    // The service still answers.
    svc.signal(SIGUSR2);
    const bool answers = wait_until([&] { return box.log().size() == log.size() + line_size; },
                                    std::chrono::seconds{10});

    std::cout << "soak: " << senders << " senders, " << sent << " signals sent in "
              << fixed(static_cast<double>(elapsed) / 1e9, 1) << " s\n"
              << "  deliveries logged:     " << lines << " lines"
              << (reached ? "" : " (target not reached in 600 s)") << "; " << sent - lines
              << " sends merged with a pending one\n"
              << "  lines intact:          " << (torn == 0 ? "all" : std::to_string(torn) + " NOT")
              << "\n"
              << "  resident memory (KiB): " << rss_before << " before, " << rss_half
              << " half way, " << rss_after << " after, peak " << hwm << "\n"
              << "  open descriptors:      " << fds_before << " before, " << fds_after << " after\n"
              << "  answers afterwards:    " << (answers ? "yes" : "NO") << "\n";
    // Flat: nothing grows with deliveries over the second half. One page of
    // slack: a handler nested in the other signal's handler can touch a new
    // stack page at any point, and the kernel's RSS counters are approximate.
    // A leak of even a byte a delivery is far more than that.
    const bool flat = rss_half > 0 && rss_after - rss_half <= 4;
    const bool ok =
        reached && idle && torn == 0 && answers && flat && fds_after == fds_before && lines <= sent;
    std::cout << (ok ? "soak OK\n" : "soak FAILED\n");
    return ok ? 0 : 1;
}

}  // namespace

constexpr const char *kUsage =
    "usage: siglog_bench [--rounds R] [--batch B] [--out PREFIX] [--no-baselines]\n"
    "       siglog_bench --soak [LINES] [--senders N]\n"
    "\n"
    "  --rounds R       rounds of batches, each logger taking its turn (default 20)\n"
    "  --batch B        round trips per logger per batch (default 250)\n"
    "  --out PREFIX     where the samples and the plot go: PREFIX.csv, PREFIX-cdf.dat,\n"
    "                   PREFIX.gp, PREFIX.png (default bench-latency)\n"
    "  --no-baselines   siglog alone, without the shell and Python loggers\n"
    "  --soak [LINES]   deliveries from several senders at once until LINES lines\n"
    "                   are logged (default 1000000)\n"
    "  --senders N      senders in the soak (default 4)\n"
    "  --help           this text\n";

// A whole positive number given to `option`, or invalid_argument.
int count_for(const std::string &option, const std::string &text)
{
    std::size_t used = 0;
    long n = 0;
    try {
        n = std::stol(text, &used);
    } catch (const std::logic_error &) {
        used = 0;
    }
    if (used == 0 || used != text.size() || n < 1 || n > std::numeric_limits<int>::max()) {
        throw std::invalid_argument(option + " takes a whole number from 1 up, not '" + text + "'");
    }
    return static_cast<int>(n);
}

int main(int argc, char **argv)
{
    int rounds = 20;
    int batch = 250;
    std::string prefix = "bench-latency";
    bool baselines = true;
    std::optional<long> soak;
    int senders = 4;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            const auto value = [&]() -> std::string {
                if (i + 1 >= argc) {
                    throw std::invalid_argument(arg + " needs a value");
                }
                return argv[++i];
            };
            if (arg == "--help" || arg == "-h") {
                std::cout << kUsage;
                return 0;
            }
            if (arg == "--rounds") {
                rounds = count_for(arg, value());
            } else if (arg == "--batch") {
                batch = count_for(arg, value());
            } else if (arg == "--out") {
                prefix = value();
            } else if (arg == "--no-baselines") {
                baselines = false;
            } else if (arg == "--soak") {
                soak = 1'000'000;
                if (i + 1 < argc && argv[i + 1][0] != '-') {
                    soak = count_for(arg, argv[++i]);
                }
            } else if (arg == "--senders") {
                senders = count_for(arg, value());
            } else {
                throw std::invalid_argument("unknown option " + arg);
            }
        }
    } catch (const std::invalid_argument &bad) {
        std::cerr << "siglog_bench: " << bad.what() << "\n" << kUsage;
        return 2;
    }
    if (!sandbox_unavailable().empty()) {
        std::cerr << "siglog_bench: " << sandbox_unavailable() << "\n";
        return 2;
    }
    return soak ? run_soak(*soak, senders) : run_round_trips(rounds, batch, prefix, baselines);
}
