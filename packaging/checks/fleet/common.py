"""What the fleet test's steps share: one way to fail, one bounded wait,
one bounded run of a command, the namespace that an unshare made, the
headings of its output, and the frame of every machine's rsyslog
configuration."""

import os
import subprocess
import sys
import time


class Failure(Exception):
    """A check that did not hold; the test ends with its text."""


def fail(message):
    raise Failure(message)


def step(text):
    print(f"== {text}", flush=True)


def wait_until(seconds, condition, interval=0.02):
    """Calls condition until it returns true, every interval seconds; true
    as soon as it does, false once seconds have passed by the clock."""
    deadline = time.monotonic() + seconds
    while True:
        if condition():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(interval)


def run(argv, seconds=30, **kwargs):
    """Runs argv to its end within seconds; its output is returned, and a
    non-zero status or the limit fails the test with its stderr."""
    try:
        done = subprocess.run(argv, capture_output=True, text=True, timeout=seconds, check=False,
                              **kwargs)
    except subprocess.TimeoutExpired:
        fail(f"{argv[0]} did not end within {seconds} s: {' '.join(argv)}")
    if done.returncode != 0:
        fail(f"{' '.join(argv)} exited {done.returncode}: {done.stderr.strip()}")
    return done.stdout


def namespace(pid, kind):
    """The namespace of kind ("mnt", "net") that process pid is in; None
    once it is gone."""
    try:
        return os.readlink(f"/proc/{pid}/ns/{kind}")
    except OSError:
        return None


def new_namespace(proc, kind, failure):
    """The namespace of kind that proc, an unshare, made, once proc is in one
    other than this process's; None if proc ends first. Fails with the
    text failure after 10 s."""
    ours = namespace("self", kind)
    if not wait_until(10, lambda: proc.poll() is not None or namespace(proc.pid, kind) not in (None, ours)):
        fail(failure)
    return namespace(proc.pid, kind)


def end_process(proc, seconds=10):
    """SIGTERM, then SIGKILL if it has not ended within seconds; reaped
    either way. Returns how it ended, as Popen.returncode gives it."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=seconds)
    return proc.returncode


def say(text):
    print(text, flush=True)
    sys.stdout.flush()


# rsyslog's own messages on a machine, in its work directory.
OWN_MESSAGES = "/var/spool/rsyslog/rsyslogd.log"


def own_messages_path(machine):
    """Where machine's rsyslog messages are, as seen from the test."""
    return machine.path("spool", os.path.basename(OWN_MESSAGES))


def own_messages(machine):
    """The lines of machine's rsyslog messages so far (none before it wrote
    any)."""
    path = own_messages_path(machine)
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8", errors="replace") as messages:
        return list(messages)


def rsyslog_conf(snippet, *lines):
    """What Debian's /etc/rsyslog.conf gives every snippet: the work
    directory, and rsyslog's own messages in a file (here with the time to
    the microsecond), handled by this rsyslog rather than sent to the
    machine's /dev/log; nothing else of it (no local sockets). lines go
    before the snippet."""
    return "\n".join([
        "$WorkDirectory /var/spool/rsyslog",
        'global(processInternalMessages="on")',
        'template(name="siglog-fleet-own" type="string" string="%timegenerated:::date-rfc3339% %msg%\\n")',
        f'*.* action(type="omfile" file="{OWN_MESSAGES}" template="siglog-fleet-own")',
        *lines,
        f"$IncludeConfig {snippet}",
        ""])
