"""A machine of the fleet: mount and UTS namespaces of its own, held open
by a process that only sleeps, with directories of the test's scratch
bound where the machine's programs look for them. Everything started in it
enters both namespaces; the network namespace is the fleet's, shared by
all. When its last process ends, its mounts go with it."""

import os
import subprocess

from fleet.common import end_process, fail, new_namespace, run

# How long a machine may live: the whole test is bounded well below.
LIFETIME_S = 3600


class Machine:
    def __init__(self, name, root):
        self.name = name
        self.root = root          # the machine's directory in the scratch
        self.holder = None
        os.makedirs(root, exist_ok=True)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def start(self, tmpfs_over, binds):
        """tmpfs_over: directories hidden by an empty tmpfs first (so that
        the machine's own /var/log is not this one's); binds: target path
        in the machine -> source path in the scratch."""
        self.holder = subprocess.Popen(
            ["unshare", "--mount", "--uts", "--propagation", "private", "--",
             "sleep", str(LIFETIME_S)])
        if new_namespace(self.holder, "mnt", f"{self.name}: unshare made no mount namespace within 10 s") is None:
            fail(f"{self.name}: unshare ended ({self.holder.returncode}) before it made a mount namespace")
        script = ["set -e", f"hostname {self.name}"]
        script += [f"mount -t tmpfs -o mode=0755 tmpfs {d}" for d in tmpfs_over]
        for target, source in binds.items():
            make = "touch" if os.path.isfile(source) else "mkdir -p"
            script.append(f"[ -e {target} ] || {make} {target}")
            script.append(f"mount --bind {source} {target}")
        run(self.enter(["sh", "-c", "\n".join(script)]))

    def enter(self, argv):
        """argv run inside the machine (nsenter execs it: its pid is the
        program's own)."""
        return ["nsenter", "--target", str(self.holder.pid), "--mount", "--uts", "--"] + argv

    def spawn(self, argv, output):
        with open(output, "ab") as out:
            return subprocess.Popen(self.enter(argv), stdout=out, stderr=subprocess.STDOUT,
                                    stdin=subprocess.DEVNULL)

    def end(self):
        if self.holder is not None:
            end_process(self.holder)
            self.holder = None
