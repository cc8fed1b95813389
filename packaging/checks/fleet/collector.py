"""The collector: a machine of its own running rsyslog with the package's
collector configuration, as it ships, plus impstats, which reports the
depth of its queues every second."""

import json
import os
import time
from datetime import datetime

from fleet import certificates
from fleet.common import end_process, fail, rsyslog_conf, wait_until
from fleet.machine import Machine
from fleet.pattern import bit_for_line

PORT = 2514
STATS = "/var/log/siglog-fleet-stats/stats.json"


def listening(port):
    """Whether a socket of the fleet's network namespace listens on port."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table, encoding="ascii") as sockets:
            for line in list(sockets)[1:]:
                fields = line.split()
                if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                    return True
    return False


def _cpu_seconds(pid):
    with open(f"/proc/{pid}/stat", encoding="ascii") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Collector:
    def __init__(self, scratch, setup):
        self.setup = setup
        self.machine = Machine("collector", os.path.join(scratch, "collector"))
        self.rsyslog = None
        self.cpu_s = 0.0
        # [stop begun, ended, listening again] of each outage, in seconds
        # since the epoch.
        self.outages = []

    def start(self):
        m = self.machine
        for name in ("hosts", "spool", "stats"):
            os.makedirs(m.path(name), mode=0o755)
        certificates.make_certificate(self.setup.ca, m.path("tls"), "collector", certificates.COLLECTOR_NAME)
        m.start(tmpfs_over=["/var/log", "/var/spool"],
                binds={"/var/log/siglog-hosts": m.path("hosts"),
                       "/var/spool/rsyslog": m.path("spool"),
                       os.path.dirname(STATS): m.path("stats"),
                       "/etc": self.setup.etc,
                       certificates.DIRECTORY: m.path("tls")})
        with open(m.path("rsyslog.conf"), "w", encoding="utf-8") as out:
            out.write(rsyslog_conf(self.setup.collector_config,
                                   f'module(load="impstats" interval="1" format="json" log.syslog="off" '
                                   f'log.file="{STATS}")'))
        self.start_rsyslog()

    def start_rsyslog(self):
        self.rsyslog = self.machine.spawn(
            ["rsyslogd", "-n", "-iNONE", "-f", self.machine.path("rsyslog.conf")],
            self.machine.path("rsyslog.out"))

        def ready():
            if self.rsyslog.poll() is not None:
                fail(f"the collector's rsyslogd ended with {self.rsyslog.returncode} "
                     f"(see {self.machine.path('rsyslog.out')})")
            return listening(PORT)
        if not wait_until(15, ready):
            fail(f"the collector did not listen on port {PORT} within 15 s")
        if self.outages:
            self.outages[-1][2] = time.time()

    def stop_rsyslog(self):
        self.outages.append([time.time(), float("inf"), float("inf")])
        self.cpu_s += _cpu_seconds(self.rsyslog.pid)
        status = end_process(self.rsyslog, seconds=15)
        self.outages[-1][1] = time.time()
        if status != 0:
            fail(f"the collector's rsyslogd ended with {status} on SIGTERM")

    def cpu_now(self):
        """The CPU time of the collector's rsyslog so far, over its restarts."""
        running = self.rsyslog is not None and self.rsyslog.poll() is None
        return self.cpu_s + (_cpu_seconds(self.rsyslog.pid) if running else 0.0)

    def restart(self):
        self.stop_rsyslog()
        self.start_rsyslog()

    def lines(self, host_name):
        """(bit, time the host read it, time it arrived), in seconds since
        the epoch, of each line of a host, in the order of its file."""
        path = self.machine.path("hosts", f"{host_name}.log")
        if not os.path.exists(path):
            return []
        got = []
        with open(path, encoding="ascii") as lines:
            for line in lines:
                read, arrived, host, tag, text = line.rstrip("\n").split(" ", 4)
                bit = bit_for_line(text)
                if host != host_name or tag != "siglog:" or bit is None:
                    fail(f"{path}: a line not of {host_name}'s siglog: {line!r}")
                got.append((bit, datetime.fromisoformat(read).timestamp(),
                            datetime.fromisoformat(arrived).timestamp()))
        return got

    def has_line(self, text):
        """Whether any file of the collector's hosts has a line that ends
        in text."""
        for name in os.listdir(self.machine.path("hosts")):
            with open(self.machine.path("hosts", name), encoding="utf-8", errors="replace") as lines:
                if any(line.rstrip("\n").endswith(text) for line in lines):
                    return True
        return False

    def queue_peaks(self):
        """The largest depth impstats reported of each queue."""
        peaks = {}
        path = self.machine.path("stats", "stats.json")
        if os.path.exists(path):
            with open(path, encoding="ascii") as stats:
                for line in stats:
                    record = json.loads(line[line.index("{"):])
                    if "maxqsize" in record:
                        name = record["name"]
                        peaks[name] = max(peaks.get(name, 0), int(record["maxqsize"]))
        return peaks

    def end(self):
        if self.rsyslog is not None and self.rsyslog.poll() is None:
            self.stop_rsyslog()
        self.machine.end()
