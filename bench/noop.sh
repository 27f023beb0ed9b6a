#!/bin/bash
# noop.sh PELMO [N] - the no-op re-run of the wide set (100,000 files in 5,000 leaf folders, all
# already local and of the right size): N rounds (default RUNS, else 5), each a pelmo run and an
# rclone copy --size-only --sftp-disable-hashcheck (defaults otherwise: 8 checkers, 4 transfers)
# on the same destination, alternating. Prints each round's wall and CPU seconds (CPU = user +
# system of the client's processes), the medians, and as the last line
#   "noop-ratios wall <w> cpu <c>" (pelmo / rclone; fields 3 and 5).
# The destinations are filled once with cp from the served tree: nothing is fetched in a round.
set -euo pipefail
B=$(cd "$(dirname "$0")" && pwd)
. "$B/common.sh"
pelmo=$1; n=${2:-${RUNS:-5}}
[[ $pelmo == */* ]] && pelmo=$(realpath "$pelmo")
"$B/setup-sshd.sh" >/dev/null
"$B/make-data.sh" wide >/dev/null
src=$REMOTE/wide
dp=$LOCAL/noop-pelmo dr=$LOCAL/noop-rclone w=$LOCAL/noop-work
mkdir -p "$LOCAL" "$w"
for d in "$dp" "$dr"; do [ -d "$d" ] || cp -r "$src" "$d"; done
cp "$STATE/known_hosts" "$w/"
printf 'b | %s:%s | %s | %s | %s | %s | 1000h | false\n' "$BENCH_HOST" "$BENCH_PORT" "$BENCH_USER" \
  "$BENCH_PASS" "$src" "$dp" > "$w/tasks.txt"
conf=$STATE/rclone-noop.conf
printf '[bench]\ntype = sftp\nhost = %s\nport = %s\nuser = %s\npass = %s\nknown_hosts_file = %s\n' \
  "$BENCH_HOST" "$BENCH_PORT" "$BENCH_USER" "$(rclone obscure "$BENCH_PASS")" "$STATE/known_hosts" > "$conf"
chmod 600 "$conf"
files=$(find "$src" -type f | wc -l)

pel() {
  TIMEOUT=600 STATS=$w/stats "$B/run-until-done.sh" "$w" "$pelmo" || { echo "pelmo run failed" >&2; return 1; }
  awk '{ printf "%.3f %.3f", $1, $2 }' "$w/stats"
}
rcl() {
  /usr/bin/time -f '%e %U %S' -o "$w/time" rclone --config "$conf" copy --size-only --sftp-disable-hashcheck \
    "bench:$src" "$dr" 2> "$w/rclone.log" || { echo "rclone run failed" >&2; cat "$w/rclone.log" >&2; return 1; }
  awk '{ printf "%.3f %.3f", $1, $2 + $3 }' "$w/time"
}
# one warm-up each: the server's and our page and dentry caches
pel >/dev/null; rcl >/dev/null
rows=()
for i in $(seq "$n"); do
  p=$(pel); r=$(rcl)
  rows+=("$p $r"); echo "round $i: pelmo $p | rclone $r (wall cpu)"
done
[ "$(find "$dp" -type f | wc -l)" = "$files" ] || echo "CHECK FAILED: pelmo's destination has not $files files"
printf '%s\n' "${rows[@]}" | awk -v files="$files" '
  { for (k = 1; k <= 4; k++) v[k, NR] = $k }
  function med(k, n,   i, j, t, a) { for (i = 1; i <= n; i++) a[i] = v[k, i]
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }
  END { for (k = 1; k <= 4; k++) m[k] = med(k, NR)
    printf "medians over %d files: pelmo wall %.2f s cpu %.2f s (%.1f us cpu per file); rclone wall %.2f s cpu %.2f s\n",
      files, m[1], m[2], m[2] / files * 1e6, m[3], m[4]
    printf "noop-ratios wall %.3f cpu %.3f\n", m[1] / m[3], m[2] / m[4] }'
