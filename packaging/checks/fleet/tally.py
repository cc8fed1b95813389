"""What reached the collector of one host's sends: lost, sent twice, read
again, out of order, and how long each line took.

The collector writes before each line the time the host's rsyslog read
it. Put back in that order, the lines are what each run of the host's
rsyslog read from the log, front to back: the sends in order, but for a
fault at a known event here and there, lines skipped (lost) or, when the
host's rsyslog starts again, a jump back (read again). The order of
arrival is of no use for this: after a restart during an outage the saved
queue and the new reads travel in two RELP sessions at once.

A line that came twice with the same read time was sent twice, and is
taken once (see resent()). Then every line is placed by runs: a run of
CONFIRMED lines is found by the one place of its first WINDOW lines among
the sends, and goes on until a line that starts a confirmed run of its
own elsewhere. The places are exact as long as every fault is followed
by CONFIRMED lines without one: the fleet's events are at least a second
apart, 50 lines at the slowest pace, and a line that cannot be placed so
fails the test instead of being guessed."""

from dataclasses import dataclass, field

from fleet.pattern import WINDOW

# A run is taken for real once it matches this many lines: a window across
# a fault that matches some other place by chance goes on matching for a
# line or two, not eight.
CONFIRMED = WINDOW + 8

# A line is read on its host after its signal was sent (at least some
# 20 us after, on one clock): a place that says otherwise is a match by
# chance. The margin is the read time's, which the collector writes to the
# microsecond.
CLOCKS_S = 2e-6

# The host's rsyslog sends a line again only in a later transaction: after
# a broken session, once the action has waited its resumeInterval (1 s),
# or behind other lines of the same read (see resent()).
RESEND_GAP_S = 0.5
NEAR_READ_S = 1.0

# imfile reads this much of a log's start on a descriptor of its own, to
# know the file again.
IMFILE_ID_BYTES = 512

# Around a stop of its rsyslog, a host reads a line or two twice (what it
# read last before it, or at once after it); further away, rsyslog has
# lost its place in the log.
STOP_FORGETS_S = 1.0


class Untold(Exception):
    """The lines cannot be placed exactly (faults too close together)."""


def _window_keys(bits):
    """The integer of each run of WINDOW bits, by its start."""
    keys = []
    key = 0
    mask = (1 << WINDOW) - 1
    for i, bit in enumerate(bits):
        key = ((key << 1) | bit) & mask
        if i >= WINDOW - 1:
            keys.append(key)
    return keys


def positions(sent, got, sent_at=None, read_at=None):
    """For each line received (a list of bits, in the order read), the
    index of the send it stands for; with the times of the sends and of
    the reads, no line stands for a send made after it was read. Raises
    Untold with the first line that no confirmed run places."""
    anchors = {key: start for start, key in enumerate(_window_keys(sent))}
    got_keys = _window_keys(got)

    def may(j, p):
        return got[j] == sent[p] and (read_at is None or read_at[j] + CLOCKS_S >= sent_at[p])

    def anchor(j):
        return anchors.get(got_keys[j]) if j < len(got_keys) else None

    def confirmed_at(j):
        start = anchor(j)
        if start is None:
            return None
        most = min(CONFIRMED, len(got) - j)
        if any(start + k >= len(sent) or not may(j + k, start + k) for k in range(most)):
            return None
        return start

    def starts_elsewhere(j, p):
        return anchor(j) not in (None, p) and confirmed_at(j) is not None

    placed = []
    j = 0
    while j < len(got):
        start = confirmed_at(j)
        if start is None:
            raise Untold(j)
        length = 1
        while (j + length < len(got) and start + length < len(sent) and may(j + length, start + length)
               and not starts_elsewhere(j + length, start + length)):
            length += 1
        placed.extend(range(start, start + length))
        j += length
    return placed


def resent(got):
    """Indexes of the lines (bit, read, arrived; in the order of arrival)
    that repeat an earlier line sent again. Two lines with one read time
    and text are one line sent twice when the second came RESEND_GAP_S or
    more later, or behind lines read near it at other times (the rest of
    the run that was sent again); else they are two lines read in the same
    microsecond, which come in one transaction, with at most lines of
    another session between them (read seconds apart)."""
    last = {}
    again = set()
    for j, (bit, read, arrived) in enumerate(got):
        i = last.get((bit, read))
        if i is not None and (arrived - got[i][2] >= RESEND_GAP_S or any(
                g[1] != read and abs(g[1] - read) < NEAR_READ_S for g in got[i + 1:j])):
            again.add(j)
            continue
        last[(bit, read)] = j
    return again


@dataclass
class Events:
    """What happened to the fleet, in seconds since the epoch: the
    collector's outages, (stop begun, ended, listening again); the stops
    of the host's rsyslog, (signalled, ended); when the host's rsyslog said
    it suspended its forwarding (it could not send)."""
    outages: list = field(default_factory=list)
    stops: list = field(default_factory=list)
    suspensions: list = field(default_factory=list)


@dataclass
class Sends:
    bits: list
    sent_at: list      # when each signal was sent
    written_at: list   # when its line was seen written (after sent_at)
    sizes: list        # the log's size then, before the next send
    line_length: list  # the length of each send's line
    read_to: list = None  # how far the host's rsyslog had read the log then (None: unknown)

    def truncations(self):
        """The first send of each new log after a truncation: the log's
        size after a send holds only the lines written since the last
        one."""
        firsts = set()
        for i, size in enumerate(self.sizes):
            first = i + 1
            while size > 0 and first > 0:
                first -= 1
                size -= self.line_length[first]
            if first > 0 and size == 0:
                firsts.add(first)
        return firsts

    def read_through(self, first, last, deadline, truncations):
        """Whether the host's rsyslog read the lines of sends first to last,
        all in one log, before deadline, by the looks at its read offset
        taken in that log: one at most at the first line's start, then one
        at least at the last one's end (imfile reads in order; an offset
        past the log's end is one it has not yet brought back to the start
        after a truncation). Up to IMFILE_ID_BYTES, the offset of imfile's
        other descriptor, which reads them to know the file, tells nothing."""
        if self.read_to is None or self.sizes[last] <= IMFILE_ID_BYTES or \
                any(first < t <= last for t in truncations):
            return False
        begin = max((t for t in truncations if t <= first), default=0)
        end = min((t for t in truncations if t > last), default=len(self.sizes))
        looks = [(i, self.read_to[i]) for i in range(begin, end)
                 if self.read_to[i] is not None and self.read_to[i] <= self.sizes[i]
                 and self.written_at[i] < deadline]
        start = self.sizes[first] - self.line_length[first]
        before = next((i for i, seen in looks if seen <= start), None)
        return before is not None and any(i > before and seen >= self.sizes[last] for i, seen in looks)


@dataclass
class HostTally:
    sent: int
    received: int
    lost: int
    # Of the lost, those of a rotation's window: written before the
    # truncation and not read by rsyslog before it (imfile reads in order:
    # a run of lost lines that ends right before the first line of the new
    # log); and of these, those the host's own log and rotations lack too
    # (written between the copy and the truncation).
    lost_in_rotation: int
    not_in_files: int
    # Of the lost, those of a stop of the host's rsyslog during an outage:
    # the lines in flight when the collector went away (sent, not yet
    # acknowledged) and the batch that rsyslog 8.2302's forwarding action
    # then holds while it retries, both dropped when the stop cancels it.
    # They are a run that begins right after the last line to reach the
    # collector before it went away, whose lines were all sent before the
    # host's rsyslog said it could not send, and read by it before its
    # stop, and that ends before a line the same rsyslog read and saved in
    # its queue; a queue lost whole, or lines it never read, are not.
    lost_in_stop: int
    # Lines sent again with the read time they had (RELP after a broken
    # session, rsyslog after a failed transaction).
    duplicated: int
    # Lines read from the log again (another read time), and of these,
    # those first read more than STOP_FORGETS_S away from any stop of
    # the host's rsyslog.
    read_again: int
    read_again_long_before: int
    # First arrivals of a send made before one already arrived.
    out_of_order: int
    latencies: list = field(default_factory=list)

    @property
    def lost_unexplained(self):
        return self.lost - self.lost_in_rotation - self.lost_in_stop


def _lost_runs(counts):
    """(first, last) of each run of sends no line stands for."""
    runs, start = [], None
    for i, count in enumerate([*counts, 1]):
        if count == 0 and start is None:
            start = i
        elif count != 0 and start is not None:
            runs.append((start, i - 1))
            start = None
    return runs


def _places(run, sends, counts, first):
    """Where a run of lost sends may have been, as (first lost, last lost,
    (read, arrived) of the line before, of the line after). Lines alike
    stand for one another: where the line before a loss was read only
    after the send that followed it, its window also matches one place on,
    where the runs put it, and the loss may lie further on over equal
    lines. first: (read, arrived) of each send's first line."""
    bits, begin, last = sends.bits, run[0], run[1]
    end = len(bits)
    yield begin, last, first[begin - 1] if begin else None, first[last + 1] if last + 1 < end else None
    # The line of the send after the run may stand for the run's first.
    while last + 1 < end and counts[last + 1] == 1 and bits[last + 1] == bits[begin]:
        begin, last = begin + 1, last + 1
        yield begin, last, first[last], first[last + 1] if last + 1 < end else None


def _in_rotation(place, truncations):
    """A run that ends right before the first line of a new log."""
    return place[1] + 1 in truncations


def _in_stop(place, sends, events, truncations):
    begin, last, before, after = place
    if before is None or after is None:
        return False
    for away, gone, back in events.outages:
        failed = min((t for t in events.suspensions if t > away), default=None)
        for stopped, _ in events.stops:
            if (away < stopped < back and before[1] < gone and failed is not None
                    and sends.sent_at[last] < failed and after[0] < stopped
                    and sends.read_through(begin, last, stopped, truncations)):
                return True
    return False


def tally(sends, got, kept_bits, events):
    """got: (bit, read, arrived) of each line at the collector, in the order
    of its file; kept_bits: the lines the host's log and its rotations
    hold. Raises Untold where the lines cannot be placed exactly."""
    again = resent(got)
    lines = sorted((g[1], j) for j, g in enumerate(got) if j not in again)
    order = [j for _, j in lines]
    placed = positions(sends.bits, [got[j][0] for j in order], sends.sent_at, [got[j][1] for j in order])
    send_of = dict(zip(order, placed))

    counts = [0] * len(sends.bits)
    first_read = [None] * len(sends.bits)
    read_again = long_before = 0
    for j in order:
        send = send_of[j]
        if counts[send]:
            read_again += 1
            if not any(b - STOP_FORGETS_S <= first_read[send] <= e + STOP_FORGETS_S for b, e in events.stops):
                long_before += 1
        else:
            first_read[send] = got[j][1]
        counts[send] += 1

    latencies, out_of_order, highest, first_arrival = [], 0, -1, [None] * len(sends.bits)
    for j, (_, _, at) in enumerate(got):
        send = send_of.get(j)
        if send is None or first_arrival[send] is not None:
            continue
        first_arrival[send] = at
        latencies.append(at - sends.sent_at[send])
        out_of_order += send < highest
        highest = max(highest, send)

    kept = [0] * len(sends.bits)
    for send in positions(sends.bits, kept_bits):
        kept[send] = 1
    in_rotation = in_stop = not_in_files = 0
    runs = _lost_runs(counts)
    truncations = sends.truncations()
    first = list(zip(first_read, first_arrival))
    for run in runs:
        size = run[1] - run[0] + 1
        places = list(_places(run, sends, counts, first))
        rotation = next((p for p in places if _in_rotation(p, truncations)), None)
        if rotation is not None:
            in_rotation += size
            not_in_files += sum(1 for i in range(rotation[0], rotation[1] + 1) if not kept[i])
        elif any(_in_stop(p, sends, events, truncations) for p in places):
            in_stop += size
    return HostTally(sent=len(sends.bits), received=len(got),
                     lost=sum(r[1] - r[0] + 1 for r in runs), lost_in_rotation=in_rotation,
                     not_in_files=not_in_files, lost_in_stop=in_stop, duplicated=len(again),
                     read_again=read_again, read_again_long_before=long_before,
                     out_of_order=out_of_order, latencies=latencies)


def percentile(values, fraction):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]
