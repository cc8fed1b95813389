#!/usr/bin/env bash
# Run inside the container by checks-under-systemd.sh: sends SIGUSR1 to
# siglog.service every INTERVAL seconds for SECONDS seconds, the way SENDER
# does, and CAUSE once after the first second; then prints how many of the
# user signals the sender took (the count the log is held to).
#   SENDER: all   systemctl kill (every process of the unit)
#           main  systemctl kill --kill-who=main
#           pid   kill(1) of the MainPID that systemd shows
#   CAUSE:  none, hup (SIGHUP as SENDER sends it), restart (systemctl
#           restart), term (SIGTERM by kill(1) of the MainPID)
# Usage: traffic-under-systemd.sh SENDER CAUSE INTERVAL SECONDS
set -uo pipefail
sender=$1
cause=$2
interval=$3
seconds=$4

main_pid() { systemctl show -p MainPID --value siglog.service; }

# Sends SIGNAL as the sender does; fails when the sender reports a failure
# (no main process, for instance). systemctl signals the main process first;
# on a busy machine its walk through the rest of the unit's processes may
# then fail ("Failed to send signal SIGUSR1 to auxiliary processes:
# Input/output error"), and that signal still counts as sent.
send() {
  local pid error
  case $sender in
    all) error=$(systemctl kill -s "$1" siglog.service 2>&1) || [[ $error == *"to auxiliary processes"* ]] ;;
    main) systemctl kill --kill-who=main -s "$1" siglog.service 2>/dev/null ;;
    pid)
      pid=$(main_pid)
      [[ $pid != 0 ]] && kill -s "$1" "$pid" 2>/dev/null ;;
  esac
}

send_cause() {
  case $cause in
    hup) send SIGHUP ;;
    restart) systemctl restart --no-block siglog.service ;;
    term) kill -s SIGTERM "$(main_pid)" ;;
  esac
}

now_ms() { echo $(($(date +%s%N) / 1000000)); }

taken=0
start=$(now_ms)
caused=no
while (($(now_ms) - start < seconds * 1000)); do
  if send SIGUSR1; then taken=$((taken + 1)); fi
  if [[ $caused == no ]] && (($(now_ms) - start >= 1000)); then
    send_cause
    caused=yes
  fi
  sleep "$interval"
done
echo "$taken"
