"""The table the fleet test prints: per host, what was written, what
reached the collector, lost (and in which window), sent or read twice,
out of order, and how long a line took from its signal to the
collector."""

from fleet.tally import percentile


def _ms(seconds):
    return f"{seconds * 1000:.1f}" if seconds == seconds else "-"


HEAD = ("host", "sent", "written", "at collector", "lost", "in rotation", "not in files", "in stop",
        "sent twice", "read again", "out of order", "p50 ms", "p99 ms")


def table(rows):
    """rows: (host name, lines written, HostTally)."""
    lines = [HEAD]
    every = []
    totals = [0] * 10
    for name, written, t in rows:
        every += t.latencies
        values = (t.sent, written, t.received, t.lost, t.lost_in_rotation, t.not_in_files, t.lost_in_stop,
                  t.duplicated, t.read_again, t.out_of_order)
        totals = [a + b for a, b in zip(totals, values)]
        lines.append((name, *map(str, values), _ms(percentile(t.latencies, 0.5)),
                      _ms(percentile(t.latencies, 0.99))))
    lines.append(("all", *map(str, totals), _ms(percentile(every, 0.5)), _ms(percentile(every, 0.99))))
    widths = [max(len(line[i]) for line in lines) for i in range(len(HEAD))]
    legend = ("lost: never at the collector; in rotation: of them, written before a rotation's "
              "truncation and not yet read; not in files: of these, missing from the host's log and "
              "rotations too; in stop: of the lost, read after the collector went away by a host's "
              "rsyslog that was stopped before it came back")
    return "\n".join("  ".join(cell.rjust(w) for cell, w in zip(line, widths)) for line in lines) + \
        "\n" + legend
