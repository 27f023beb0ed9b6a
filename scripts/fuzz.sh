#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ (clang, ASan, UBSan) in build-fuzz/
# and runs each for SECONDS (default 30), two at a time, starting from a
# copy of its seed corpus so the repository stays as it is. Fails if any
# target finds a crash, a leak, a time-out or a failed check.
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-30}"
targets=(ident packet_plain packet_keyed kexinit kex_reply curve_points kex_hybrid auth_channel known_hosts sftp_reply)

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
  -DPELMO_FUZZ=ON -DPELMO_TESTS=OFF >/dev/null
cmake --build build-fuzz --target fuzz

work="$(mktemp -d /tmp/pelmo-fuzz.XXXXXX)"
trap 'rm -rf "$work"' EXIT

run() {
  local t="$1"
  cp -r "fuzz/corpus/$t" "$work/$t"
  mkdir -p "$work/$t-found"
  # New inputs go to a scratch directory; the seeds stay read-only input.
  nice -n 10 "build-fuzz/fuzz/fuzz_$t" -max_total_time="$secs" -timeout=30 -print_final_stats=1 \
    -artifact_prefix="$work/$t-" "$work/$t-found" "$work/$t" >"$work/$t.log" 2>&1
}

failed=()
report() {
  local t="$1" rc="$2" execs
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t.log")"
  if [ "$rc" = 0 ]; then
    echo "fuzz $t: ok, ${execs:-?} runs in ${secs}s"
  else
    echo "fuzz $t: FAILED (exit $rc)"
    tail -n 40 "$work/$t.log"
    ls "$work" | grep -E "^$t-(crash|leak|timeout|oom)-" | sed "s|^|  input: $work/|" || true
    failed+=("$t")
  fi
}

for ((i = 0; i < ${#targets[@]}; i += 2)); do
  pids=()
  batch=("${targets[@]:i:2}")
  for t in "${batch[@]}"; do
    run "$t" &
    pids+=($!)
  done
  for j in "${!batch[@]}"; do
    rc=0
    wait "${pids[$j]}" || rc=$?
    report "${batch[$j]}" "$rc"
  done
done

if [ ${#failed[@]} -gt 0 ]; then
  # Keep the inputs that failed for a look.
  keep="$(mktemp -d /tmp/pelmo-fuzz-failed.XXXXXX)"
  cp "$work"/*-crash-* "$work"/*-leak-* "$work"/*-timeout-* "$work"/*-oom-* "$keep"/ 2>/dev/null || true
  echo "fuzz: failed: ${failed[*]} (inputs kept in $keep)"
  exit 1
fi
echo "fuzz: all ${#targets[@]} targets ran ${secs}s without a crash"
