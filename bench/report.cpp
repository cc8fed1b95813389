#include "report.hpp"

#include "proc.hpp"
#include "programs.hpp"
#include "util.hpp"

#include <algorithm>
#include <fstream>
#include <functional>

#include <fmt/core.h>
#include <fmt/ostream.h>

namespace siglog_bench {
namespace {

// The p-th percentile of samples sorted in ascending order (not empty).
Nanos percentile(const std::vector<Nanos> &sorted, double p)
{
    return sorted[static_cast<std::size_t>(p / 100.0 * static_cast<double>(sorted.size() - 1))];
}

std::string us(Nanos ns) { return fmt::format("{:.1f}", static_cast<double>(ns) / 1000.0); }

// A figure and, for a reference, its ratio to siglog's (above 1: larger).
std::string versus(const std::string &text, double value, double siglog, bool is_siglog)
{
    return is_siglog || siglog <= 0 ? text : fmt::format("{} ({:.2g}x)", text, value / siglog);
}

std::optional<double> per_delivery(const std::optional<SyscallCount> &count, int deliveries)
{
    if (!count) {
        return std::nullopt;
    }
    return static_cast<double>(count->total) / deliveries;
}

// One table row: a metric and its cell for each logger.
struct Metric {
    const char *name;
    std::function<std::string(const Summary &row, const Summary &siglog, bool is_siglog)> cell;
    std::function<std::optional<double>(const Summary &row)> value;  // for the CSV
};

std::vector<Metric> metrics()
{
    const auto latency = [](Nanos Summary::*field) {
        return Metric{nullptr,
                      [field](const Summary &r, const Summary &s, bool own) {
                          return versus(us(r.*field), static_cast<double>(r.*field),
                                        static_cast<double>(s.*field), own);
                      },
                      [field](const Summary &r) {
                          return static_cast<double>(r.*field) / 1000.0;
                      }};
    };
    const auto named = [](const char *name, Metric metric) {
        metric.name = name;
        return metric;
    };
    const auto calls = [](std::optional<double> Summary::*field) {
        return Metric{nullptr,
                      [field](const Summary &r, const Summary &, bool) {
                          return r.*field ? fmt::format("{:.2f}", *(r.*field)) : "n/a";
                      },
                      [field](const Summary &r) {
                          return r.*field;
                      }};
    };
    return {
        named("latency p50 (us)", latency(&Summary::p50)),
        named("latency p90 (us)", latency(&Summary::p90)),
        named("latency p99 (us)", latency(&Summary::p99)),
        named("latency max (us)", latency(&Summary::max)),
        {"round trips per second",
         [](const Summary &r, const Summary &s, bool own) {
             return versus(fmt::format("{:.0f}", r.per_second), r.per_second, s.per_second, own);
         },
         [](const Summary &r) {
             return r.per_second;
         }},
        {"CPU per delivery (ns)",
         [](const Summary &r, const Summary &s, bool own) {
             return versus(fmt::format("{:.0f}", r.cpu_per_delivery), r.cpu_per_delivery,
                           s.cpu_per_delivery, own);
         },
         [](const Summary &r) {
             return r.cpu_per_delivery;
         }},
        {"peak resident memory (KiB)",
         [](const Summary &r, const Summary &s, bool own) {
             return versus(std::to_string(r.peak_kib), static_cast<double>(r.peak_kib),
                           static_cast<double>(s.peak_kib), own);
         },
         [](const Summary &r) {
             return static_cast<double>(r.peak_kib);
         }},
        named("system calls per delivery", calls(&Summary::calls_back_to_back)),
        named("  ... spaced 5 ms apart", calls(&Summary::calls_spaced)),
        {"system calls at idle (1 s)",
         [](const Summary &r, const Summary &, bool) {
             return r.calls_idle ? std::to_string(*r.calls_idle) : "n/a";
         },
         [](const Summary &r) {
             return r.calls_idle ? std::optional<double>(static_cast<double>(*r.calls_idle))
                                 : std::nullopt;
         }},
        {"log exact, byte for byte",
         [](const Summary &r, const Summary &, bool) {
             return std::string(r.exact ? "yes" : "NO");
         },
         [](const Summary &r) {
             return r.exact ? 1.0 : 0.0;
         }},
        {"outcome", [](const Summary &r, const Summary &, bool) { return r.outcome; },
         [](const Summary &) {
             return std::nullopt;
         }},
    };
}

void print_markdown(const std::vector<std::vector<std::string>> &table)
{
    std::vector<std::size_t> width(table.front().size(), 0);
    for (const auto &line : table) {
        for (std::size_t c = 0; c < line.size(); ++c) {
            width[c] = std::max(width[c], line[c].size());
        }
    }
    for (std::size_t r = 0; r < table.size(); ++r) {
        std::string text = "|";
        for (std::size_t c = 0; c < table[r].size(); ++c) {
            text += fmt::format(" {:<{}} |", table[r][c], width[c]);
        }
        fmt::print("{}\n", text);
        if (r == 0) {
            std::string rule = "|";
            for (const auto w : width) {
                rule += std::string(w + 2, '-') + "|";
            }
            fmt::print("{}\n", rule);
        }
    }
}

}  // namespace

Summary summarise(Logger &logger, Nanos cpu_before)
{
    Summary row;
    row.name = logger.name();
    row.sorted = logger.samples;
    std::sort(row.sorted.begin(), row.sorted.end());
    if (!row.sorted.empty()) {
        row.p50 = percentile(row.sorted, 50);
        row.p90 = percentile(row.sorted, 90);
        row.p99 = percentile(row.sorted, 99);
        row.max = row.sorted.back();
    }
    const auto measured = static_cast<double>(logger.samples.size());
    row.per_second = logger.busy_ns > 0 ? measured * 1e9 / static_cast<double>(logger.busy_ns) : 0;
    row.cpu_per_delivery =
        measured > 0
            ? static_cast<double>(siglog_test::cpu_ns(logger.pid()) - cpu_before) / measured
            : 0;
    row.peak_kib =
        static_cast<long>(siglog_test::status_number(logger.pid(), "VmHWM").value_or(-1));
    row.exact = logger.log_exact();
    if (!row.exact) {
        logger.fail("log differs from the lines sent");
    }
    row.outcome = logger.ok() ? "ok" : logger.failure();
    return row;
}

void add_syscalls(Summary &row, const SyscallCounts &calls)
{
    row.calls_back_to_back = per_delivery(calls.back_to_back, kTracedBackToBack);
    row.calls_spaced = per_delivery(calls.spaced, kTracedSpaced);
    if (calls.idle) {
        row.calls_idle = calls.idle->total;
    }
}

void print_table(const std::vector<Summary> &rows, int rounds, int batch)
{
    fmt::print("\nRound trips per logger: {} measured, in {} interleaved batches of {}; latency\n"
               "from kill(2) to the line seen in the file (inotify). In parentheses, each\n"
               "reference's figure as a multiple of siglog's: above 1 is larger.\n\n",
               rounds * batch, rounds, batch);
    std::vector<std::vector<std::string>> table = {{"metric"}};
    for (const auto &row : rows) {
        table.front().push_back(row.name);
    }
    for (const auto &metric : metrics()) {
        std::vector<std::string> line = {metric.name};
        for (std::size_t i = 0; i < rows.size(); ++i) {
            line.push_back(metric.cell(rows[i], rows.front(), i == 0));
        }
        table.push_back(line);
    }
    print_markdown(table);
}

void print_siglog_details(const SyscallCounts &calls, const HeapAllocs &heap)
{
    const auto breakdown = [](const char *what, const std::optional<SyscallCount> &count,
                              int deliveries) {
        if (!count) {
            return;
        }
        std::string text = fmt::format("siglog's system calls per delivery, {}:", what);
        for (const auto &[name, n] : count->by_name) {
            text += fmt::format(" {} {:.2f}", name, static_cast<double>(n) / deliveries);
        }
        fmt::print("{}\n", text);
    };
    fmt::print("\n");
    breakdown("back to back", calls.back_to_back, kTracedBackToBack);
    breakdown("spaced", calls.spaced, kTracedSpaced);
    if (heap.few && heap.many) {
        fmt::print("siglog's heap allocations over a whole run (valgrind): {} with {} deliveries, "
                   "{} with {}: {}\n",
                   *heap.few, kFewDeliveries, *heap.many, kManyDeliveries,
                   *heap.few == *heap.many ? "none after start-up" : "GROWS WITH DELIVERIES");
    } else {
        fmt::print("siglog's heap allocations: not measured (valgrind missing or failed)\n");
    }
}

void write_samples_csv(const Loggers &loggers, const std::string &path)
{
    std::ofstream csv(path);
    csv << "logger,sample,latency_ns\n";
    for (const auto &logger : loggers) {
        for (std::size_t s = 0; s < logger->samples.size(); ++s) {
            fmt::print(csv, "{},{},{}\n", logger->name(), s, logger->samples[s]);
        }
    }
    fmt::print("samples: {}\n", path);
}

void write_summary_csv(const std::vector<Summary> &rows, const std::string &path)
{
    std::ofstream csv(path);
    csv << "metric,logger,value,ratio_to_siglog\n";
    for (const auto &metric : metrics()) {
        const auto siglog = metric.value(rows.front());
        for (const auto &row : rows) {
            const auto value = metric.value(row);
            if (!value) {
                continue;
            }
            const std::string ratio =
                siglog && *siglog > 0 ? fmt::format("{:.3g}", *value / *siglog) : "";
            fmt::print(csv, "\"{}\",{},{:g},{}\n", metric.name, row.name, *value, ratio);
        }
    }
    fmt::print("summary: {}\n", path);
}

void write_plot(const std::vector<Summary> &rows, const std::string &prefix)
{
    // Latency by percentile, one column a logger, for gnuplot.
    std::ofstream dat(prefix + "-cdf.dat");
    dat << "# percentile";
    for (const auto &row : rows) {
        dat << ' ' << row.name;
    }
    dat << " (microseconds)\n";
    for (int i = 0; i <= 1000; ++i) {
        const double p = i / 10.0;
        dat << fmt::format("{:.1f}", p);
        for (const auto &row : rows) {
            dat << ' ' << (row.sorted.empty() ? std::string("NaN") : us(percentile(row.sorted, p)));
        }
        dat << '\n';
    }
    dat.close();  // gnuplot reads it below
    std::ofstream gp(prefix + ".gp");
    fmt::print(gp,
               "set terminal pngcairo size 900,540 noenhanced\n"
               "set output '{}.png'\n"
               "set title 'Round-trip latency: signal sent to line in the file'\n"
               "set xlabel 'percentile'\nset ylabel 'latency (microseconds, log scale)'\n"
               "set logscale y\nset grid\nset key left top\nset xrange [0:100]\nplot ",
               prefix);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string ratio =
            i == 0 || rows.front().p50 <= 0
                ? ""
                : fmt::format(" (p50 {:.2g}x siglog)", static_cast<double>(rows[i].p50) /
                                                           static_cast<double>(rows.front().p50));
        fmt::print(gp, "{}'{}-cdf.dat' using 1:{} with lines lw 2 title '{}{}'", i != 0 ? ", " : "",
                   prefix, i + 2, rows[i].name, ratio);
    }
    gp << "\n";
    gp.close();
    if (siglog_test::on_path("gnuplot") && run({"gnuplot", prefix + ".gp"}) == 0) {
        fmt::print("plot: {}.png\n", prefix);
    } else {
        fmt::print("plot: gnuplot not found; install it (apt-get install gnuplot-nox) and run\n"
                   "      gnuplot {}.gp\n",
                   prefix);
    }
}

}  // namespace siglog_bench
