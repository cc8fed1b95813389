#!/usr/bin/env python3
"""Baseline: the signal logger a Python user would write with a wakeup fd."""
import os
import signal

log = open("/tmp/mylog.txt", "a")
rd, wr = os.pipe()
os.set_blocking(wr, False)
# The interpreter's C-level handler writes each signal's number to this fd.
signal.set_wakeup_fd(wr)
for signo in (signal.SIGUSR1, signal.SIGUSR2):
    signal.signal(signo, lambda *_: None)
while True:
    for byte in os.read(rd, 512):  # os.read retries on EINTR itself
        log.write(f"Received signal {byte}\n")
        log.flush()
