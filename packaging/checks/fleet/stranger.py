"""A stranger on the fleet's network: a machine with the hostname of a
host of the fleet, the shipped host configuration, the fleet's CA
certificate (which is no secret: with it the stranger takes the collector
for the real one) and a certificate for a name that the collector permits,
but from a CA of the stranger's own. It tries to send a line; the
collector must refuse it before the line is read."""

import os

from fleet import certificates
from fleet.common import end_process, fail, own_messages, own_messages_path, wait_until
from fleet.host import LOG, write_rsyslog_config
from fleet.machine import Machine

# Not a line siglog writes: wherever it turns up at the collector, it is the
# stranger's.
LINE = "Received signal 10 from a stranger"
# How long the stranger may take to be refused, or to be let in.
TRY_S = 15


class Stranger:
    def __init__(self, scratch, setup, claimed_name):
        self.setup = setup
        self.scratch = scratch
        self.machine = Machine(claimed_name, os.path.join(scratch, "stranger"))
        self.rsyslog = None

    def start(self):
        m, s = self.machine, self.setup
        for name in ("tmp", "spool"):
            os.makedirs(m.path(name), mode=0o700)
        os.chmod(m.path("tmp"), 0o1777)
        with open(m.path("tmp", os.path.basename(LOG)), "w", encoding="ascii") as log:
            log.write(LINE + "\n")
        own_ca = os.path.join(self.scratch, "stranger-ca")
        certificates.make_ca(own_ca, "a stranger's CA")
        certificates.make_certificate(own_ca, m.path("tls"), "host", f"{m.name}.{certificates.DOMAIN}",
                                      trusted_ca=s.ca)
        m.start(tmpfs_over=["/var/spool"],
                binds={"/tmp": m.path("tmp"), "/var/spool/rsyslog": m.path("spool"), "/etc": s.etc,
                       certificates.DIRECTORY: m.path("tls")})
        write_rsyslog_config(m, s)
        self.rsyslog = m.spawn(["rsyslogd", "-n", "-iNONE", "-f", m.path("rsyslog.conf")], m.path("rsyslog.out"))

    def _refused(self):
        return any("suspended" in line for line in own_messages(self.machine))

    def try_to_send(self, collector):
        """Until the stranger's rsyslog gives up a try (the collector
        refused it), or its line is at the collector; fails on the second."""
        if not wait_until(TRY_S, lambda: self._refused() or collector.has_line(LINE), interval=0.1):
            fail(f"the stranger was neither refused nor let in within {TRY_S} s "
                 f"(see {own_messages_path(self.machine)})")
        self.check_refused(collector)

    def check_refused(self, collector):
        if collector.has_line(LINE):
            fail("the collector took a line from a stranger whose certificate is not from the fleet's CA: "
                 "siglog-collector.conf's imrelp input must have tls=\"on\" and tls.authMode=\"name\"")

    def end(self):
        if self.rsyslog is not None:
            end_process(self.rsyslog)
            self.rsyslog = None
        self.machine.end()
