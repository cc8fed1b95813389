# shellcheck shell=bash
# Sourced: the unprivileged account that the rootless podman runs as, with a
# range of subordinate user and group IDs of its own (/etc/subuid and
# /etc/subgid) for the user namespace. Made when missing and then removed
# again, with its ranges; an existing account of that name is used as it is
# and left.

# The account's name.
rootless_account=siglog-image-test
# Whether this run made it, and so removes it.
rootless_account_made=0

# rootless_account_ensure: makes the account unless it exists. useradd gives
# a new ordinary account the next free subordinate ranges.
rootless_account_ensure() {
  if id "$rootless_account" >/dev/null 2>&1; then
    return
  fi
  useradd --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin \
    "$rootless_account"
  rootless_account_made=1
  if ! grep -q "^$rootless_account:" /etc/subuid || ! grep -q "^$rootless_account:" /etc/subgid; then
    echo "useradd gave $rootless_account no subordinate IDs" >&2
    return 1
  fi
}

# rootless_account_remove: removes the account, if this run made it, and
# its subordinate ranges with it.
rootless_account_remove() {
  ((rootless_account_made)) || return 0
  userdel "$rootless_account"
  rootless_account_made=0
}
