# shellcheck shell=bash
# CI's work for the release architectures of the Debian release it runs on
# (12 on the machine, from .ci/run; 13 in its tree, from
# .ci/debian13-architectures), sourced after shell/common.sh, in the top of
# the source tree: the static binaries and their checks, and the cross-built
# packages where the archive allows them.

# check_static_binaries ARCH...: builds the static binary of each
# (build/static/ARCH/siglog), then runs each under the emulator and through
# the hardening check that its row of shell/architectures asks for.
check_static_binaries() {
  local arch
  packaging/builders/build-static "$@"
  for arch; do
    packaging/checks/test-under-emulator "$arch" "build/static/$arch/siglog"
    tests/check-hardening "build/static/$arch/siglog" "$PWD" "$arch"
  done
}

# release_architectures_here: sets release_architectures, the release
# architectures of this system's Debian release (shell/architectures), and
# foreign, those of them that are not this machine's own.
release_architectures_here() {
  local arch native
  native=$(dpkg --print-architecture)
  mapfile -t release_architectures < <(architectures)
  foreign=()
  for arch in "${release_architectures[@]}"; do
    [[ $arch == "$native" ]] || foreign+=("$arch")
  done
}

# ask_for_packages [--needs] ARCH...: what a cross-built package for each
# needs (packaging/builders/build-deb --deps), asked for all at once, since
# each answer takes apt seconds; with --needs, for a throwaway tree, where a
# dry run would only cost apt's time twice, the list without asking apt
# whether it installs (build-deb --needs). Sets packaged (the architectures
# that can have a package here), not_packaged (the others; the reasons in
# build/cross/ARCH.why) and cross_packages (all that the packaged ones
# need). Fails on any answer but "yes" and "cannot here" (status 2).
ask_for_packages() {
  local how=--deps arch asking=()
  if [[ ${1-} == --needs ]]; then
    how=--needs
    shift
  fi
  rm -rf build/cross
  mkdir -p build/cross
  for arch; do
    (packaging/builders/build-deb "$how" "$arch" >"build/cross/$arch.deps" 2>"build/cross/$arch.why" ||
      echo $? >"build/cross/$arch.status") &
    asking+=($!)
  done
  wait "${asking[@]}"
  packaged=() not_packaged=() cross_packages=()
  for arch; do
    if [[ -f build/cross/$arch.status ]]; then
      (($(cat "build/cross/$arch.status") == 2)) || { cat "build/cross/$arch.why"; return 1; }
      not_packaged+=("$arch")
    else
      mapfile -t -O "${#cross_packages[@]}" cross_packages <"build/cross/$arch.deps"
      packaged+=("$arch")
    fi
  done
}

# install_cross_packages: installs what the packaged architectures need, in
# one go, never removing anything. An archive may list a file in its index
# and not serve it (a mirror out of step), which no dry run sees, and apt
# fetches everything before it installs anything: then an architecture whose
# own files failed (their names end in _ARCH.deb) moves to not_packaged with
# apt's words, and the rest are installed in one go. A failure that names no
# architecture's file is tried one architecture at a time.
install_cross_packages() {
  ((${#packaged[@]})) || return 0
  local arch kept=() failed
  local options=(-y --no-remove --no-install-recommends)
  failed=$(apt_get install "${options[@]}" "${cross_packages[@]}" 2>&1 >/dev/null) || {
    for arch in "${packaged[@]}"; do
      if grep -q "_$arch\.deb " <<<"$failed"; then
        { echo "build-deb: cannot build for $arch here: the archive does not serve what it needs:"
          grep "_$arch\.deb " <<<"$failed"; } >"build/cross/$arch.why"
        not_packaged+=("$arch")
      else
        kept+=("$arch")
      fi
    done
    if ((${#kept[@]} == ${#packaged[@]})); then
      install_cross_packages_one_by_one
      return
    fi
    packaged=("${kept[@]}")
    cross_packages=()
    for arch in "${packaged[@]}"; do
      mapfile -t -O "${#cross_packages[@]}" cross_packages <"build/cross/$arch.deps"
    done
    ((${#packaged[@]})) || return 0
    apt_get install "${options[@]}" "${cross_packages[@]}" >/dev/null
  }
}

# install_cross_packages_one_by_one: as install_cross_packages, one
# architecture at a time; one whose packages apt cannot install moves to
# not_packaged with apt's words.
install_cross_packages_one_by_one() {
  local arch kept=() needed
  for arch in "${packaged[@]}"; do
    mapfile -t needed <"build/cross/$arch.deps"
    if apt_get install -y --no-remove --no-install-recommends "${needed[@]}" >/dev/null \
      2>"build/cross/$arch.why"; then
      kept+=("$arch")
    else
      sed -i "1i build-deb: cannot build for $arch here: apt cannot install what it needs:" \
        "build/cross/$arch.why"
      not_packaged+=("$arch")
    fi
  done
  packaged=("${kept[@]}")
}

# check_cross_packages: says why the architectures in not_packaged have no
# package, then builds the package of each one in packaged, all at once
# (dpkg-buildpackage waits on its perl and on the disk as much as on the
# compiler), and checks each (packaging/checks/check-package, which runs its
# service under the emulator).
check_cross_packages() {
  local arch building=() failed=0
  for arch in "${not_packaged[@]}"; do
    cat "build/cross/$arch.why"
  done
  for arch in "${packaged[@]}"; do
    packaging/builders/build-deb "$arch" >"build/cross/$arch.build.log" 2>&1 &
    building+=($!)
  done
  for arch in "${!building[@]}"; do
    wait "${building[arch]}" || {
      echo "build-deb ${packaged[arch]} failed:" >&2
      tail -n 30 "build/cross/${packaged[arch]}.build.log" >&2
      failed=1
    }
  done
  ((failed == 0)) || return 1
  for arch in "${packaged[@]}"; do
    packaging/checks/check-package build/deb/siglog_*_"$arch".deb
  done
  echo "Debian $(debian_release): packages built and run under the emulator: ${packaged[*]:-none};" \
    "none for: ${not_packaged[*]:-none}"
}
