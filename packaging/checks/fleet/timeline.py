"""What happens to the fleet while it streams: the package's rotation on
every host, restarts of the collector and of one host's rsyslog, and an
outage of the collector. Run by a thread of its own at fixed times from
the stream's start, so that the senders never wait for it."""

import threading
import time
from concurrent.futures import ThreadPoolExecutor

OUTAGE_S = 10


def events(collector, hosts):
    """(seconds from the start, what, action). The restarted host's
    rsyslog goes down once with the collector up and once while it is out,
    and a rotation falls in the outage too."""
    restarted = hosts[0]

    def rotate_all():
        with ThreadPoolExecutor(max_workers=len(hosts)) as pool:
            list(pool.map(lambda h: h.rotate(), hosts))

    return [
        (1.0, "rotation on every host", rotate_all),
        (2.0, "collector restarted", collector.restart),
        (3.0, f"{restarted.name}'s rsyslog restarted, its forwarding up", restarted.restart_rsyslog_forwarding),
        (4.0, "collector stopped: outage begins", collector.stop_rsyslog),
        (5.5, "rotation on every host", rotate_all),
        (7.0, f"{restarted.name}'s rsyslog restarted, the collector out", restarted.restart_rsyslog),
        (4.0 + OUTAGE_S, "collector started: outage ends", collector.start_rsyslog),
        (15.5, "rotation on every host", rotate_all),
        (16.5, "collector restarted", collector.restart),
    ]


# The stream goes on this long after the last event, so that the last
# restart is followed by lines.
TAIL_S = 1.5


def length_s(event_list):
    return max(at for at, _, _ in event_list) + TAIL_S if event_list else 0.0


class Timeline(threading.Thread):
    def __init__(self, event_list):
        super().__init__(daemon=True)
        self.event_list = event_list
        self.done = []       # (planned, started, took, what, started by the wall clock)
        self.error = None

    def run(self):
        start = time.monotonic()
        try:
            for at, what, action in self.event_list:
                time.sleep(max(0.0, start + at - time.monotonic()))
                began, wall = time.monotonic(), time.time()
                action()
                self.done.append((at, began - start, time.monotonic() - began, what, wall))
        except Exception as error:  # pylint: disable=broad-except
            self.error = error
