/*
 * Condenses each logger's batches of round trips into figures per placement, and prints them as
 * Markdown tables or writes them as CSV. summarise() builds one Summary a logger; add_ratios()
 * then sets the later rows against the first, which has to be siglog's, and add_syscalls() fills
 * in call counts. Printing and writing only read the result, so they come last. The tables and the
 * summary CSV share the same lists of Row objects, each with a function that makes a cell from a
 * Summary, so a metric added there appears in both.
 */
#include "report.hpp"

#include "proc.hpp"
#include "programs.hpp"

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <utility>

#include <fmt/core.h>
#include <fmt/ostream.h>

namespace siglog_bench {
namespace {

// Latencies stay in nanoseconds until a cell is made; 8200 ns times this is shown as 8.2 us.
constexpr double kMicros = 1e-3;  // per nanosecond

// Sorted because std::merge in merged() needs ascending input; a path that no round trip took
// gives an empty vector.
std::vector<Nanos> sorted_latencies(const std::vector<RoundTrip> &round_trips, Path path)
{
    std::vector<Nanos> latencies;
    for (const RoundTrip &round_trip : round_trips) {
        if (round_trip.path == path) {
            latencies.push_back(round_trip.latency);
        }
    }
    std::sort(latencies.begin(), latencies.end());
    return latencies;
}

// Keeps ascending order without sorting again: [3, 8] and [5] give [3, 5, 8].
std::vector<Nanos> merged(const std::vector<Nanos> &a, const std::vector<Nanos> &b)
{
    std::vector<Nanos> both;
    std::merge(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(both));
    return both;
}

// Only the values go on to spread_of, one a round, so each round weighs the same however many
// round trips its batch held.
std::optional<Spread> spread_over(const ByRound &by_round)
{
    if (by_round.empty()) {
        return std::nullopt;
    }
    std::vector<double> values;
    for (const auto &[round, value] : by_round) {
        values.push_back(value);
    }
    return spread_of(std::move(values));
}

// One batch's round trips, path by path, into `timing`; its latencies
// pooled.
std::vector<Nanos> add_batch_paths(Timing &timing, const Batch &batch)
{
    std::vector<Nanos> pooled;
    for (const Path path : {Path::fast, Path::slow}) {
        PathTiming &on_path = timing.paths[index_of(path)];
        const std::vector<Nanos> own = sorted_latencies(batch.round_trips, path);
        // A batch with too few round trips on a path gives no median for that round, but its
        // latencies still join the path's pooled list below.
        if (own.size() >= kMinPathRoundTrips) {
            on_path.p50_by_round[batch.round] = quantile(own, 0.5);
        }
        // Appended batch by batch, so on_path.sorted is out of order until timing_of sorts it
        // after the last batch.
        on_path.sorted.insert(on_path.sorted.end(), own.begin(), own.end());
        pooled = merged(pooled, own);
    }
    return pooled;
}

// One placement's figures, from the logger's batches there.
Timing timing_of(const Logger &logger, std::size_t placement)
{
    Timing timing;
    ByRound fast_share;
    Nanos wall = 0;
    Nanos cpu = 0;
    for (const Batch &batch : logger.batches) {
        if (batch.placement != placement || batch.round_trips.empty()) {
            continue;
        }
        const std::vector<Nanos> own = add_batch_paths(timing, batch);
        // Empty batches were skipped above, so the divisions below have a batch's round trips to
        // divide by.
        const auto measured = static_cast<double>(own.size());
        timing.p50_by_round[batch.round] = quantile(own, 0.5);
        timing.cpu_by_round[batch.round] = static_cast<double>(batch.cpu_ns) / measured;
        fast_share[batch.round] =
            static_cast<double>(sorted_latencies(batch.round_trips, Path::fast).size()) / measured;
        // Without a distance the round gets no entry, and alike_rounds reads the missing entry as
        // not measured.
        if (batch.distance_ns) {
            timing.distance_by_round[batch.round] = static_cast<double>(*batch.distance_ns);
        }
        timing.sorted.insert(timing.sorted.end(), own.begin(), own.end());
        wall += batch.wall_ns;
        cpu += batch.cpu_ns;
    }
    // Leaves before the quantiles and the divisions; the empty `sorted` is also what timing_row
    // checks to show n/a.
    if (timing.sorted.empty()) {
        return timing;
    }
    for (PathTiming &on_path : timing.paths) {
        std::sort(on_path.sorted.begin(), on_path.sorted.end());
        on_path.p50 = spread_over(on_path.p50_by_round);
    }
    timing.fast_share = spread_over(fast_share);
    timing.distance = spread_over(timing.distance_by_round);
    std::sort(timing.sorted.begin(), timing.sorted.end());
    const auto measured = static_cast<double>(timing.sorted.size());
    // These quantiles are over all batches pooled, unlike the spreads above, which are over one
    // figure a batch. A single slow batch can thus move p99 while hardly touching a spread's
    // median.
    timing.p50 = quantile(timing.sorted, 0.5);
    timing.p90 = quantile(timing.sorted, 0.9);
    timing.p99 = quantile(timing.sorted, 0.99);
    timing.max = quantile(timing.sorted, 1);
    // The wall time is in nanoseconds: 2000 round trips in batches that took 4e8 ns together make
    // 2000 * 1e9 / 4e8 = 5000 a second.
    timing.per_second = wall > 0 ? measured * 1e9 / static_cast<double>(wall) : 0;
    timing.cpu_per_delivery = static_cast<double>(cpu) / measured;
    return timing;
}

// Both of these fit the `compare` parameter of by_round: 12000 against siglog's 8000 gives a ratio
// of 1.5 and a difference of 4000. The division relies on by_round to keep out a siglog figure of
// 0.
double ratio_of(double reference, double siglog) { return reference / siglog; }
double difference(double reference, double siglog) { return reference - siglog; }

// The rounds in which a reference's batch and siglog's at one placement
// are alike: each round where neither measured a distance (one CPU), or
// where both did and the two are alike (distances_alike).
std::set<int> alike_rounds(const Timing &reference, const Timing &siglog)
{
    std::set<int> rounds;
    // Goes by the reference's rounds alone, so a round that siglog lacks can get through here;
    // by_round drops it when it finds no figure of siglog's.
    for (const auto &[round, p50] : reference.p50_by_round) {
        const auto theirs = reference.distance_by_round.find(round);
        const auto own = siglog.distance_by_round.find(round);
        const bool theirs_measured = theirs != reference.distance_by_round.end();
        const bool own_measured = own != siglog.distance_by_round.end();
        // Equal flags mean both or neither were measured. The iterators are dereferenced only when
        // own_measured holds, and then both are valid; a round measured on one side only is left
        // out.
        if (theirs_measured == own_measured &&
            (!own_measured || distances_alike(theirs->second, own->second))) {
            rounds.insert(round);
        }
    }
    return rounds;
}

// A reference's batches set against siglog's in the same round, by
// `compare`, over the `rounds` where both have a batch; nullopt where there
// is none.
std::optional<Spread> by_round(const ByRound &reference, const ByRound &siglog,
                               const std::set<int> &rounds, double (*compare)(double, double))
{
    ByRound results;
    for (const auto &[round, figure] : reference) {
        const auto own = siglog.find(round);
        // The test for a positive figure guards the division in ratio_of, and applies to
        // differences as well, so that a ratio and its difference cover the same rounds.
        if (rounds.count(round) == 1 && own != siglog.end() && own->second > 0) {
            results[round] = compare(figure, own->second);
        }
    }
    return spread_over(results);
}

// Figures are compared round by round and summarised afterwards, so the ratio's median is not the
// ratio of two medians. With 10, 30 and 40 against siglog's 10, 10 and 20, the ratios are 1, 3 and
// 2, whose median is 2, while the medians 30 and 10 would give 3.
Against against(const ByRound &reference, const ByRound &siglog, const std::set<int> &rounds)
{
    return {by_round(reference, siglog, rounds, ratio_of),
            by_round(reference, siglog, rounds, difference)};
}

// A table cell: as shown, and as the summary CSV has it.
struct Cell {
    std::string shown;
    std::optional<double> value;   // none: text, or n/a
    std::optional<Spread> spread;  // over batches; value is its median
};

// Its text is also what print_rows compares with to tell an unmeasured cell, so the wording is
// kept in this one place.
Cell not_measured() { return {"n/a", std::nullopt, std::nullopt}; }

Cell fixed(std::optional<double> value, int decimals)
{
    if (!value) {
        return not_measured();
    }
    // The inner braces take the precision from `decimals`: 12.345 with 1 decimal is shown as 12.3,
    // while `value` keeps the full number for the CSV.
    return {fmt::format("{:.{}f}", *value, decimals), value, std::nullopt};
}

// A spread over batches, times `scale` into the metric's unit: the median,
// then the interquartile range in brackets.
Cell spread(const std::optional<Spread> &over_batches, double scale, int decimals)
{
    if (!over_batches) {
        return not_measured();
    }
    // Scaled once, before formatting, so that the text and the CSV's value and quartiles are in
    // the same unit.
    const Spread scaled = {over_batches->median * scale, over_batches->q1 * scale,
                           over_batches->q3 * scale};
    return {fmt::format("{:.{}f} [{:.{}f}, {:.{}f}]", scaled.median, decimals, scaled.q1, decimals,
                        scaled.q3, decimals),
            scaled.median, scaled};
}

// Holds 1 or 0 so that the summary CSV gets a line for it; as_text leaves the value empty, and
// write_summary_csv skips such cells.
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
    // Captured by copy because the Row outlives this call. `figure` is a pointer to a member of
    // Timing, so this one function serves p50, p90, the rates and the rest.
    return {metric, placements[p].name, [=](const Summary &row) {
                const Timing &timing = row.timing[p];
                return timing.sorted.empty() ? not_measured()
                                             : fixed(timing.*figure * scale, decimals);
            }};
}

// A spread over the batches at placement `p`, as `of` finds it in a
// logger's figures there; n/a where there is none.
Row spread_row(std::string metric, const std::vector<Placement> &placements, std::size_t p,
               const std::function<const std::optional<Spread> &(const Timing &)> &of, double scale,
               int decimals)
{
    // The move empties `metric`, which the function captured here does not use; it copies `of`,
    // `p`, `scale` and `decimals`, since the Row is called after this function has returned.
    return {std::move(metric), placements[p].name, [=](const Summary &row) {
                return spread(of(row.timing[p]), scale, decimals);
            }};
}

// A figure of the whole run; n/a where it was not measured.
Row run_row(const char *metric, std::optional<double> Summary::*figure, int decimals)
{
    return {metric, "", [=](const Summary &row) {
                return fixed(row.*figure, decimals);
            }};
}

// The text is both the table's label and the CSV's metric column, so a change of wording shows in
// both.
std::string path_metric(Path path, const char *what)
{
    return fmt::format("{}-path {}", name_of(path), what);
}

// The order in which rows are pushed here is their order in the table and in the summary CSV:
// placement by placement, then the figures of the whole run.
std::vector<Row> figure_rows(const std::vector<Placement> &placements)
{
    std::vector<Row> rows;
    for (std::size_t p = 0; p < placements.size(); ++p) {
        // The share is a fraction, so the scale of 100 makes it a percentage: 0.425 is shown as
        // 42.5. The return type is spelt out in this and the lambdas below because a deduced one
        // would return a copy, and the reference that std::function hands on would then refer to a
        // temporary.
        rows.push_back(spread_row(
            kFastShare, placements, p,
            [](const Timing &t) -> const std::optional<Spread> & { return t.fast_share; }, 100, 1));
        for (const Path path : {Path::fast, Path::slow}) {
            // `path` is captured by value, as the loop variable is gone by the time the row is
            // used.
            rows.push_back(spread_row(
                path_metric(path, "latency p50 (us)"), placements, p,
                [path](const Timing &t) -> const std::optional<Spread> & {
                    return t.paths[index_of(path)].p50;
                },
                kMicros, 1));
        }
        // The timing_row figures are single numbers over pooled latencies and carry no quartiles,
        // unlike the spread rows beside them.
        rows.push_back(timing_row("pooled latency p50 (us), a mixture", placements, p, &Timing::p50,
                                  kMicros, 1));
        rows.push_back(timing_row("latency p90 (us)", placements, p, &Timing::p90, kMicros, 1));
        rows.push_back(timing_row("latency p99 (us)", placements, p, &Timing::p99, kMicros, 1));
        rows.push_back(timing_row("latency max (us)", placements, p, &Timing::max, kMicros, 1));
        rows.push_back(
            timing_row("round trips per second", placements, p, &Timing::per_second, 1, 0));
        rows.push_back(
            timing_row("CPU per delivery (ns)", placements, p, &Timing::cpu_per_delivery, 1, 0));
        // Empty where no batch had a distance; if that holds for every logger, print_rows leaves
        // the row out.
        rows.push_back(spread_row(
            kDistance, placements, p,
            [](const Timing &t) -> const std::optional<Spread> & { return t.distance; }, 1, 0));
    }
    rows.push_back(run_row("peak resident memory (KiB)", &Summary::peak_kib, 0));
    // This and the next two rows show n/a until add_syscalls has filled in the Summary.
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

// The comparison of one figure, as `of` finds it: the ratio, then the
// difference.
void add_against_rows(std::vector<Row> &rows, const std::vector<Placement> &placements,
                      std::size_t p, const std::string &ratio, const std::string &difference,
                      const std::function<const Against &(const Timing &)> &of)
{
    // Wraps `of`, which finds an Against, into a function that finds one half of it. The reference
    // returned points into the Timing passed in, so it holds for as long as that Summary does.
    rows.push_back(spread_row(
        ratio, placements, p,
        [of](const Timing &t) -> const std::optional<Spread> & { return of(t).ratio; }, 1, 2));
    // The difference is in nanoseconds and needs kMicros; the ratio above has no unit, so its
    // scale is 1.
    rows.push_back(spread_row(
        difference, placements, p,
        [of](const Timing &t) -> const std::optional<Spread> & { return of(t).difference; },
        kMicros, 1));
}

// add_ratios fills in comparisons from the second Summary on, so siglog's own cells in these rows
// are n/a, and print_tables gives it no column here.
std::vector<Row> against_rows(const std::vector<Placement> &placements)
{
    std::vector<Row> rows;
    for (std::size_t p = 0; p < placements.size(); ++p) {
        for (const Path path : {Path::fast, Path::slow}) {
            add_against_rows(rows, placements, p, path_metric(path, "latency p50 ratio"),
                             path_metric(path, "latency p50 difference (us)"),
                             [path](const Timing &t) -> const Against & {
                                 return t.paths[index_of(path)].p50_against;
                             });
        }
        add_against_rows(rows, placements, p, kPooledRatio,
                         "pooled latency p50 difference (us), a mixture",
                         [](const Timing &t) -> const Against & { return t.p50_against; });
        rows.push_back(spread_row(
            kCpuRatio, placements, p,
            [](const Timing &t) -> const std::optional<Spread> & { return t.cpu_ratio; }, 1, 2));
    }
    return rows;
}

void print_markdown(const std::vector<std::vector<std::string>> &table)
{
    // The first line is the header and must exist: its length sets the number of columns, and a
    // line with more cells than it would index past the end of `width`.
    std::vector<std::size_t> width(table.front().size(), 0);
    for (const auto &line : table) {
        for (std::size_t c = 0; c < line.size(); ++c) {
            width[c] = std::max(width[c], line[c].size());
        }
    }
    for (std::size_t r = 0; r < table.size(); ++r) {
        std::string text = "|";
        for (std::size_t c = 0; c < table[r].size(); ++c) {
            // Pads on the right to the column's width, so that n/a in a column 6 wide is followed
            // by three more spaces.
            text += fmt::format(" {:<{}} |", table[r][c], width[c]);
        }
        fmt::print("{}\n", text);
        // Markdown wants its rule right below the header. The 2 added to each width covers the
        // space on either side of a cell: a column 6 wide gets 8 dashes.
        if (r == 0) {
            std::string rule = "|";
            for (const auto w : width) {
                rule += std::string(w + 2, '-') + "|";
            }
            fmt::print("{}\n", rule);
        }
    }
}

// `rows` as a table with one column a logger of `columns`, but for the rows
// where every cell is n/a.
void print_rows(const std::vector<Row> &rows, const char *corner,
                const std::vector<const Summary *> &columns)
{
    std::vector<std::vector<std::string>> table = {{corner}};
    for (const Summary *column : columns) {
        table.front().push_back(column->name);
    }
    for (const Row &row : rows) {
        // A placement "one CPU" and the metric "latency p90 (us)" are labelled "one CPU: latency
        // p90 (us)"; a figure of the whole run stands without a prefix.
        std::vector<std::string> line = {row.placement.empty() ? row.metric
                                                               : row.placement + ": " + row.metric};
        bool measured = false;
        for (const Summary *column : columns) {
            const Cell cell = row.cell(*column);
            line.push_back(cell.shown);
            // A text cell has no value, so what it shows is compared as well; by the value alone,
            // the outcome row would always be left out.
            measured = measured || cell.value.has_value() || cell.shown != not_measured().shown;
        }
        // A row that no logger has (a path no round trip took there) is left out.
        if (measured) {
            table.push_back(line);
        }
    }
    print_markdown(table);
}

}  // namespace

Summary summarise(const Logger &logger, std::size_t placements)
{
    Summary row;
    row.name = logger.name();
    // A placement without batches still gets an entry, an empty one, so that row.timing can be
    // indexed by placement in the tables and in add_ratios.
    for (std::size_t p = 0; p < placements; ++p) {
        row.timing.push_back(timing_of(logger, p));
    }
    // VmHWM is the kernel's high-water mark of a process's resident memory, in KiB. It goes away
    // with the process, so the logger has to be running still when this is called; without a
    // number, peak_kib stays empty.
    if (const auto peak = siglog_test::status_number(logger.pid(), "VmHWM")) {
        row.peak_kib = static_cast<double>(*peak);
    }
    row.exact = logger.log_exact();
    row.outcome = logger.ok() ? "ok" : logger.failure();
    return row;
}

// Needs at least one row, with siglog's first, and every row summarised for the same number of
// placements, since siglog's timings are indexed with the other rows' `p`.
void add_ratios(std::vector<Summary> &rows)
{
    const Summary &siglog = rows.front();
    for (std::size_t i = 1; i < rows.size(); ++i) {
        for (std::size_t p = 0; p < rows[i].timing.size(); ++p) {
            Timing &timing = rows[i].timing[p];
            const Timing &own = siglog.timing[p];
            // Found once a placement and used for each figure below, so that all are held to the
            // same rounds. by_round may still drop some of them for one figure, such as a path
            // with too few round trips in that round.
            const std::set<int> rounds = alike_rounds(timing, own);
            for (std::size_t path = 0; path < kPaths; ++path) {
                timing.paths[path].p50_against =
                    against(timing.paths[path].p50_by_round, own.paths[path].p50_by_round, rounds);
            }
            timing.p50_against = against(timing.p50_by_round, own.p50_by_round, rounds);
            timing.cpu_ratio = by_round(timing.cpu_by_round, own.cpu_by_round, rounds, ratio_of);
        }
    }
}

void add_syscalls(Summary &row, const SyscallCounts &calls)
{
    row.calls_back_to_back = calls_per_delivery(calls.back_to_back);
    row.calls_spaced = calls_per_delivery(calls.spaced);
    // The idle count is kept as a total, not divided by deliveries as the two above are.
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
        // The colon joins the name before padding: "one CPU:" grows from 8 to 9 characters to line
        // up with "two CPUs:", and a longer name is printed whole.
        fmt::print("  {:<9} {}\n", placement.name + ":", describe(placement));
    }
    if (placements.size() == 1) {
        fmt::print("  (two CPUs not measured: this process may run on one CPU only)\n");
    }
    fmt::print("Latency from kill(2) to the line seen in the file. A round trip is fast when the\n"
               "line is already there as kill() returns (the logger pre-empted the sender), slow\n"
               "when the sender had to wait for it; the scheduler picks, so each path has its\n"
               "own figures (median over the batches with {} or more round trips on it, and\n"
               "the interquartile range), and the pooled ones mix the two in whatever shares\n"
               "the run had. On two CPUs a cache line's round trip between them is timed\n"
               "before each batch: the host of a virtual machine moves its vCPUs, and how far\n"
               "apart the two are sets part of every logger's round trip.\n\n",
               kMinPathRoundTrips);
    // Pointers let print_rows take every logger, or all but the first, without copying a Summary;
    // they point into `rows`, which outlives both calls.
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
               "placement, the same path): its figure over siglog's (above 1: larger), or less\n"
               "siglog's. The median over the rounds, and in brackets the interquartile range;\n"
               "on two CPUs over the rounds in which the two batches found the CPUs as far\n"
               "apart (within {}x). The fast-path ratio is the one to go by; the pooled one\n"
               "moves with the shares.\n\n",
               kDistanceApart);
    // Begins at the second logger, as the first is siglog, which the others are compared with.
    print_rows(against_rows(placements), "against siglog", {loggers.begin() + 1, loggers.end()});
}

void print_siglog_details(const SyscallCounts &calls, const HeapAllocs &heap)
{
    const auto breakdown = [](const char *what, const std::optional<SyscallCount> &count) {
        // With no figure per delivery there is nothing to break down, and returning here comes
        // before `count` is dereferenced.
        if (!calls_per_delivery(count)) {
            return;
        }
        std::string text = fmt::format("siglog's system calls per delivery, {}:", what);
        // Each name's count is divided by the deliveries: 3000 calls over 1000 deliveries are
        // shown as 3.00.
        for (const auto &[name, n] : count->by_name) {
            text += fmt::format(" {} {:.2f}", name,
                                static_cast<double>(n) / static_cast<double>(count->deliveries));
        }
        fmt::print("{}\n", text);
    };
    fmt::print("\n");
    breakdown("back to back", calls.back_to_back);
    breakdown("spaced", calls.spaced);
    // Allocations made at start-up count alike in both runs, so only those that come with
    // deliveries can set the totals apart: 40 and 40 print "none after start-up", 40 and 140 print
    // the other text. Both runs are needed for that.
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
    csv << "logger,placement,round,sample,path,latency_ns\n";
    for (const auto &logger : loggers) {
        for (const Batch &batch : logger->batches) {
            // The sample number starts again at 0 in each batch, so a line is told apart by
            // logger, placement, round and sample together.
            for (std::size_t s = 0; s < batch.round_trips.size(); ++s) {
                const RoundTrip &round_trip = batch.round_trips[s];
                // The placement is quoted because a name such as "two CPUs, spin" holds a comma,
                // which would otherwise split the column.
                fmt::print(csv, "{},\"{}\",{},{},{},{}\n", logger->name(),
                           placements[batch.placement].name, batch.round, s,
                           name_of(round_trip.path), round_trip.latency);
            }
        }
    }
    fmt::print("samples: {}\n", path);
}

void write_summary_csv(const std::vector<Summary> &rows, const std::vector<Placement> &placements,
                       const TimedConditions &conditions, const std::string &path)
{
    std::ofstream csv(path);
    csv << "metric,placement,logger,value,q1,q3\n";
    // The conditions belong to the run, not to one logger, hence "all" in both columns; the two
    // commas at the end leave q1 and q3 empty.
    fmt::print(csv, "\"{}\",all,all,{:d},,\n", kCpusAwake, conditions.cpus_awake ? 1 : 0);
    if (conditions.other_work) {
        // A share of 0.034 is written as 3.4, a percentage; where it could not be measured, the
        // line is left out.
        fmt::print(csv, "\"{}\",all,all,{:.1f},,\n", kOtherWork, *conditions.other_work * 100);
    }
    std::vector<Row> all = figure_rows(placements);
    const std::vector<Row> against = against_rows(placements);
    all.insert(all.end(), against.begin(), against.end());
    for (const Row &metric : all) {
        for (const Summary &row : rows) {
            const Cell cell = metric.cell(row);
            // Cells without a number, n/a and text alike, get no line, so whoever reads the CSV
            // has to take a missing line as no value.
            if (!cell.value) {
                continue;
            }
            // A lone comma stands for two empty quartiles, which keeps six columns on every line.
            const std::string quartiles =
                cell.spread ? fmt::format("{:g},{:g}", cell.spread->q1, cell.spread->q3) : ",";
            // The format {:g} keeps six significant digits, so 12345.678 is written as 12345.7;
            // the CSV is finer than most table cells but not exact.
            fmt::print(csv, "\"{}\",\"{}\",{},{:g},{}\n", metric.metric, metric.placement, row.name,
                       *cell.value, quartiles);
        }
    }
    fmt::print("summary: {}\n", path);
}

}  // namespace siglog_bench
