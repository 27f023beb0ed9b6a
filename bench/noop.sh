#!/bin/bash
# noop.sh PELMO [N] - the no-op re-run of the wide set (100,000 files in 5,000 leaf folders, all
# already local and of the right size): N rounds (default RUNS, else 5), each a pelmo run and an
# rclone copy --size-only --sftp-disable-hashcheck (defaults otherwise: 8 checkers, 4 transfers),
# each on its own destination, alternating. Prints each round's wall and CPU seconds (CPU = user +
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
# peers.sh's rows, so pelmo and rclone run exactly as in the other rows (rclone-t4-nh: copy
# --size-only --sftp-disable-hashcheck, 8 checkers, 4 transfers), each into $LOCAL/ROW-wide
export PELMO_CMD=$pelmo
dp=$LOCAL/pelmo-wide dr=$LOCAL/rclone-t4-nh-wide stats=$LOCAL/noop-stats
mkdir -p "$LOCAL"
for d in "$dp" "$dr"; do [ -d "$d" ] || cp -r "$src" "$d"; done
files=$(find "$src" -type f | wc -l)

pel() {
  STATS=$stats "$B/peers.sh" run pelmo wide noop </dev/null || { echo "pelmo run failed" >&2; return 1; }
  awk '{ printf "%.3f %.3f", $1, $2 }' "$stats"
}
rcl() {
  /usr/bin/time -f '%e %U %S' -o "$stats" "$B/peers.sh" run rclone-t4-nh wide noop 2> "$LOCAL/noop-rclone.log" ||
    { echo "rclone run failed" >&2; cat "$LOCAL/noop-rclone.log" >&2; return 1; }
  awk '{ printf "%.3f %.3f", $1, $2 + $3 }' "$stats"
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
