"""The senders: every host's siglog gets its sends at a fixed pace, each
waited for until siglog has written its line before the host's next.

A line counts as written once siglog's count of bytes written
(/proc/PID/io, wchar) has grown by the relay byte and the line: that holds
whether or not a rotation truncated the log meanwhile, which a look at the
log's size would not tell apart. The log's size then, taken before the
next send, tells instead how many of the lines are still in the log, and
so which line was the first after each truncation; and the offset of the
host's rsyslog's descriptor on the log then, how far it had read."""

import os
import time

from fleet.common import fail
from fleet.pattern import line_for, signal_for

# A line not written after this long is siglog's failure, not a slow host.
LINE_LIMIT_S = 10
# How often a host that waits for its line is looked at.
POLL_S = 0.0005


class Sender:
    def __init__(self, host, bits, watch_reads=True):
        self.host = host
        self.watch_reads = watch_reads
        self.bits = bits
        self.sent_at = []          # time.time() of each send
        self.written_at = []       # time.time() when its line was seen written
        self.sizes = []            # the log's size then, before the next send
        self.read_to = []          # how far the host's rsyslog had read it then
        self.written_by = None     # wchar that marks the current line written
        self.deadline = 0.0
        self.io = os.open(f"/proc/{host.siglog.pid}/io", os.O_RDONLY)
        self.log = host.log_path()

    def wchar(self):
        os.lseek(self.io, 0, os.SEEK_SET)
        for line in os.read(self.io, 4096).decode("ascii").splitlines():
            if line.startswith("wchar:"):
                return int(line.split()[1])
        fail(f"{self.host.name}: /proc/{self.host.siglog.pid}/io has no wchar")

    def send(self):
        bit = self.bits[len(self.sent_at)]
        sig = signal_for(bit)
        self.written_by = self.wchar() + 1 + len(line_for(bit))
        self.deadline = time.monotonic() + LINE_LIMIT_S
        self.sent_at.append(time.time())
        os.kill(self.host.siglog.pid, sig)

    def line_written(self):
        if self.wchar() >= self.written_by:
            self.written_at.append(time.time())
            self.sizes.append(os.stat(self.log).st_size)
            self.read_to.append(self.host.read_position() if self.watch_reads else None)
            self.written_by = None
            return True
        if time.monotonic() > self.deadline:
            fail(f"{self.host.name}: siglog wrote no line for send {len(self.sent_at)} "
                 f"within {LINE_LIMIT_S} s")
        return False

    def done(self):
        return len(self.sent_at) == len(self.bits) and self.written_by is None

    def close(self):
        os.close(self.io)


def stream(senders, period_s):
    """Sends every host's bits, send i of each at period_s * i from the
    start or as soon after as its line before is written."""
    start = time.monotonic()
    while not all(s.done() for s in senders):
        now = time.monotonic()
        next_due = None
        for s in senders:
            if s.written_by is not None and not s.line_written():
                next_due = now + POLL_S
                continue
            if len(s.sent_at) == len(s.bits):
                continue
            due = start + period_s * len(s.sent_at)
            if due <= now:
                s.send()
                next_due = now + POLL_S
            elif next_due is None or due < next_due:
                next_due = due
        if next_due is not None:
            time.sleep(max(0.0, next_due - time.monotonic()))
    return time.monotonic() - start
