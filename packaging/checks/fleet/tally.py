"""What reached the collector of one host's sends: lost, repeated, out of
order, and how long each line took.

The collector's lines of a host are cut into runs, left to right, each
matching a run of the sends: a run of CONFIRMED lines or more is found by
the one place of its first WINDOW lines; lines too few for that between
two faults are placed where the last run ended, or next to it. Each line
then stands for one send: a send no line stands for is lost, a send that
more lines stand for was repeated, and a line whose send comes before one
already received, and which was not received before, came out of order.
Where a run matches on past a fault by chance, its last lines stand for
the sends next to theirs: repeats alone never count as a loss, and a loss
always counts, though losses close together may count a few lines more
and add as many repeats."""

from dataclasses import dataclass, field

from fleet.pattern import WINDOW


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


# A run found by its window is taken for real once it matches this many
# lines: one found by chance (a window across a fault that matches some
# other place) goes on matching for a line or two, not eight.
CONFIRMED = WINDOW + 8
# How far from where the last run ended a short piece is looked for.
NEAR = 4 * WINDOW


# A line is read on its host after its signal was sent: a place that says
# otherwise is a match by chance. The two times come from one clock, read
# by two programs, hence the margin.
CLOCKS_S = 0.001


class _Lines:
    """The sends and the lines received, with what may stand for what."""

    def __init__(self, sent, got, sent_at, read_at):
        self.sent, self.got = sent, got
        self.sent_at, self.read_at = sent_at, read_at

    def may(self, j, p):
        """Whether line j may stand for send p."""
        return (self.got[j] == self.sent[p]
                and (self.read_at is None or self.read_at[j] + CLOCKS_S >= self.sent_at[p]))

    def match_length(self, j, p, most):
        length = 0
        while (length < most and j + length < len(self.got) and p + length < len(self.sent)
               and self.may(j + length, p + length)):
            length += 1
        return length


def _place_piece(lines, j, end, cur, following, received):
    """Where a piece of lines too short to be found by its window goes, as
    (start, length): its longest head that fits, tried where the last run
    ended, right before the next run found, at sends not yet received (a
    block that comes late), and just before where the last run ended (a
    repeat), in this order."""
    sent = lines.sent
    for length in range(end - j, 0, -1):
        def fits(p, length=length):
            return 0 <= p <= len(sent) - length and lines.match_length(j, p, length) == length
        candidates = [cur]
        if following is not None and length == end - j:
            candidates.append(following - length)
        for p in candidates:
            if fits(p):
                return p, length
        for p in range(len(sent) - length + 1):
            if not any(received[p:p + length]) and fits(p):
                return p, length
        for p in range(cur - 1, max(cur - NEAR, -1), -1):
            if fits(p):
                return p, length
    return min(cur, len(sent) - 1), 1


def positions(sent, got, sent_at=None, read_at=None):
    """For each line received (a list of bits), the index of the send it
    stands for; with the times of the sends and of the host's reads of the
    lines, no line stands for a send made after the line was read."""
    lines = _Lines(sent, got, sent_at, read_at)
    anchors = {key: start for start, key in enumerate(_window_keys(sent))}
    got_keys = _window_keys(got)

    def confirmed_at(j):
        start = anchors.get(got_keys[j]) if j < len(got_keys) else None
        if start is None or lines.match_length(j, start, CONFIRMED) < min(CONFIRMED, len(got) - j):
            return None
        return start

    placed = []
    received = bytearray(len(sent))
    cur = j = 0
    while j < len(got):
        start = confirmed_at(j)
        if start is not None:
            # A run goes on while the lines match, up to a line that a
            # confirmed run of its own puts elsewhere.
            length = 1
            while (j + length < len(got) and start + length < len(sent)
                   and lines.may(j + length, start + length)
                   and confirmed_at(j + length) in (None, start + length)):
                length += 1
        else:
            end = next((k for k in range(j + 1, len(got)) if confirmed_at(k) is not None), len(got))
            following = confirmed_at(end) if end < len(got) else None
            start, length = _place_piece(lines, j, end, cur, following, received)
        placed.extend(range(start, start + length))
        received[start:start + length] = b"\x01" * length
        cur = start + length
        j += length
    return placed


@dataclass
class HostTally:
    sent: int
    received: int
    lost: int
    # Of the lost, those the host's log and rotations lack too: written by
    # siglog between the rotation's copy and its truncation, and truncated
    # before rsyslog read them.
    lost_in_rotation: int
    duplicated: int
    # Of the repeats, those read from the log again (another read time; a
    # message that RELP sends again after a broken session keeps the time
    # it was read), and of these, those first read more than a second
    # away from any stop of the host's rsyslog: rsyslog lost its place in
    # the log. Around a stop it reads a line or two twice (what it read
    # last before it, or at once after it).
    read_again: int
    read_again_long_before: int
    out_of_order: int
    latencies: list = field(default_factory=list)


STOP_FORGETS_S = 1.0


def tally(sent_bits, sent_times, got_bits, got_times, read_times, kept_bits, stops=()):
    """sent_times[i]: when send i was made; got_times[j]: when line j reached
    the collector; read_times[j]: when the host's rsyslog read it (seconds
    on one clock); kept_bits: the lines the host's log and its rotations
    hold; stops: (begin, end) of each stop of the host's rsyslog."""
    counts = [0] * len(sent_bits)
    first_read = [None] * len(sent_bits)
    read_again = long_before = 0
    out_of_order = 0
    latencies = []
    highest = -1
    for line, send in enumerate(positions(sent_bits, got_bits, sent_times, read_times)):
        send = min(send, len(sent_bits) - 1)
        if counts[send] == 0:
            latencies.append(got_times[line] - sent_times[send])
            first_read[send] = read_times[line]
            if send < highest:
                out_of_order += 1
        elif read_times[line] != first_read[send]:
            read_again += 1
            if not any(b - STOP_FORGETS_S <= first_read[send] <= e + STOP_FORGETS_S for b, e in stops):
                long_before += 1
        counts[send] += 1
        highest = max(highest, send)
    return HostTally(sent=len(sent_bits), received=len(got_bits),
                     lost=sum(1 for c in counts if c == 0),
                     lost_in_rotation=_lost_in_rotation(sent_bits, counts, kept_bits),
                     duplicated=sum(c - 1 for c in counts if c > 1), read_again=read_again,
                     read_again_long_before=long_before,
                     out_of_order=out_of_order, latencies=latencies)


def _lost_in_rotation(sent_bits, counts, kept_bits):
    """Lost sends that the host's files lack too. Which line of a run of
    equal lines went missing cannot be told, so they are counted run by
    run: as many as both lack."""
    kept = [0] * len(sent_bits)
    for send in positions(sent_bits, kept_bits):
        kept[min(send, len(sent_bits) - 1)] = 1
    both = start = 0
    for end in range(1, len(sent_bits) + 1):
        if end == len(sent_bits) or sent_bits[end] != sent_bits[start]:
            lost = sum(1 for i in range(start, end) if counts[i] == 0)
            missing = sum(1 for i in range(start, end) if not kept[i])
            both += min(lost, missing)
            start = end
    return both


def percentile(values, fraction):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]
