#!/usr/bin/env python3
"""The fleet test's tally on made-up collector files: what each fault of
rsyslog and of the rotation looks like at the collector, and what the
tally must make of it."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# pylint: disable=wrong-import-position
from fleet import tally
from fleet.pattern import host_bits, line_for

COUNT = 400
PERIOD_S = 0.02


def sends(truncations=(), unread=()):
    """Sends every PERIOD_S, each line written within a millisecond and
    read by the host's rsyslog at once, but those of unread, after which it
    read no further; the log truncated before each send in truncations."""
    bits = host_bits(0, COUNT)
    at = [i * PERIOD_S for i in range(COUNT)]
    lengths = [len(line_for(bit)) for bit in bits]
    sizes, size = [], 0
    for i, length in enumerate(lengths):
        size = length if i in truncations else size + length
        sizes.append(size)
    stuck = min(unread, default=COUNT)
    read_to = [sizes[min(i, stuck - 1)] for i in range(COUNT)]
    return tally.Sends(bits, at, [t + 0.001 for t in at], sizes, lengths, read_to)


def read_at(i):
    """When a host that keeps up reads send i."""
    return i * PERIOD_S + 0.0015


def lines(indexes, read=read_at, late_s=0.001):
    """The collector's lines for these sends, in this order of arrival."""
    bits = sends().bits
    return [(bits[i], read(i), read(i) + late_s) for i in indexes]


def every(but=()):
    return [i for i in range(COUNT) if i not in but]


def counts(t):
    return {name: getattr(t, name) for name in ("lost", "lost_in_rotation", "lost_in_stop", "duplicated",
                                                 "read_again", "read_again_long_before", "out_of_order")}


# A stop of the host's rsyslog at 7.0 s while the collector is away from
# 4.0 s (gone at 4.005 s) to 14.0 s: the host said it could not send at
# 4.03 s, when it sent line 201 after line 200 had gone unacknowledged.
OUTAGE = tally.Events(outages=[(4.0, 4.005, 14.0)], stops=[(7.0, 13.1)], suspensions=[4.03])


def outage_lines(lost, delivered=200, next_read=350):
    """The lines before send delivered as they were read; then the saved
    queue (read until the stop, its first line sent again at its end) and,
    from send next_read on, the next rsyslog's backlog (read at 13.15 s),
    in two sessions side by side after the outage."""
    saved = [i for i in range(delivered, next_read) if i not in lost]
    backlog = [i for i in range(next_read, COUNT) if i not in lost]
    after = [(i, 13.15) for i in backlog]
    bits = sends().bits
    got = [(bits[i], read_at(i), read_at(i) + 0.001) for i in range(delivered)]
    for k in range(max(len(saved), len(after))):
        if k < len(saved):
            got.append((bits[saved[k]], read_at(saved[k]), 14.1 + k * 1e-4))
        if k < len(after):
            got.append((bits[after[k][0]], after[k][1] + k * 1e-6, 14.1 + k * 1e-4 + 5e-5))
    if saved:
        got.append((bits[saved[0]], read_at(saved[0]), 14.2))
    return got


class Tally(unittest.TestCase):
    def check(self, got, events=tally.Events(), truncations=(), unread=(), **expected):
        result = counts(tally.tally(sends(truncations, unread), got, sends().bits, events))
        wanted = dict.fromkeys(result, 0)
        wanted.update(expected)
        self.assertEqual(result, wanted)

    def test_every_line_once(self):
        self.check(lines(every()))

    def test_rotation(self):
        cases = [
            ("written before the truncation, not yet read", (100, 101), (102,),
             {"lost": 2, "lost_in_rotation": 2}),
            ("the same with no rotation", (100, 101), (), {"lost": 2}),
            ("written after the truncation (not read from the new log's start)", range(102, 110), (102,),
             {"lost": 8}),
            ("a second after the rotation", (150, 151), (102,), {"lost": 2}),
        ]
        for what, lost, truncations, expected in cases:
            with self.subTest(what):
                self.check(lines(every(but=lost)), truncations=truncations, **expected)

    def test_rotation_after_equal_lines(self):
        # Lines 40 and 41 are alike, and 40 was read only once 41 was sent:
        # which of them the truncation took cannot be told, so it counts.
        late = lines(every(but=(41,)), read=lambda i: read_at(41) + 0.0005 if i == 40 else read_at(i))
        self.check(late, truncations=(42,), lost=1, lost_in_rotation=1)

    def test_lines_missing_from_the_host_too(self):
        kept = [b for i, b in enumerate(sends().bits) if i != 101]
        t = tally.tally(sends((102,)), lines(every(but=(100, 101))), kept, tally.Events())
        self.assertEqual((t.lost_in_rotation, t.not_in_files), (2, 1))

    def test_stop_during_an_outage(self):
        stopped_after = tally.Events(outages=OUTAGE.outages, stops=[(14.5, 14.6)], suspensions=[4.03])
        cases = [
            ("in flight and the batch retried", (200, 201), OUTAGE, {"lost": 2, "lost_in_stop": 2}),
            ("after a line acknowledged as it went", (201,), OUTAGE, {"lost": 1, "lost_in_stop": 1}, 201),
            ("the host stopped once the collector was back", (200, 201), stopped_after, {"lost": 2}),
            ("the whole queue (kept in memory only)", range(200, 350), OUTAGE, {"lost": 150}),
            ("after a line of the saved queue", (201,), OUTAGE, {"lost": 1}),
            ("before lines the next rsyslog read", (200, 201), OUTAGE, {"lost": 2}, 200, 202),
            ("sent after the host said it could not send", (200, 201, 202, 203), OUTAGE, {"lost": 4}),
            ("further into the queue", (250,), OUTAGE, {"lost": 1}),
        ]
        for what, lost, events, expected, *where in cases:
            with self.subTest(what):
                delivered, next_read = [*where, *(200, 350)[len(where):]]
                saved = len([i for i in range(delivered, next_read) if i not in lost])
                # Every line of the saved queue but its first comes after
                # one of the backlog; its first is sent again at its end.
                self.check(outage_lines(lost, delivered, next_read), events, duplicated=min(saved, 1),
                           out_of_order=max(saved - 1, 0), **expected)

    def test_lines_never_read_before_a_stop(self):
        # Lines that the host's rsyslog had not read when it stopped were
        # not in its hands: their loss is not the stop's.
        self.check(outage_lines((200, 201)), OUTAGE, unread=(200, 201), lost=2, duplicated=1,
                   out_of_order=147)

    def test_sent_twice_or_read_twice(self):
        bits = sends().bits
        # The last line before a broken session, sent again first after it.
        resent_late = lines(range(100)) + [(bits[99], read_at(99), read_at(99) + 1.2)] + \
            lines(range(100, COUNT), late_s=1.2)
        resent_behind = lines(range(60)) + lines(range(53, COUNT))
        # Lines 100 to 102 read 0, 1, 0: read in one microsecond, they are
        # three.
        same_read = lines(every(), read=lambda i: read_at(102) if 100 <= i <= 102 else read_at(i))
        reread = lines(range(152)) + lines(range(150, COUNT), read=lambda i: read_at(i) + 0.04)
        cases = [
            ("a line sent again after a broken session", resent_late, tally.Events(), {"duplicated": 1}),
            ("lines sent again behind others of their run", resent_behind, tally.Events(),
             {"duplicated": 7}),
            ("two lines read in one microsecond", same_read, tally.Events(), {}),
            ("read again at a restart", reread, tally.Events(stops=[(3.02, 3.05), (6.0, 6.1)]),
             {"read_again": 2}),
            ("read again far from a restart", reread, tally.Events(stops=[(6.0, 6.1)]),
             {"read_again": 2, "read_again_long_before": 2}),
        ]
        for what, got, events, expected in cases:
            with self.subTest(what):
                self.check(got, events, **expected)

    def test_faults_too_close_together_are_not_guessed(self):
        with self.assertRaises(tally.Untold):
            tally.tally(sends(), lines(every(but=(100, 110))), sends().bits, tally.Events())


if __name__ == "__main__":
    unittest.main()
