"""The fleet's certificates, made afresh at every run in its scratch with
openssl, as the manual page's how-to makes them: a CA of the run's own, a
certificate from it for the collector and one for each host, each with its
key, and each machine's files where the shipped examples look for them."""

import os
import shutil

from fleet.common import run

# The names the shipped examples give: the hosts permit only a collector of
# this name, and the collector only names of one label before DOMAIN.
DOMAIN = "example.org"
COLLECTOR_NAME = f"collector.{DOMAIN}"
# Where the examples read a machine's certificates; each machine has its own
# directory bound there.
DIRECTORY = "/etc/rsyslog.d/siglog-tls"

_NEW_KEY = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-noenc"]
_DAYS = "2"


def make_ca(directory, name):
    """directory/ca.pem and its key, ca-key.pem."""
    os.makedirs(directory, mode=0o700)
    run(["openssl", "req", "-x509", *_NEW_KEY, "-days", _DAYS, "-subj", f"/CN={name}",
         "-keyout", os.path.join(directory, "ca-key.pem"), "-out", os.path.join(directory, "ca.pem")])


def make_certificate(ca_directory, directory, stem, name, trusted_ca=None):
    """directory/STEM.pem, for the DNS name name, from the CA in
    ca_directory, and its key, STEM-key.pem; beside them ca.pem, the CA the
    machine trusts (trusted_ca's, if given, else the one that signed)."""
    os.makedirs(directory, mode=0o700)
    key, request = os.path.join(directory, f"{stem}-key.pem"), os.path.join(directory, f"{stem}.csr")
    run(["openssl", "req", "-new", *_NEW_KEY, "-subj", f"/CN={name}", "-addext", f"subjectAltName=DNS:{name}",
         "-keyout", key, "-out", request])
    run(["openssl", "x509", "-req", "-in", request, "-days", _DAYS, "-copy_extensions", "copyall",
         "-CA", os.path.join(ca_directory, "ca.pem"), "-CAkey", os.path.join(ca_directory, "ca-key.pem"),
         "-out", os.path.join(directory, f"{stem}.pem")])
    os.remove(request)
    shutil.copy(os.path.join(trusted_ca or ca_directory, "ca.pem"), os.path.join(directory, "ca.pem"))
