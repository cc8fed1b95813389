"""The table the fleet test prints: per host, what was written, what
reached the collector, lost, repeated, out of order, and how long a line
took from its signal to the collector."""

from fleet.tally import percentile


def _ms(seconds):
    return f"{seconds * 1000:.1f}" if seconds == seconds else "-"


def table(rows):
    """rows: (host name, lines written, HostTally)."""
    head = ("host", "sent", "written", "at collector", "lost", "of them in rotation", "duplicated",
            "of them read again", "out of order", "p50 ms", "p99 ms")
    lines = [head]
    every = []
    totals = [0] * 8
    for name, written, t in rows:
        every += t.latencies
        values = (t.sent, written, t.received, t.lost, t.lost_in_rotation, t.duplicated, t.read_again,
                  t.out_of_order)
        totals = [a + b for a, b in zip(totals, values)]
        lines.append((name, *map(str, values), _ms(percentile(t.latencies, 0.5)),
                      _ms(percentile(t.latencies, 0.99))))
    lines.append(("all", *map(str, totals), _ms(percentile(every, 0.5)), _ms(percentile(every, 0.99))))
    widths = [max(len(line[i]) for line in lines) for i in range(len(head))]
    return "\n".join("  ".join(cell.rjust(w) for cell, w in zip(line, widths)) for line in lines)
