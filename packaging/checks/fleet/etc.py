"""The /etc every machine of the fleet sees, bound over the machine's own:
only the files its programs read (the dynamic loader's cache, the time
zone, the name services' order), the names of the fleet on its loopback,
and the machine's accounts with the account siglog as the package's
sysusers entry makes it. The machine's /etc is never written, and an
account made or removed there meanwhile (whose new passwd file would take
the place of a file bound over the old one) changes nothing here."""

import grp
import os
import pwd
import shutil

ACCOUNT = "siglog"


def _free_id(taken):
    for candidate in range(999, 100, -1):
        if candidate not in taken:
            return candidate
    raise RuntimeError("no free system id between 101 and 999")


def _accounts():
    """(uid, gid, passwd text, group text): the machine's, with siglog
    added unless it has one."""
    passwd_text = open("/etc/passwd", encoding="utf-8").read()
    group_text = open("/etc/group", encoding="utf-8").read()
    try:
        entry = pwd.getpwnam(ACCOUNT)
        return entry.pw_uid, entry.pw_gid, passwd_text, group_text
    except KeyError:
        pass
    uid = _free_id({e.pw_uid for e in pwd.getpwall()})
    try:
        gid = grp.getgrnam(ACCOUNT).gr_gid
    except KeyError:
        gid = _free_id({e.gr_gid for e in grp.getgrall()})
        group_text += f"{ACCOUNT}:x:{gid}:\n"
    passwd_text += f"{ACCOUNT}:x:{uid}:{gid}:siglog:/nonexistent:/usr/sbin/nologin\n"
    return uid, gid, passwd_text, group_text


def make_etc(directory, machine_names):
    """Fills directory; returns the uid and gid of siglog."""
    uid, gid, passwd_text, group_text = _accounts()
    files = {
        "passwd": passwd_text,
        "group": group_text,
        "nsswitch.conf": "passwd: files\ngroup: files\nhosts: files\n",
        "hosts": "".join(f"127.0.0.1 {name}\n" for name in ["localhost", *machine_names]),
    }
    os.makedirs(directory, mode=0o755)
    for name, text in files.items():
        with open(os.path.join(directory, name), "w", encoding="utf-8") as out:
            out.write(text)
        os.chmod(os.path.join(directory, name), 0o644)
    for name in ("ld.so.cache", "localtime"):
        if os.path.exists(os.path.join("/etc", name)):
            shutil.copy(os.path.join("/etc", name), os.path.join(directory, name))
    return uid, gid
