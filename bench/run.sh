#!/usr/bin/env bash
# Benchmark: pelmo against the best SFTP clients on this machine, with the
# peer harness in ../shared/bench (a private sshd on 127.0.0.1:2222 and four
# data sets under /tmp/pelmo-bench). Prints each row's time against OpenSSH
# sftp, the bars pelmo is held to, its peak memory and its unpacking speed.
#
#   bench/run.sh            RUNS=3 pairs per row after one warm-up
#   RUNS=5 bench/run.sh     more pairs
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
harness="${BENCH_HARNESS:-$root/../shared/bench}"
export RUNS="${RUNS:-3}" WARMUP="${WARMUP:-1}"
. "$harness/common.sh"

bash "$root/scripts/install-deps.sh"
need=()
for p in sshpass lftp rclone openssl bc; do command -v "$p" >/dev/null || need+=("$p"); done
if [ ${#need[@]} -gt 0 ]; then apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y "${need[@]}"; fi
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build" --target pelmo >/dev/null
pelmo="$root/build/pelmo"

rm -rf "$RESULTS"
PELMO_CMD="$pelmo" ROWS="pelmo sftp-aes lftp" LIMIT_ROWS="raw-aes" NOOP_ROWS="pelmo lftp rclone-t4" \
  "$harness/peers.sh" bench big mixed many

# One pelmo run from an empty destination; prints "seconds peak-RSS-KiB".
one_run() {  # SET UNGZIP
  local w="$LOCAL/pelmo-work" dst="$LOCAL/pelmo-$1" out pid t0 t1 hwm
  rm -rf "$dst"; mkdir -p "$w"; cp "$STATE/known_hosts" "$w/"
  printf 'bench | %s:%s | %s | %s | %s | %s | 1000h | %s\n' "$BENCH_HOST" "$BENCH_PORT" "$BENCH_USER" \
    "$BENCH_PASS" "$REMOTE/$1" "$dst" "$2" > "$w/tasks.txt"
  out="$w/stdout.log"; : > "$out"
  t0=${EPOCHREALTIME/./}
  (cd "$w" && exec "$pelmo" > "$out" 2>/dev/null) & pid=$!
  local n=0
  until grep -q '任务完成' "$out"; do
    sleep 0.01; n=$((n + 1)); [ $n -lt 60000 ] || { echo "pelmo did not complete" >&2; break; }
  done
  t1=${EPOCHREALTIME/./}
  hwm=$(awk '/VmHWM/ { print $2 }' "/proc/$pid/status")
  kill "$pid"; wait "$pid" 2>/dev/null || true
  awk -v d=$((t1 - t0)) -v m="$hwm" 'BEGIN { printf "%.3f %d\n", d / 1e6, m }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo
echo "== peak memory of one task (VmHWM)"
for s in mixed big; do echo "$s: $(one_run $s false | awk '{ print $2 }') KiB"; done

echo
echo "== unpacking the gz set ($RUNS runs each, medians)"
plain=(); unpack=(); gz=()
work=$(mktemp -d)
for _ in $(seq "$RUNS"); do
  plain+=("$(one_run gz false | cut -d' ' -f1)")
  unpack+=("$(one_run gz true | cut -d' ' -f1)")
  rm -rf "$work"/*; cp "$REMOTE"/gz/*.gz "$work"/
  t0=${EPOCHREALTIME/./}; for f in "$work"/*.gz; do gzip -d "$f"; done; t1=${EPOCHREALTIME/./}
  gz+=("$(awk -v d=$((t1 - t0)) 'BEGIN { printf "%.3f", d / 1e6 }')")
done
rm -rf "$work"
p=$(printf '%s\n' "${plain[@]}" | median); u=$(printf '%s\n' "${unpack[@]}" | median)
g=$(printf '%s\n' "${gz[@]}" | median)
awk -v p="$p" -v u="$u" -v g="$g" 'BEGIN {
  printf "download only %.3f s, download and unpack %.3f s: unpacking %.3f s; gzip -d of the same files %.3f s (ratio %.2f)\n",
    p, u, u - p, g, (u - p) / g }'

echo
echo "== bars (ratios of medians; each row was timed in pairs against sftp)"
med() { awk '/^A wall s/ { print $5 }' "$RESULTS/$1.txt"; }
base() { awk '/^B wall s/ { print $5 }' "$RESULTS/$1.txt"; }
awk -v pb="$(med big-fresh-pelmo)" -v ab="$(med big-fresh-sftp-aes)" -v rb="$(med big-fresh-raw-aes)" \
    -v pm="$(med mixed-fresh-pelmo)" -v lm="$(med mixed-fresh-lftp)" \
    -v pn="$(med many-fresh-pelmo)" -v sn="$(base many-fresh-pelmo)" \
    -v po="$(med many-noop-pelmo)" -v lo="$(med many-noop-lftp)" -v ro="$(med many-noop-rclone-t4)" \
    -v so="$(base many-noop-pelmo)" 'BEGIN {
  printf "big:   pelmo/sftp-aes %.2f (bar <= 1.00), pelmo/raw-aes %.2f (bar <= 1.10)\n", pb / ab, pb / rb
  printf "mixed: pelmo/lftp %.2f (bar <= 1.00)\n", pm / lm
  printf "many:  pelmo/sftp %.2f (bar <= 0.75)\n", pn / sn
  best = lo; if (ro < best) best = ro; if (so < best) best = so
  printf "noop:  pelmo %.2f s; lftp %.2f s, rclone %.2f s, sftp %.2f s (bar: below every peer)\n", po, lo, ro, so
}'
