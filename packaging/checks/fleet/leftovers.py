"""What the fleet may not leave on the machine: a process in its network
namespace (every process of the fleet runs there), or a mount of its
scratch directory."""

import os

from fleet.common import namespace


def found(netns, scratch):
    left = []
    for entry in os.listdir("/proc"):
        if entry.isdigit() and namespace(entry, "net") == netns:
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                    what = cmdline.read().replace(b"\0", b" ").decode(errors="replace")
            except OSError:
                what = "?"
            left.append(f"process {entry} in the fleet's network namespace: {what}")
    with open("/proc/self/mountinfo", encoding="utf-8") as mounts:
        for line in mounts:
            if scratch in line:
                left.append(f"a mount of the scratch directory: {line.strip()}")
    return left
