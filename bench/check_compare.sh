#!/usr/bin/env bash
# What --compare judges, from small summaries written here: the floor's
# fast-path ratio where both runs have one, else its slow-path ratio; moved
# shares said, and failing nothing; a summary it cannot judge, or two runs
# of which one kept the CPUs awake and the other did not, refused.
#   bench/check_compare.sh build/bench/bench/siglog_bench
set -euo pipefail
bench=${1:?usage: check_compare.sh SIGLOG_BENCH}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# summary FILE FAST_RATIO SLOW_RATIO SHARE [AWAKE]: a summary with the
# floor's ratios on one CPU (FAST_RATIO empty: no fast path there) and on
# two CPUs (the slow path's), siglog's fast-path share (%) on one CPU, and
# whether the CPUs were kept out of their idle states (AWAKE, default 1).
summary() {
  local file=$1 fast=$2 slow=$3 share=$4 awake=${5:-1}
  {
    echo 'metric,placement,logger,value,q1,q3'
    echo "\"CPUs kept out of their idle states\",all,all,$awake,,"
    echo "\"fast-path share (%)\",\"one CPU\",siglog,$share,$share,$share"
    if [[ -n $fast ]]; then
      echo "\"fast-path latency p50 ratio\",\"one CPU\",signalfd,$fast,$fast,$fast"
    fi
    echo "\"slow-path latency p50 ratio\",\"one CPU\",signalfd,0.92,0.91,0.93"
    echo "\"pooled latency p50 ratio (a mixture of the paths)\",\"one CPU\",signalfd,0.72,0.71,0.73"
    echo "\"slow-path latency p50 ratio\",\"two CPUs\",signalfd,$slow,$slow,$slow"
  } >"$file"
}

failures=0
# expect NAME RC PATTERN FIRST SECOND: --compare exits RC and says PATTERN.
expect() {
  local name=$1 rc=$2 pattern=$3 got=0
  "$bench" --compare "$4" "$5" >"$dir/out" 2>&1 || got=$?
  if [[ $got != "$rc" ]] || ! grep -qE -- "$pattern" "$dir/out"; then
    echo "FAIL $name: exit $got (want $rc), output without /$pattern/:"
    sed 's/^/  /' "$dir/out"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

summary "$dir/base" 0.84 0.95 30
summary "$dir/alike" 0.85 0.96 31
summary "$dir/fast-apart" 0.90 0.95 30
summary "$dir/slow-apart" 0.84 1.01 30
summary "$dir/shares-moved" 0.84 0.95 45
summary "$dir/no-fast" "" 0.95 0
summary "$dir/idle" 0.84 0.95 30 0
grep -v 'idle states' "$dir/idle" >"$dir/idle-unsaid"
summary "$dir/idle-alike" 0.85 0.96 31 0
printf '%s\n' 'metric,placement,logger,value,q1,q3' \
  '"latency p50 ratio","one CPU",signalfd,0.58,0.58,0.61' >"$dir/before-paths"
echo 'not a summary' >"$dir/garbage"

expect "alike runs pass" 0 'within 5% of each other at every placement' "$dir/base" "$dir/alike"
expect "fast-path ratios 7% apart fail" 1 'one CPU 7\.1% apart' "$dir/base" "$dir/fast-apart"
expect "slow path judged on two CPUs" 1 'two CPUs 6\.3% apart' "$dir/base" "$dir/slow-apart"
expect "moved shares make pooled rows not comparable" 0 \
  'not comparable: the shares moved' "$dir/base" "$dir/shares-moved"
expect "moved shares fail nothing" 0 'moved by more than 5 points at: one CPU' \
  "$dir/base" "$dir/shares-moved"
expect "without a fast path, one CPU is judged on the slow path" 0 \
  'one CPU +slow-path latency p50 ratio: 0\.920 and 0\.920' "$dir/base" "$dir/no-fast"
expect "runs with and without the CPUs kept awake are refused" 2 \
  'base kept the CPUs out of their idle states and .*idle did not' "$dir/idle" "$dir/base"
expect "a summary that does not say counts as idle states left on" 0 \
  'within 5% of each other' "$dir/idle-unsaid" "$dir/idle-alike"
expect "a summary from before the paths is refused" 2 'neither' "$dir/base" "$dir/before-paths"
expect "a file that is no summary is refused" 2 'cannot read' "$dir/garbage" "$dir/base"
exit $((failures > 0))
