#include "report.hpp"

#include "proc.hpp"
#include "programs.hpp"
#include "util.hpp"

#include <algorithm>
#include <fstream>
#include <functional>
#include <utility>

#include <fmt/core.h>
#include <fmt/ostream.h>

namespace siglog_bench {
namespace {

constexpr double kMicros = 1e-3;  // per nanosecond

// One placement's figures, from the logger's batches there.
Timing timing_of(const Logger &logger, std::size_t placement)
{
    Timing timing;
    Nanos wall = 0;
    Nanos cpu = 0;
    for (const Batch &batch : logger.batches) {
        if (batch.placement != placement || batch.latencies.empty()) {
            continue;
        }
        std::vector<Nanos> own = batch.latencies;
        std::sort(own.begin(), own.end());
        timing.by_round[batch.round] = {quantile(own, 0.5), static_cast<double>(batch.cpu_ns) /
                                                                static_cast<double>(own.size())};
        timing.sorted.insert(timing.sorted.end(), own.begin(), own.end());
        wall += batch.wall_ns;
        cpu += batch.cpu_ns;
    }
    if (timing.sorted.empty()) {
        return timing;
    }
    std::sort(timing.sorted.begin(), timing.sorted.end());
    const auto measured = static_cast<double>(timing.sorted.size());
    timing.p50 = quantile(timing.sorted, 0.5);
    timing.p90 = quantile(timing.sorted, 0.9);
    timing.p99 = quantile(timing.sorted, 0.99);
    timing.max = quantile(timing.sorted, 1);
    timing.per_second = wall > 0 ? measured * 1e9 / static_cast<double>(wall) : 0;
    timing.cpu_per_delivery = static_cast<double>(cpu) / measured;
    return timing;
}

double ratio_of(double reference, double siglog) { return reference / siglog; }
double difference(double reference, double siglog) { return reference - siglog; }

// A reference's batches set against siglog's in the same round, by
// `compare`, over every round where both have a batch; nullopt where there
// is none.
std::optional<Spread> by_round(const Timing &reference, const Timing &siglog,
                               double BatchFigures::*figure, double (*compare)(double, double))
{
    std::vector<double> results;
    for (const auto &[round, figures] : reference.by_round) {
        const auto own = siglog.by_round.find(round);
        if (own != siglog.by_round.end() && own->second.*figure > 0) {
            results.push_back(compare(figures.*figure, own->second.*figure));
        }
    }
    if (results.empty()) {
        return std::nullopt;
    }
    return spread_of(std::move(results));
}

// A table cell: as shown, and as the summary CSV has it.
struct Cell {
    std::string shown;
    std::optional<double> value;   // none: text, or n/a
    std::optional<Spread> spread;  // over batches; value is its median
};

Cell not_measured() { return {"n/a", std::nullopt, std::nullopt}; }

Cell fixed(std::optional<double> value, int decimals)
{
    if (!value) {
        return not_measured();
    }
    return {fmt::format("{:.{}f}", *value, decimals), value, std::nullopt};
}

// A spread over batches, times `scale` into the metric's unit: the median,
// then the interquartile range in brackets.
Cell spread(const std::optional<Spread> &over_batches, double scale, int decimals)
{
    if (!over_batches) {
        return not_measured();
    }
    const Spread scaled = {over_batches->median * scale, over_batches->q1 * scale,
                           over_batches->q3 * scale};
    return {fmt::format("{:.{}f} [{:.{}f}, {:.{}f}]", scaled.median, decimals, scaled.q1, decimals,
                        scaled.q3, decimals),
            scaled.median, scaled};
}

Cell yes_no(bool holds) { return {holds ? "yes" : "NO", holds ? 1.0 : 0.0, std::nullopt}; }

Cell as_text(const std::string &what) { return {what, std::nullopt, std::nullopt}; }

// One row of a table: its metric, the placement it is about (empty: the
// whole run), and how a logger's cell is made.
struct Row {
    std::string metric;
    std::string placement;
    std::function<Cell(const Summary &)> cell;
};

// A figure of placement `p`, times `scale` into the metric's unit; n/a
// where nothing was measured there.
Row timing_row(const char *metric, const std::vector<Placement> &placements, std::size_t p,
               const double Timing::*figure, double scale, int decimals)
{
    return {metric, placements[p].name, [=](const Summary &row) {
                const Timing &timing = row.timing[p];
                return timing.sorted.empty() ? not_measured()
                                             : fixed(timing.*figure * scale, decimals);
            }};
}

// A figure of the whole run; n/a where it was not measured.
Row run_row(const char *metric, std::optional<double> Summary::*figure, int decimals)
{
    return {metric, "", [=](const Summary &row) {
                return fixed(row.*figure, decimals);
            }};
}

// A reference against siglog at placement `p`; n/a where there is none.
Row against_row(const char *metric, const std::vector<Placement> &placements, std::size_t p,
                std::optional<Spread> Timing::*figure, double scale, int decimals)
{
    return {metric, placements[p].name, [=](const Summary &row) {
                return spread(row.timing[p].*figure, scale, decimals);
            }};
}

std::vector<Row> figure_rows(const std::vector<Placement> &placements)
{
    std::vector<Row> rows;
    for (std::size_t p = 0; p < placements.size(); ++p) {
        rows.push_back(timing_row("latency p50 (us)", placements, p, &Timing::p50, kMicros, 1));
        rows.push_back(timing_row("latency p90 (us)", placements, p, &Timing::p90, kMicros, 1));
        rows.push_back(timing_row("latency p99 (us)", placements, p, &Timing::p99, kMicros, 1));
        rows.push_back(timing_row("latency max (us)", placements, p, &Timing::max, kMicros, 1));
        rows.push_back(
            timing_row("round trips per second", placements, p, &Timing::per_second, 1, 0));
        rows.push_back(
            timing_row("CPU per delivery (ns)", placements, p, &Timing::cpu_per_delivery, 1, 0));
    }
    rows.push_back(run_row("peak resident memory (KiB)", &Summary::peak_kib, 0));
    rows.push_back(run_row("system calls per delivery", &Summary::calls_back_to_back, 2));
    rows.push_back(run_row("  ... spaced 5 ms apart", &Summary::calls_spaced, 2));
    rows.push_back(run_row("system calls at idle (1 s)", &Summary::calls_idle, 0));
    rows.push_back({"log exact, byte for byte", "", [](const Summary &row) {
                        return yes_no(row.exact);
                    }});
    rows.push_back({"outcome", "", [](const Summary &row) {
                        return as_text(row.outcome);
                    }});
    return rows;
}

std::vector<Row> against_rows(const std::vector<Placement> &placements)
{
    std::vector<Row> rows;
    for (std::size_t p = 0; p < placements.size(); ++p) {
        rows.push_back(against_row(kLatencyRatio, placements, p, &Timing::p50_ratio, 1, 2));
        rows.push_back(against_row("latency p50 difference (us)", placements, p,
                                   &Timing::p50_difference, kMicros, 1));
        rows.push_back(against_row(kCpuRatio, placements, p, &Timing::cpu_ratio, 1, 2));
    }
    return rows;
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

// `rows` as a table with one column a logger of `columns`.
void print_rows(const std::vector<Row> &rows, const char *corner,
                const std::vector<const Summary *> &columns)
{
    std::vector<std::vector<std::string>> table = {{corner}};
    for (const Summary *column : columns) {
        table.front().push_back(column->name);
    }
    for (const Row &row : rows) {
        std::vector<std::string> line = {row.placement.empty() ? row.metric
                                                               : row.placement + ": " + row.metric};
        for (const Summary *column : columns) {
            const Cell cell = row.cell(*column);
            line.push_back(cell.shown);
        }
        table.push_back(line);
    }
    print_markdown(table);
}

}  // namespace

Summary summarise(const Logger &logger, std::size_t placements)
{
    Summary row;
    row.name = logger.name();
    for (std::size_t p = 0; p < placements; ++p) {
        row.timing.push_back(timing_of(logger, p));
    }
    if (const auto peak = siglog_test::status_number(logger.pid(), "VmHWM")) {
        row.peak_kib = static_cast<double>(*peak);
    }
    row.exact = logger.log_exact();
    row.outcome = logger.ok() ? "ok" : logger.failure();
    return row;
}

void add_ratios(std::vector<Summary> &rows)
{
    const Summary &siglog = rows.front();
    for (std::size_t i = 1; i < rows.size(); ++i) {
        for (std::size_t p = 0; p < rows[i].timing.size(); ++p) {
            Timing &timing = rows[i].timing[p];
            const Timing &own = siglog.timing[p];
            timing.p50_ratio = by_round(timing, own, &BatchFigures::p50, ratio_of);
            timing.p50_difference = by_round(timing, own, &BatchFigures::p50, difference);
            timing.cpu_ratio = by_round(timing, own, &BatchFigures::cpu_per_delivery, ratio_of);
        }
    }
}

void add_syscalls(Summary &row, const SyscallCounts &calls)
{
    row.calls_back_to_back = calls_per_delivery(calls.back_to_back);
    row.calls_spaced = calls_per_delivery(calls.spaced);
    if (calls.idle) {
        row.calls_idle = static_cast<double>(calls.idle->total);
    }
}

void print_tables(const std::vector<Summary> &rows, const std::vector<Placement> &placements,
                  int rounds, int batch)
{
    fmt::print("\nRound trips: {} rounds; in each, every logger in turn takes a batch of {} timed\n"
               "round trips at each placement, pinned:\n",
               rounds, batch);
    for (const Placement &placement : placements) {
        fmt::print("  {:<9} {}\n", placement.name + ":", describe(placement));
    }
    if (placements.size() == 1) {
        fmt::print("  (two CPUs not measured: this process may run on one CPU only)\n");
    }
    fmt::print("Latency from kill(2) to the line seen in the file (inotify).\n\n");
    std::vector<const Summary *> loggers;
    loggers.reserve(rows.size());
    for (const Summary &row : rows) {
        loggers.push_back(&row);
    }
    print_rows(figure_rows(placements), "metric", loggers);
    if (rows.size() < 2) {
        return;
    }
    fmt::print("\nEach reference against siglog, batch by batch (the same round, the same\n"
               "placement): its figure over siglog's (above 1: larger), or less siglog's. The\n"
               "median over the rounds, and in brackets the interquartile range.\n\n");
    print_rows(against_rows(placements), "against siglog", {loggers.begin() + 1, loggers.end()});
}

void print_siglog_details(const SyscallCounts &calls, const HeapAllocs &heap)
{
    const auto breakdown = [](const char *what, const std::optional<SyscallCount> &count) {
        if (!calls_per_delivery(count)) {
            return;
        }
        std::string text = fmt::format("siglog's system calls per delivery, {}:", what);
        for (const auto &[name, n] : count->by_name) {
            text += fmt::format(" {} {:.2f}", name,
                                static_cast<double>(n) / static_cast<double>(count->deliveries));
        }
        fmt::print("{}\n", text);
    };
    fmt::print("\n");
    breakdown("back to back", calls.back_to_back);
    breakdown("spaced", calls.spaced);
    if (heap.few && heap.many) {
        fmt::print("siglog's heap allocations over a whole run (valgrind): {} with {} deliveries, "
                   "{} with {}: {}\n",
                   *heap.few, kFewDeliveries, *heap.many, kManyDeliveries,
                   *heap.few == *heap.many ? "none after start-up" : "GROWS WITH DELIVERIES");
    } else {
        fmt::print("siglog's heap allocations: not measured (valgrind missing or failed)\n");
    }
}

void write_samples_csv(const Loggers &loggers, const std::vector<Placement> &placements,
                       const std::string &path)
{
    std::ofstream csv(path);
    csv << "logger,placement,round,sample,latency_ns\n";
    for (const auto &logger : loggers) {
        for (const Batch &batch : logger->batches) {
            for (std::size_t s = 0; s < batch.latencies.size(); ++s) {
                fmt::print(csv, "{},{},{},{},{}\n", logger->name(),
                           placements[batch.placement].name, batch.round, s, batch.latencies[s]);
            }
        }
    }
    fmt::print("samples: {}\n", path);
}

void write_summary_csv(const std::vector<Summary> &rows, const std::vector<Placement> &placements,
                       const std::string &path)
{
    std::ofstream csv(path);
    csv << "metric,placement,logger,value,q1,q3\n";
    std::vector<Row> all = figure_rows(placements);
    const std::vector<Row> against = against_rows(placements);
    all.insert(all.end(), against.begin(), against.end());
    for (const Row &metric : all) {
        for (const Summary &row : rows) {
            const Cell cell = metric.cell(row);
            if (!cell.value) {
                continue;
            }
            const std::string quartiles =
                cell.spread ? fmt::format("{:g},{:g}", cell.spread->q1, cell.spread->q3) : ",";
            fmt::print(csv, "\"{}\",\"{}\",{},{:g},{}\n", metric.metric, metric.placement, row.name,
                       *cell.value, quartiles);
        }
    }
    fmt::print("summary: {}\n", path);
}

void write_plot(const std::vector<Summary> &rows, const std::vector<Placement> &placements,
                const std::string &prefix)
{
    // Latency by percentile, one column a logger at a placement, for gnuplot.
    std::ofstream dat(prefix + "-cdf.dat");
    dat << "# percentile, then latency (microseconds) of";
    for (const auto &row : rows) {
        for (const auto &placement : placements) {
            dat << fmt::format(" [{}, {}]", row.name, placement.name);
        }
    }
    dat << "\n";
    for (int i = 0; i <= 1000; ++i) {
        const double p = i / 1000.0;
        dat << fmt::format("{:.1f}", p * 100);
        for (const auto &row : rows) {
            for (const Timing &timing : row.timing) {
                dat << ' '
                    << (timing.sorted.empty()
                            ? std::string("NaN")
                            : fmt::format("{:.1f}", quantile(timing.sorted, p) * kMicros));
            }
        }
        dat << '\n';
    }
    dat.close();  // gnuplot reads it below
    std::ofstream gp(prefix + ".gp");
    fmt::print(gp,
               "set terminal pngcairo size 900,600 noenhanced\n"
               "set output '{}.png'\n"
               "set title 'Round-trip latency: signal sent to line in the file'\n"
               "set xlabel 'percentile'\nset ylabel 'latency (microseconds, log scale)'\n"
               "set logscale y\nset grid\nset key left top\nset xrange [0:100]\nplot ",
               prefix);
    // One colour a logger, one dash pattern a placement.
    int column = 2;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        for (std::size_t p = 0; p < placements.size(); ++p, ++column) {
            const auto &spread = rows[i].timing[p].p50_ratio;
            const std::string ratio =
                spread ? fmt::format(" (p50 {:.2f}x siglog)", spread->median) : "";
            fmt::print(gp, "{}'{}-cdf.dat' using 1:{} with lines lw 2 lc {} dt {} title '{}, {}{}'",
                       column != 2 ? ", \\\n     " : "", prefix, column, i + 1, p + 1, rows[i].name,
                       placements[p].name, ratio);
        }
    }
    gp << "\n";
    gp.close();
    if (siglog_test::on_path("gnuplot") && siglog_test::run({"gnuplot", prefix + ".gp"}) == 0) {
        fmt::print("plot: {}.png\n", prefix);
    } else {
        fmt::print("plot: gnuplot not found; install it (apt-get install gnuplot-nox) and run\n"
                   "      gnuplot {}.gp\n",
                   prefix);
    }
}

}  // namespace siglog_bench
