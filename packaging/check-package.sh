#!/usr/bin/env bash
# Checks a built siglog .deb: its metadata and contents, its man page, its
# systemd unit, and that the packaged binary logs a line (a package for
# another architecture: its test under the emulator). Needs root or
# unprivileged user namespaces (for a private /tmp and a private mount of
# the unpacked /usr/sbin); it changes nothing on the machine.
# Usage: check-package.sh PACKAGE.deb   (its -dbgsym package next to it)
set -euo pipefail
deb=$(realpath "$1")
root=$(mktemp -d)
# lintian leaves temporary files of its own in TMPDIR; give it one to remove.
lintian_tmp=$(mktemp -d)
trap 'rm -rf "$root" "$lintian_tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
as_root_ns() {  # run a bash snippet in a private mount namespace
  if [[ $(id -u) == 0 ]]; then unshare -m bash -c "$1"; else unshare -rm bash -c "$1"; fi
}

echo "== dpkg-deb -I"
dpkg-deb -I "$deb"
for field in Package Version Architecture Maintainer Depends Section Description; do
  [[ -n $(dpkg-deb -f "$deb" "$field") ]] || fail "control field $field is missing"
done
dpkg-deb -f "$deb" Depends | grep -q 'libc6' || fail "Depends does not name libc6"
dpkg-deb -f "$deb" Depends | grep -q 'systemd-sysusers' || fail "Depends does not name systemd-sysusers"

echo "== lintian --pedantic, with its -dbgsym"
dbgsym=$(dirname "$deb")/$(basename "$deb" | sed 's/^siglog_/siglog-dbgsym_/')
[[ -f $dbgsym ]] || fail "no -dbgsym package next to $deb"
# The unit relies on systemd for what makes the service safe to run (its own
# account, readiness, the sandbox): there is no init.d script on purpose.
# Debian 12's lintian notes that at info level, and the lintian of Debian 13
# no longer has the tag and rejects an override of it, so the package ships
# no override and this check leaves out the tag where lintian has it.
lintian_options=(--pedantic --fail-on "error,warning,info")
no_init_d=package-supports-alternative-init-but-no-init.d-script
if [[ -n $(lintian-explain-tags "$no_init_d" 2>/dev/null) ]]; then
  lintian_options+=(--suppress-tags "$no_init_d")
  echo "left out: $no_init_d (no init.d script on purpose)"
fi
TMPDIR=$lintian_tmp lintian "${lintian_options[@]}" --display-info "$deb" "$dbgsym" 2>&1 |
  grep -v '^running with root privileges' || true
TMPDIR=$lintian_tmp lintian "${lintian_options[@]}" "$deb" "$dbgsym" >/dev/null 2>&1 ||
  fail "lintian has findings"

echo "== dpkg-deb -c"
# The unit stands where this release's systemd looks for units, and nowhere
# else: /lib/systemd/system on Debian 12, /usr/lib/systemd/system from 13 on.
unit_dir=$(pkg-config --variable=systemdsystemunitdir systemd) ||
  fail "pkg-config does not know systemd's unit directory"
dpkg-deb -c "$deb"
dpkg-deb -x "$deb" "$root"
for file in usr/sbin/siglog usr/libexec/siglog/siglog-wait-ready usr/libexec/siglog/siglog-explain-abort \
            usr/share/man/man8/siglog.8.gz \
            "${unit_dir#/}/siglog.service" usr/lib/sysusers.d/siglog.conf usr/lib/tmpfiles.d/siglog.conf \
            usr/share/doc/siglog/README.md.gz usr/share/doc/siglog/copyright; do
  [[ -f $root/$file ]] || fail "$file is not in the package"
done
[[ -x $root/usr/sbin/siglog ]] || fail "usr/sbin/siglog is not executable"
units=$(cd "$root" && find . -name '*.service' -printf '/%P\n')
[[ $units == "$unit_dir/siglog.service" ]] || fail "units in the package: $units; expected only $unit_dir/siglog.service"

echo "== tmpfiles.d entry"
# Age-based cleaning of /tmp must pass the log by: exactly one rule, exclude
# the log's path.
rules=$(grep -v '^[[:space:]]*\(#\|$\)' "$root/usr/lib/tmpfiles.d/siglog.conf" || true)
[[ $rules == "x /tmp/mylog.txt" ]] || fail "tmpfiles.d entry: expected only \"x /tmp/mylog.txt\", got \"$rules\""
echo "x /tmp/mylog.txt"

echo "== maintainer scripts"
# What debhelper writes only when it finds each file where it looks: the
# account made and the tmpfiles.d entry applied on install, the unit's state
# kept on upgrade, a running service stopped on removal, its enablement
# purged.
control=$root/DEBIAN
dpkg-deb -e "$deb" "$control"
for expected in "postinst:systemd-sysusers .*siglog\.conf" \
                "postinst:systemd-tmpfiles .*--create siglog\.conf" \
                "postinst:deb-systemd-helper update-state 'siglog\.service'" \
                "prerm:deb-systemd-invoke stop 'siglog\.service'" \
                "postrm:deb-systemd-helper purge 'siglog\.service'"; do
  script=${expected%%:*}
  grep -q -- "${expected#*:}" "$control/$script" || fail "the $script lacks: ${expected#*:}"
done
echo "the account, the tmpfiles.d entry and the unit's lines are there"

echo "== man page lint"
if command -v mandoc >/dev/null; then
  lint=$(mandoc -Tlint "$root/usr/share/man/man8/siglog.8.gz" 2>&1 || true)
else
  lint=$(zcat "$root/usr/share/man/man8/siglog.8.gz" | groff -man -ww -z 2>&1 || true)
fi
[[ -z $lint ]] || fail "man page lint: $lint"
echo "clean"

echo "== systemd unit"
unit=$root$unit_dir/siglog.service
grep -q '^PrivateTmp=no' "$unit" || fail "the unit must keep PrivateTmp off"
grep -q '^ExecStart=/usr/bin/env .* /usr/sbin/siglog$' "$unit" || fail "ExecStart does not name /usr/sbin/siglog"
if command -v systemd-analyze >/dev/null; then
  # The packaged programs stand where the unit names them, in this namespace only.
  # A tmpfs on /run first, where systemd-analyze and mount(8) keep state
  # (-n, or mount(8) notes that very mount in the machine's /run).
  verify=$(as_root_ns "mount --make-rprivate / && mount -n -t tmpfs tmpfs /run &&
                       mount --bind '$root/usr/sbin' /usr/sbin &&
                       mount --bind '$root/usr/libexec' /usr/libexec &&
                       systemd-analyze verify --man=no '$unit'" 2>&1) || fail "systemd-analyze: $verify"
  [[ -z $verify ]] || fail "systemd-analyze: $verify"
  echo "systemd-analyze verify: clean"
else
  echo "systemd-analyze not available: unit not verified"
fi

arch=$(dpkg-deb -f "$deb" Architecture)
if [[ $arch != "$(dpkg --print-architecture)" ]]; then
  echo "== the packaged binary, built for $arch, under the emulator"
  "$(dirname "$0")/test-under-emulator.sh" "$arch" "$deb"
  echo "package OK"
  exit 0
fi

echo "== the packaged binary logs a line, in a private /tmp"
# The scratch root may itself be below /tmp: keep the binary and the packaged
# readiness check open across the mount.
out=$(as_root_ns "
  exec 3<'$root/usr/sbin/siglog' 4<'$root/usr/libexec/siglog/siglog-wait-ready'
  mount --make-rprivate / && mount -n -t tmpfs tmpfs /run && mount -t tmpfs tmpfs /tmp || exit 2
  /proc/self/fd/3 & pid=\$!
  sh /proc/self/fd/4 \$pid || exit 3
  kill -USR1 \$pid
  for _ in \$(seq 1000); do [[ -s /tmp/mylog.txt ]] && break; sleep 0.01; done
  kill \$pid; wait \$pid
  cat /tmp/mylog.txt") || true
echo "$out"
[[ $out == "Received signal 10" ]] || fail "expected exactly one line for SIGUSR1"
echo "package OK"
