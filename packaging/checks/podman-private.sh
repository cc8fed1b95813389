# shellcheck shell=bash
# Sourced: a podman of the test's own, so that nothing of the machine's
# configuration or storage is read or changed. Everything lives below one
# directory: a containers.conf (CONTAINERS_CONF) and a storage.conf
# (CONTAINERS_STORAGE_CONF) that podman reads instead of the machine's and the
# account's, the image store, and podman's run-time state.
#
# The configuration is what a host like this one needs: runc, since crun
# refuses a hybrid cgroup layout; explicit nofile and nproc limits, since root
# here may not raise RLIMIT_NOFILE to podman's default; cgroupfs, a file for
# events and k8s-file for logs, since no systemd runs; no network, since the
# service needs none; vfs storage, which mounts nothing on the host. Its
# locks and state are files here too, not in the machine's /run and /dev/shm.

# podman_private_setup DIR [AUTO_USER]: writes the configuration for a store
# in DIR and exports what points podman at it. Run as the account that will
# use it. AUTO_USER, for root: the account whose subordinate IDs
# --userns=auto takes, in place of the machine's "containers" entries.
podman_private_setup() {
  local dir=$1 auto_user=${2:-containers}
  mkdir -p "$dir/storage" "$dir/run"
  chmod 0700 "$dir/run"
  cat >"$dir/containers.conf" <<CONF
[containers]
default_ulimits = ["nofile=1024:1024", "nproc=4096:4096"]
netns = "none"
log_driver = "k8s-file"

[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
events_logger = "file"
lock_type = "file"
tmp_dir = "$dir/run/libpod"

[network]
network_config_dir = "$dir/network"
CONF
  cat >"$dir/storage.conf" <<CONF
[storage]
driver = "vfs"
graphroot = "$dir/storage"
runroot = "$dir/run/storage"

[storage.options]
root-auto-userns-user = "$auto_user"
CONF
  export CONTAINERS_CONF=$dir/containers.conf CONTAINERS_STORAGE_CONF=$dir/storage.conf
  # A rootless podman keeps the rest of its run-time state here (its pause
  # process's pid among it).
  export XDG_RUNTIME_DIR=$dir/run TMPDIR=$dir/run
}

# podman_private_teardown: removes every container, volume and image of the
# store, then ends the rootless pause process that holds its user namespace
# (its pid file goes with the reset, so it is read first).
podman_private_teardown() {
  local pause_file=$XDG_RUNTIME_DIR/libpod/pause.pid pause=""  # below tmp_dir
  [[ ! -s $pause_file ]] || pause=$(cat "$pause_file")
  podman rm --all --force --time 0 >/dev/null 2>&1 || true
  podman volume rm --all --force >/dev/null 2>&1 || true
  podman system reset --force >/dev/null 2>&1 || true
  [[ ! -s $pause_file ]] || pause=$(cat "$pause_file")
  if [[ -n $pause ]]; then
    kill "$pause" 2>/dev/null || true
  fi
}
