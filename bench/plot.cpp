#include "plot.hpp"

#include "programs.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <fstream>
#include <limits>

#include <fmt/core.h>
#include <fmt/ostream.h>
#include <fmt/ranges.h>

namespace siglog_bench {
namespace {

constexpr double kMicros = 1e-3;  // per nanosecond
// The histogram's bins: of equal width on a log scale, from 1 us to 10 ms.
constexpr int kBinsPerDecade = 50;
constexpr double kFirstBinUs = 1;
constexpr int kDecades = 4;
// A path with a smaller share of a logger's round trips is not drawn.
constexpr double kLeastDrawnShare = 0.01;

// How a logger's lines look: siglog's black, wide and solid; the
// references' in colours that stay apart for the colour-blind, each with a
// dash pattern of its own for print in grey.
struct Style {
    const char *colour;
    int dash;
    double width;
};
Style style_of(std::size_t logger)
{
    static const Style kReferences[] = {{"#0072B2", 2, 2},
                                        {"#D55E00", 4, 2},
                                        {"#009E73", 5, 2},
                                        {"#CC79A7", 3, 2},
                                        {"#E69F00", 6, 2}};
    if (logger == 0) {
        return {"black", 1, 3.5};
    }
    return kReferences[(logger - 1) % std::size(kReferences)];
}

// siglog last, so that it is drawn over the references.
std::vector<std::size_t> drawing_order(std::size_t loggers)
{
    std::vector<std::size_t> order;
    for (std::size_t i = 1; i < loggers; ++i) {
        order.push_back(i);
    }
    order.push_back(0);
    return order;
}

// The column of logger `i` at placement `p` in the CDF data; in the
// histogram data, then `path`.
int cdf_column(std::size_t i, std::size_t p, std::size_t placements)
{
    return static_cast<int>(2 + i * placements + p);
}
int hist_column(std::size_t i, std::size_t p, std::size_t path, std::size_t placements)
{
    return static_cast<int>(2 + (i * placements + p) * kPaths + path);
}

void write_cdf(const std::vector<Summary> &rows, const std::string &path)
{
    std::ofstream dat(path);
    dat << "# percentile, then latency (microseconds) of each logger at each placement\n";
    for (int i = 0; i <= 1000; ++i) {
        const double p = i / 1000.0;
        dat << fmt::format("{:.1f}", p * 100);
        for (const auto &row : rows) {
            for (const Timing &timing : row.timing) {
                dat << ' '
                    << (timing.sorted.empty()
                            ? std::string("NaN")
                            : fmt::format("{:.2f}", quantile(timing.sorted, p) * kMicros));
            }
        }
        dat << '\n';
    }
}

double bin_edge(int bin)
{
    return kFirstBinUs * std::pow(10.0, static_cast<double>(bin) / kBinsPerDecade);
}

// The share (%) of all of `timing`'s round trips that took `on_path` and
// fell in [low, high) microseconds.
double share_in(const Timing &timing, const PathTiming &on_path, double low, double high)
{
    const auto from = std::lower_bound(on_path.sorted.begin(), on_path.sorted.end(),
                                       static_cast<Nanos>(std::ceil(low / kMicros)));
    const auto to = std::lower_bound(on_path.sorted.begin(), on_path.sorted.end(),
                                     static_cast<Nanos>(std::ceil(high / kMicros)));
    return 100.0 * static_cast<double>(to - from) / static_cast<double>(timing.sorted.size());
}

// Whether a bin lies within one of the curve's outermost non-empty bins, so
// that a curve is drawn where it has round trips and not along the axis.
bool near_samples(const PathTiming &on_path, double low, double high)
{
    if (on_path.sorted.empty()) {
        return false;
    }
    const double first = static_cast<double>(on_path.sorted.front()) * kMicros;
    const double last = static_cast<double>(on_path.sorted.back()) * kMicros;
    const double bin = std::pow(10.0, 1.0 / kBinsPerDecade);
    return high * bin > first && low / bin <= last;
}

void write_histogram(const std::vector<Summary> &rows, const std::string &path)
{
    std::ofstream dat(path);
    dat << "# bin centre (microseconds), then the share (%) of each logger's round trips at\n"
           "# each placement in the bin, fast path then slow path; NaN away from its samples\n";
    for (int bin = 0; bin < kBinsPerDecade * kDecades; ++bin) {
        const double low = bin_edge(bin);
        const double high = bin_edge(bin + 1);
        dat << fmt::format("{:.3f}", std::sqrt(low * high));
        for (const auto &row : rows) {
            for (const Timing &timing : row.timing) {
                for (const PathTiming &on_path : timing.paths) {
                    dat << ' '
                        << (near_samples(on_path, low, high)
                                ? fmt::format("{:.3f}", share_in(timing, on_path, low, high))
                                : std::string("NaN"));
                }
            }
        }
        dat << '\n';
    }
}

// Whether a path holds enough of a logger's round trips at a placement to
// be drawn: a handful among thousands would be a line along the axis.
bool worth_drawing(const Timing &timing, Path path)
{
    const std::size_t on_path = timing.paths[index_of(path)].sorted.size();
    return on_path > 0 && static_cast<double>(on_path) >=
                              kLeastDrawnShare * static_cast<double>(timing.sorted.size());
}

// The latencies worth showing at a placement: from below every logger's
// fastest round trips to above their 99th percentiles, but for the loggers
// that failed (a stalled shell's would stretch it tenfold).
std::pair<double, double> latency_range(const std::vector<Summary> &rows, std::size_t p)
{
    double low = std::numeric_limits<double>::max();
    double high = 0;
    for (const auto &row : rows) {
        const Timing &timing = row.timing[p];
        if (!timing.sorted.empty() && row.outcome == "ok") {
            low = std::min(low, quantile(timing.sorted, 0.001) * kMicros);
            high = std::max(high, quantile(timing.sorted, 0.99) * kMicros);
        }
    }
    if (high == 0) {
        return {kFirstBinUs, bin_edge(kBinsPerDecade * kDecades)};
    }
    return {std::max(kFirstBinUs, low / 1.3), high * 1.5};
}

// A logger's name in the key, with what the reader needs beside the curve:
// its fast-path share and ratio, or that it stalled.
std::string key_title(const Summary &row, std::size_t p)
{
    if (row.outcome != "ok") {
        return fmt::format("{}: FAILED, {}", row.name, row.outcome);
    }
    const Timing &timing = row.timing[p];
    std::string title = row.name;
    if (timing.fast_share) {
        title += fmt::format(", fast {:.0f}%", timing.fast_share->median * 100);
    }
    const auto &ratio = timing.paths[index_of(Path::fast)].p50_against.ratio;
    if (ratio) {
        title += fmt::format(", fast p50 {:.2f}x siglog", ratio->median);
    }
    return title;
}

struct Axis {
    std::string label;
    bool log = false;
    std::string range;  // as gnuplot has it: "[0:100]"
};
struct Axes {
    std::string title;
    Axis x, y;
    std::string key;  // more of the key's settings, below the plot
};

void set_axis(std::ofstream &gp, const char *name, const Axis &axis)
{
    fmt::print(gp, "set {}label '{}'\nset {}range {}\n", name, axis.label, name, axis.range);
    if (axis.log) {
        fmt::print(gp, "set logscale {}\n", name);
    }
}

void set_axes(std::ofstream &gp, const Axes &axes)
{
    fmt::print(gp, "set title '{}'\nunset logscale\n", axes.title);
    set_axis(gp, "x", axes.x);
    set_axis(gp, "y", axes.y);
    fmt::print(gp, "set key outside below{} font ',9'\nplot ", axes.key);
}

// The plot command for `curves`; with none (no logger measured there), the
// axes alone.
void plot_curves(std::ofstream &gp, const std::vector<std::string> &curves)
{
    gp << (curves.empty() ? "NaN notitle" : fmt::format("{}", fmt::join(curves, ", \\\n     ")))
       << "\n";
}

void plot_latency_curve(std::ofstream &gp, const std::vector<Summary> &rows,
                        const std::vector<Placement> &placements, std::size_t p,
                        const std::string &prefix)
{
    const auto [low, high] = latency_range(rows, p);
    set_axes(gp, {.title = placements[p].name + ": latency by percentile",
                  .x = {"percentile", false, "[0:100]"},
                  .y = {"latency (microseconds, log scale)", true,
                        fmt::format("[{:.2f}:{:.2f}]", low, high)},
                  .key = ""});
    std::vector<std::string> curves;
    for (const std::size_t i : drawing_order(rows.size())) {
        const Style style = style_of(i);
        curves.push_back(
            fmt::format("'{}-cdf.dat' using 1:{} with lines lw {} lc rgb '{}' dt {} title '{}'",
                        prefix, cdf_column(i, p, placements.size()), style.width, style.colour,
                        style.dash, key_title(rows[i], p)));
    }
    plot_curves(gp, curves);
}

void plot_histogram(std::ofstream &gp, const std::vector<Summary> &rows,
                    const std::vector<Placement> &placements, std::size_t p,
                    const std::string &prefix)
{
    const auto [low, high] = latency_range(rows, p);
    set_axes(gp, {.title = placements[p].name +
                           ": histogram by path (filled: fast, open: slow; under 1% not drawn)",
                  .x = {"latency (microseconds, log scale)", true,
                        fmt::format("[{:.2f}:{:.2f}]", low, high)},
                  .y = {"% of round trips", false, "[0:*]"},
                  .key = " maxrows 3"});
    std::vector<std::string> curves;
    for (const std::size_t i : drawing_order(rows.size())) {
        const Style style = style_of(i);
        for (const Path path : {Path::fast, Path::slow}) {
            if (!worth_drawing(rows[i].timing[p], path)) {
                continue;
            }
            curves.push_back(fmt::format(
                "'{}-hist.dat' using 1:{} with linespoints lw {} lc rgb '{}' dt {} pt {} ps 0.7 "
                "title '{}, {}'",
                prefix, hist_column(i, p, index_of(path), placements.size()), style.width,
                style.colour, style.dash, path == Path::fast ? 7 : 6, rows[i].name, name_of(path)));
        }
    }
    plot_curves(gp, curves);
}

}  // namespace

void write_plot(const std::vector<Summary> &rows, const std::vector<Placement> &placements,
                const std::string &prefix)
{
    write_cdf(rows, prefix + "-cdf.dat");
    write_histogram(rows, prefix + "-hist.dat");
    std::ofstream gp(prefix + ".gp");
    fmt::print(gp,
               "set terminal pngcairo size 1500,{} noenhanced\n"
               "set output '{}.png'\n"
               "set grid\n"
               "set multiplot layout {},2 title 'Round trips: signal sent to line in the file'\n",
               420 * placements.size(), prefix, placements.size());
    for (std::size_t p = 0; p < placements.size(); ++p) {
        plot_latency_curve(gp, rows, placements, p, prefix);
        plot_histogram(gp, rows, placements, p, prefix);
    }
    gp << "unset multiplot\n";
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
