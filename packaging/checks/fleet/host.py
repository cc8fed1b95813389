"""A test host: its own /tmp, /var/log/siglog, /var/lib/siglog and rsyslog
work directory, its own hostname, its own copy of siglog running as the
account siglog, its own rsyslog with the package's host configuration, and
the package's rotation."""

import glob
import gzip
import os
import shutil
import signal
import time
from datetime import datetime

from fleet import certificates
from fleet.common import end_process, fail, own_messages, own_messages_path, rsyslog_conf, run, wait_until
from fleet.machine import Machine
from fleet.pattern import bit_for_line

# The shipped host configuration names an example collector; the test's
# collector listens on the fleet's loopback.
EXAMPLE_TARGET = 'target="collector.example.org"'
TEST_TARGET = 'target="127.0.0.1"'
# The log, as the host's programs see it.
LOG = "/tmp/mylog.txt"


def write_rsyslog_config(machine, setup):
    """The shipped host configuration, pointed at the test's collector, in
    machine's rsyslog.conf."""
    shipped = open(setup.host_config, encoding="utf-8").read()
    if EXAMPLE_TARGET not in shipped:
        fail(f"the host configuration names no {EXAMPLE_TARGET} for the test to point at its collector")
    with open(machine.path("siglog-host.conf"), "w", encoding="utf-8") as out:
        out.write(shipped.replace(EXAMPLE_TARGET, TEST_TARGET))
    with open(machine.path("rsyslog.conf"), "w", encoding="utf-8") as out:
        out.write(rsyslog_conf(machine.path("siglog-host.conf")))


class Host:
    def __init__(self, index, scratch, setup):
        self.index = index
        self.name = self.name_of(index)
        self.setup = setup
        self.machine = Machine(self.name, os.path.join(scratch, self.name))
        self.siglog = None
        self.rsyslog = None
        self.rsyslog_stops = []    # (begin, end), seconds since the epoch

    @staticmethod
    def name_of(index):
        return f"host{index + 1:02d}"

    def certificate_name(self):
        """The name in the host's certificate, one the collector permits."""
        return f"{self.name}.{certificates.DOMAIN}"

    def start(self):
        m, s = self.machine, self.setup
        dirs = {"/tmp": ("tmp", 0o1777, 0, 0),
                "/var/log/siglog": ("log", s.mode_of("/var/log/siglog"), s.uid, s.gid),
                "/var/lib/siglog": ("lib", s.mode_of("/var/lib/siglog"), s.uid, s.gid),
                "/var/spool/rsyslog": ("spool", 0o700, 0, 0)}
        binds = {}
        for target, (name, mode, uid, gid) in dirs.items():
            os.makedirs(m.path(name))
            os.chown(m.path(name), uid, gid)
            os.chmod(m.path(name), mode)
            binds[target] = m.path(name)
        binds["/etc"] = s.etc
        certificates.make_certificate(s.ca, m.path("tls"), "host", self.certificate_name())
        binds[certificates.DIRECTORY] = m.path("tls")
        m.start(tmpfs_over=["/var/log", "/var/lib", "/var/spool"], binds=binds)
        state = m.path("lib", os.path.basename(s.state_file))
        open(state, "w", encoding="ascii").close()
        os.chown(state, s.uid, s.gid)
        os.chmod(state, s.mode_of(s.state_file))
        shutil.copy(s.siglog_binary, m.path("siglog"))
        os.chmod(m.path("siglog"), 0o755)
        write_rsyslog_config(m, s)
        self.start_siglog()
        self.start_rsyslog()

    def suspensions(self):
        """When the host's rsyslog suspended its forwarding (it could not
        send), in seconds since the epoch."""
        return [datetime.fromisoformat(line.split(" ", 1)[0]).timestamp()
                for line in own_messages(self.machine) if "suspend" in line]

    def forwarding(self):
        """Whether the running rsyslog's forwarding is not suspended: it said
        nothing of a suspension since it started, or it resumed since."""
        state = True
        for line in own_messages(self.machine):
            if '"] start' in line:
                state = True
            elif " suspended (module 'omrelp')" in line:
                state = False
            elif " resumed (module 'omrelp')" in line:
                state = True
        return state

    def start_siglog(self):
        s = self.setup
        self.siglog = self.machine.spawn(
            ["setpriv", f"--reuid={s.uid}", f"--regid={s.gid}", "--clear-groups",
             "--inh-caps=-all", "--", self.machine.path("siglog")],
            self.machine.path("siglog.out"))
        if not wait_until(10, self._siglog_ready):
            fail(f"{self.name}: siglog did not catch both user signals within 10 s "
                 f"(see {self.machine.path('siglog.out')})")

    def _siglog_ready(self):
        if self.siglog.poll() is not None:
            fail(f"{self.name}: siglog ended with {self.siglog.returncode} before it was ready")
        try:
            with open(f"/proc/{self.siglog.pid}/status", encoding="ascii") as status:
                caught = next(int(l.split()[1], 16) for l in status if l.startswith("SigCgt:"))
        except (OSError, StopIteration):
            return False
        wanted = (1 << (signal.SIGUSR1 - 1)) | (1 << (signal.SIGUSR2 - 1))
        return caught & wanted == wanted

    def start_rsyslog(self):
        self.rsyslog = self.machine.spawn(
            ["rsyslogd", "-n", "-iNONE", "-f", self.machine.path("rsyslog.conf")],
            self.machine.path("rsyslog.out"))

    def read_position(self):
        """How far the host's rsyslog has read the log: the greatest offset
        of its descriptors on it (/proc/PID/fdinfo; imfile keeps a second
        one for the log's first 512 bytes, by which it knows the file), or
        None while it has none."""
        proc = self.rsyslog
        if proc is None or proc.poll() is not None:
            return None
        offsets = []
        try:
            for fd in os.listdir(f"/proc/{proc.pid}/fd"):
                if os.readlink(f"/proc/{proc.pid}/fd/{fd}") == LOG:
                    with open(f"/proc/{proc.pid}/fdinfo/{fd}", encoding="ascii") as info:
                        offsets.append(int(next(line for line in info if line.startswith("pos:")).split()[1]))
        except (OSError, StopIteration):
            return None
        return max(offsets, default=None)

    def stop_rsyslog(self):
        begin = time.time()
        status = end_process(self.rsyslog, seconds=15)
        self.rsyslog_stops.append((begin, time.time()))
        if status != 0:
            fail(f"{self.name}: rsyslogd ended with {status} on SIGTERM (see {self.machine.path('rsyslog.out')})")

    def restart_rsyslog(self):
        self.stop_rsyslog()
        self.start_rsyslog()

    def restart_rsyslog_forwarding(self):
        """A restart with the collector up, as the host sees it: once its
        forwarding is not suspended. In TLS the host learns that the
        collector went away only from its next line, which its action then
        tries again a second later (action.resumeInterval), after the
        collector is back; a stop before that drops the line, as a stop
        during an outage does."""
        if not wait_until(10, self.forwarding, interval=0.05):
            fail(f"{self.name}: its rsyslog's forwarding was still suspended 10 s on "
                 f"(see {own_messages_path(self.machine)})")
        self.restart_rsyslog()

    def rotate(self):
        run(self.machine.enter(self.setup.rotate_command), seconds=30)

    def log_path(self):
        """The log, as the test sees it from outside the host."""
        return self.machine.path("tmp", os.path.basename(LOG))

    def written(self):
        """The lines siglog wrote that the host still has, oldest first:
        the rotations in /var/log/siglog (highest number first), then the
        log."""
        def number(path):
            return int(os.path.basename(path).split(".")[2])
        texts = []
        for path in sorted(glob.glob(self.machine.path("log", "mylog.txt.*")), key=number, reverse=True):
            opener = gzip.open if path.endswith(".gz") else open
            with opener(path, "rt", encoding="ascii") as rotation:
                texts.append(rotation.read())
        texts.append(open(self.log_path(), encoding="ascii").read())
        return [bit_for_line(line) for text in texts for line in text.splitlines()]

    def end(self):
        for proc in (self.rsyslog, self.siglog):
            if proc is not None:
                end_process(proc)
        self.machine.end()
