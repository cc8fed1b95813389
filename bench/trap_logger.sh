#!/bin/bash
# Baseline: the signal logger a shell user would write with trap.
trap 'echo "Received signal 10" >> /tmp/mylog.txt' USR1
trap 'echo "Received signal 12" >> /tmp/mylog.txt' USR2
# A trap runs only once the foreground command is done; `wait` returns as soon
# as a trapped signal arrives, so wait on a background sleep.
while :; do
    sleep 86400 &
    wait $!
    kill $! 2>/dev/null
done
