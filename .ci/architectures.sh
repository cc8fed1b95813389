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

# ask_for_packages ARCH...: asks apt what a cross-built package for each
# needs (packaging/builders/build-deb --deps), all at once, since each answer
# takes apt seconds. Sets packaged (the architectures apt can install that
# for), not_packaged (the others; apt's reasons in build/cross/ARCH.why) and
# cross_packages (all that the packaged ones need). Fails on any answer but
# "yes" and "cannot here" (status 2).
ask_for_packages() {
  local arch asking=()
  rm -rf build/cross
  mkdir -p build/cross
  for arch; do
    (packaging/builders/build-deb --deps "$arch" >"build/cross/$arch.deps" 2>"build/cross/$arch.why" ||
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
# one go. An archive can list a package in its index and still not serve its
# file (a mirror out of step): then each architecture is tried on its own,
# and one whose packages cannot be had moves to not_packaged with apt's words.
install_cross_packages() {
  ((${#cross_packages[@]})) || return 0
  apt_get install -y --no-install-recommends "${cross_packages[@]}" 2>/dev/null && return 0
  local arch kept=() needed
  for arch in "${packaged[@]}"; do
    mapfile -t needed <"build/cross/$arch.deps"
    if apt_get install -y --no-install-recommends "${needed[@]}" 2>"build/cross/$arch.why"; then
      kept+=("$arch")
    else
      sed -i "1i build-deb: cannot build for $arch here: apt cannot install what it needs:" \
        "build/cross/$arch.why"
      not_packaged+=("$arch")
    fi
  done
  packaged=("${kept[@]}")
}

# install_cross_packages_one_by_one ARCH...: for a throwaway tree, where a
# dry run would only cost apt's time twice: installs what a cross-built
# package for each needs, one architecture at a time, never removing
# anything. Sets packaged (those installed) and not_packaged (the others;
# apt's words in build/cross/ARCH.why).
install_cross_packages_one_by_one() {
  local arch needed status
  rm -rf build/cross
  mkdir -p build/cross
  packaged=() not_packaged=()
  for arch; do
    status=0
    needed=$(packaging/builders/build-deb --needs "$arch" 2>"build/cross/$arch.why") || status=$?
    if ((status == 0)); then
      # shellcheck disable=SC2086 # one package a word
      apt_get install -y --no-remove --no-install-recommends $needed >/dev/null \
        2>"build/cross/$arch.why" || status=$?
      ((status == 0)) || sed -i "1i build-deb: cannot build for $arch here: apt cannot install what it needs:" \
        "build/cross/$arch.why"
    elif ((status != 2)); then
      cat "build/cross/$arch.why"
      return 1
    fi
    if ((status == 0)); then packaged+=("$arch"); else not_packaged+=("$arch"); fi
  done
}

# check_cross_packages: says why the architectures in not_packaged have no
# package, then builds the package of each one in packaged and checks it
# (packaging/checks/check-package, which runs its service under the
# emulator).
check_cross_packages() {
  local arch
  for arch in "${not_packaged[@]}"; do
    cat "build/cross/$arch.why"
  done
  for arch in "${packaged[@]}"; do
    packaging/builders/build-deb "$arch"
    packaging/checks/check-package build/deb/siglog_*_"$arch".deb
  done
  echo "Debian $(debian_release): packages built and run under the emulator: ${packaged[*]:-none};" \
    "none for: ${not_packaged[*]:-none}"
}
