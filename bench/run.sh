#!/usr/bin/env bash
# Benchmark: pelmo against OpenSSH sftp and ssh, lftp and rclone, with the harness beside this
# script (a private sshd on 127.0.0.1:2222, data sets under /tmp/pelmo-bench). Ends with a table
# of the ratios pelmo is held to, each with its limit and whether it holds.
#
#   bench/run.sh [all]      every row, RUNS=3 pairs each after WARMUP=1: about 15 minutes
#   bench/run.sh cpu [N]    only big: N rounds side by side of pelmo, ssh cat > /dev/null, > file,
#                           per cipher (aes128-gcm, chacha20-poly1305), the floor, and their rows
#   bench/run.sh noop [N]   only the no-op re-run of wide (100,000 files) against rclone: N rounds
#   bench/run.sh profile    where pelmo's time goes on big: perf record/report and strace -c
#   bench/run.sh quick      "all" on small sets, one pair per row: tries the scripts, not pelmo
#   bench/run.sh floor      the machine's floor for big (floor.c): loopback read, decryption and
#                           write() of the same bytes, per cipher, median of RUNS
#   bench/run.sh wan [RTT_MS...]  pelmo and the peers through relay.py, a line with a round trip of
#                           RTT_MS (default 10 40 100); RUNS rounds, medians (wan.sh): about 40 minutes
#
# SETS="big mixed" limits "all" to those sets (the other rows show n/a). PELMO=/path/to/pelmo
# times that binary instead of building build/pelmo. Reports stay in $RESULTS (table.txt).
set -euo pipefail
B=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$B")
mode=${1:-all}; shift || true
[ "$mode" = quick ] && export QUICK=1 RUNS=${RUNS:-1} WARMUP=${WARMUP:-0}
export RUNS=${RUNS:-3} WARMUP=${WARMUP:-1}
. "$B/common.sh"

# install PACKAGE...: whatever of them is missing (install-deps.sh: a server's service is
# neither started nor enabled).
install() {
  while fuser /var/lib/dpkg/lock-frontend >/dev/null 2>&1; do sleep 5; done   # another install runs
  bash "$root/scripts/install-deps.sh" packages "$@"
}

# gcc and libgcrypt for the floor (floor.c), also when PELMO= saves building pelmo; the
# peers for every mode that runs a server.
install gcc libgcrypt20-dev
[ "$mode" = floor ] || install openssh-server openssh-sftp-server openssh-client sshpass lftp rclone \
  openssl time psmisc
[ "$mode" = profile ] && install linux-perf strace
if [ -z "${PELMO:-}" ]; then
  bash "$root/scripts/install-deps.sh" demo
  cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$root/build" -j2 --target pelmo >/dev/null
  PELMO=$root/build/pelmo
fi
PELMO=$(realpath "$PELMO")      # it runs in its own work folder
ssh_lib=$(ldd "$PELMO" | grep -oE 'lib(ssh|gcrypt)[^ ]*' | sort -u | xargs)
build="$(git -C "$root" describe --always --dirty 2>/dev/null || echo '?'), ${ssh_lib:-no ssh library linked}"
echo "pelmo: $PELMO ($build)"

[ "$mode" = wan ] && exec "$B/wan.sh" "$PELMO" "$@"

median() { sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# floor: the least CPU per GiB of big's bytes on this machine (floor.c), per cipher, median of
# RUNS; lines "floor CIPHER S/GIB", written beside the mirror destinations.
# build_floor: $BENCH_ROOT/floor from floor.c (a fresh clone has no build/); prints its path.
build_floor() {
  mkdir -p "$BENCH_ROOT"
  gcc -O2 -Wall -Wextra -o "$BENCH_ROOT/floor" "$B/floor.c" -lgcrypt -lpthread && echo "$BENCH_ROOT/floor"
}

floor() {
  local bin c i
  bin=$(build_floor)
  for c in aes128-gcm chacha20-poly1305; do
    for i in $(seq "$RUNS"); do
      sync; "$bin" "$c" "$BIG_MIB" "$LOCAL/floor.out" | tee -a "$RESULTS/floor-runs.txt" >&2
    done
    rm -f "$LOCAL/floor.out"
    echo "floor $c $(awk -v c="$c" '$2 == c ":" { print $3 }' "$RESULTS/floor-runs.txt" | median)"
  done
}

if [ "$mode" = floor ]; then   # no server needed
  mkdir -p "$RESULTS" "$LOCAL"; rm -f "$RESULTS/floor-runs.txt"; floor; exit 0
fi
case $mode in cpu|profile) SETS=big ;; noop) SETS=wide ;; esac
"$B/setup-sshd.sh"
"$B/make-data.sh" $SETS
mkdir -p "$RESULTS" "$LOCAL"

# run_pelmo SET UNGZIP: one pelmo run from an empty destination; prints "wall cpu peak-KiB".
run_pelmo() {
  local w=$LOCAL/pelmo-work dst=$LOCAL/pelmo-$1
  rm -rf "$dst"; mkdir -p "$w"; cp "$STATE/known_hosts" "$w/"
  printf 'bench | %s:%s | %s | %s | %s | %s | 1000h | %s\n' "$BENCH_HOST" "$BENCH_PORT" "$BENCH_USER" \
    "$BENCH_PASS" "$REMOTE/$1" "$dst" "$2" > "$w/tasks.txt"
  sync      # the last run's dirty pages are written back now, not while this one is timed
  TIMEOUT=900 STATS=$w/stats "$B/run-until-done.sh" "$w" "$PELMO" >&2 || { echo "pelmo on $1 failed" >&2; return 1; }
  cat "$w/stats"
}

# field FILE LABEL N: field N of FILE's line starting with LABEL, or nothing.
field() { [ -s "$1" ] && awk -v l="$2" -v n="$3" 'index($0, l) == 1 { print $n; exit }' "$1" || true; }

# profile: pelmo on big under perf record (perf stat without a sampling event), then strace -c.
profile() {
  local w=$LOCAL/pelmo-profile dst=$LOCAL/pelmo-profile-big out=$RESULTS/profile
  mkdir -p "$w" "$out"; cp "$STATE/known_hosts" "$w/"
  printf 'bench | %s:%s | %s | %s | %s | %s | 1000h | false\n' "$BENCH_HOST" "$BENCH_PORT" "$BENCH_USER" \
    "$BENCH_PASS" "$REMOTE/big" "$dst" > "$w/tasks.txt"
  # attached TOOL...: pelmo runs until done with TOOL attached ("-p PID" appended); TOOL gets
  # SIGINT, on which both perf and strace write their report and detach. Attaching takes a few
  # ms, so only the very first of the connection setup is missed.
  attached() {
    local fifo=$w/fifo pid tpid
    rm -rf "$dst"; rm -f "$fifo"; mkfifo "$fifo"; sync
    (cd "$w" && exec "$PELMO" > "$fifo" 2>/dev/null) & pid=$!
    "$@" -p "$pid" & tpid=$!
    timeout 900 grep -a -m1 -F -q '任务完成' < <(tee -p "$w/stdout.log" < "$fifo") || echo "pelmo did not finish" >&2
    kill -INT "$tpid"; wait "$tpid" || true
    kill "$pid"; wait "$pid" 2>/dev/null || true
  }
  echo "== where pelmo's time goes: big ($(du -m "$REMOTE/big" | cut -f1) MiB), perf"
  if perf record -o "$out/probe.data" -- true >/dev/null 2>&1; then
    attached perf record -q -F 999 -o "$out/perf.data" 2>/dev/null
    # head ends the report early: no pipefail here
    (set +o pipefail
     perf report -i "$out/perf.data" --stdio 2>/dev/null | grep -m1 '^# Samples'
     perf report -i "$out/perf.data" --stdio --no-children --sort dso -g none 2>/dev/null | grep -v '^#' | grep -v '^$' | head -12
     echo "-- top symbols"
     perf report -i "$out/perf.data" --stdio --no-children --sort dso,sym -g none 2>/dev/null |
       grep -v '^#' | grep -v '^$' | head -30
     true)
  else
    echo "(perf cannot sample here: perf stat)"
    attached perf stat -o "$out/perf-stat.txt" -e task-clock,context-switches,cpu-migrations,page-faults 2>/dev/null
    cat "$out/perf-stat.txt"
  fi
  rm -f "$out/probe.data"
  echo "== system calls (strace -c -f; under strace the run is far slower, count what is called)"
  attached strace -q -c -f -o "$out/strace.txt"
  head -25 "$out/strace.txt"
  rm -rf "$dst"
  echo "(perf data and strace report in $out)"
}

# big_rounds N: cpu-rounds.sh for each cipher, N rounds: aes128-gcm against the bench sshd
# (cpu-rounds.txt), chacha20-poly1305 against a second one offering only that cipher, on the
# next port with its own state beside the first one's, QUICK=1 or not (cpu-rounds-chacha.txt).
big_rounds() {
  FLOOR=$(build_floor); export FLOOR FLOOR_LOG=$RESULTS/floor-runs.txt
  "$B/cpu-rounds.sh" "$PELMO" "$1" | tee "$RESULTS/cpu-rounds.txt"
  echo "-- chacha20-poly1305"
  ( export STATE=$STATE-chacha BENCH_PORT=$((BENCH_PORT + 1)) SSHD_CIPHERS=chacha20-poly1305@openssh.com \
      CIPHER=chacha20-poly1305@openssh.com
    "$B/setup-sshd.sh" >&2 && "$B/cpu-rounds.sh" "$PELMO" "$1" ) | tee "$RESULTS/cpu-rounds-chacha.txt"
}

# big_rows: the table's rows on big's CPU per GiB, against ssh cat > file and the floor, per cipher.
big_rows() {
  local c f cr
  for c in aes128-gcm chacha20-poly1305; do
    f=; [ $c = chacha20-poly1305 ] && f=-chacha
    cr=$RESULTS/cpu-rounds$f.txt
    echo "big CPU/GiB pelmo/ssh>file, $c|$(field "$cr" ratios 5)|<=|0.80"
    echo "big CPU/GiB pelmo/floor, $c|$(field "$cr" ratios 7)|<=|$([ $c = aes128-gcm ] && echo 1.35 || echo 1.30)"
    # what ssh > file costs against the same floor: below 0.8 no client on this library gets there
    echo "big CPU/GiB floor/ssh>file, $c|$(field "$cr" ratios 9)|none|"
  done
}

# table PSV: prints the rows of PSV (label|value|op|limit) with whether each holds.
table() {
  awk -F'|' '{ h = "n/a"; v = $2 == "" ? "n/a" : sprintf("%.2f", $2)
      if ($2 != "" && $3 == "<=") h = $2 <= $4 + 0 ? "yes" : "NO"
      if ($2 != "" && $3 == "<")  h = $2 <  $4 + 0 ? "yes" : "NO"
      if ($3 == "none") { h = "-"; lim = "(none)" } else lim = $3 " " $4
      printf "%-44s %8s %9s  %s\n", $1, v, lim, h }
    BEGIN { printf "%-44s %8s %9s  %s\n", "ratio", "value", "limit", "holds" }' "$1"
}

# noop_rows: the no-op re-run of the wide set against rclone (noop.sh).
noop_rows() {
  local f=$RESULTS/noop.txt
  echo "no-op re-run, wide: pelmo/rclone wall|$(field "$f" noop-ratios 3)|<=|0.80"
  echo "no-op re-run, wide: pelmo/rclone CPU|$(field "$f" noop-ratios 5)|<=|0.20"
}

case $mode in
  cpu)
    rm -f "$RESULTS/floor-runs.txt"
    big_rounds "${1:-$RUNS}"
    big_rows > "$RESULTS/big.psv"; echo; table "$RESULTS/big.psv" | tee "$RESULTS/big-table.txt"
    exit 0 ;;
  noop)
    "$B/noop.sh" "$PELMO" "${1:-$RUNS}" | tee "$RESULTS/noop.txt"
    noop_rows > "$RESULTS/noop.psv"; echo; table "$RESULTS/noop.psv" | tee "$RESULTS/noop-table.txt"
    exit 0 ;;
  profile) profile; exit 0 ;;
  all|quick) ;;
  *) sed -n '2,/^set -eu/p' "$0" | sed '$d'; exit 2 ;;
esac

has() { case " $SETS " in *" $1 "*) return 0 ;; esac; return 1; }
rm -rf "$RESULTS"; mkdir -p "$RESULTS"

# 1. Rows against OpenSSH sftp, pair by pair; the no-op re-run of many against every peer. The
# rclone row of the re-run skips its hash check: nothing is fetched then, and its first mirror
# (which fills the folder to re-run on) takes seconds instead of minutes.
peer_sets=$(for s in big mixed many; do if has $s; then echo $s; fi; done | xargs)
if [ -n "$peer_sets" ]; then
  PELMO_CMD=$PELMO ROWS="pelmo sftp-aes lftp" LIMIT_ROWS=raw-aes NOOP_ROWS="pelmo lftp rclone-t4-nh" \
    "$B/peers.sh" bench $peer_sets | tee "$RESULTS/peers.log"
fi
# 2. mixed: pelmo paired with lftp, the best peer there.
if has mixed; then
  echo; PELMO_CMD=$PELMO BASE=lftp ROWS=pelmo LIMIT_ROWS= RESULTS=$RESULTS/vs-lftp "$B/peers.sh" bench mixed |
    tee "$RESULTS/vs-lftp.log"
fi

# 3. big: pelmo, ssh cat > /dev/null and ssh cat > file side by side, wall and CPU.
if has big; then
  echo; echo "== big: $RUNS rounds side by side, per cipher"
  big_rounds "$RUNS"
fi
# 3b. The no-op re-run of 100,000 files in 5,000 folders against rclone.
if has wide; then
  echo; echo "== no-op re-run of wide: $RUNS rounds against rclone"
  "$B/noop.sh" "$PELMO" "$RUNS" | tee "$RESULTS/noop.txt"
fi

# 4. Peak memory of one task.
echo; echo "== peak memory of one task (VmHWM)"
for s in mixed many big; do
  has $s || continue
  r=$(run_pelmo "$s" false); read -r _ _ hwm <<< "$r"
  echo "$s $hwm" >> "$RESULTS/rss.txt"; echo "$s: $hwm KiB"
done

# 5. Unpacking: a run with the gz flag minus one without, against gzip -d of the same files.
if has gz; then
  echo; echo "== unpacking the gz set ($RUNS runs each)"
  work=$LOCAL/gunzip
  for _ in $(seq "$RUNS"); do
    r=$(run_pelmo gz false); read -r pw pc _ <<< "$r"
    r=$(run_pelmo gz true); read -r uw uc _ <<< "$r"
    rm -rf "$work"; mkdir -p "$work"; cp "$REMOTE"/gz/*.gz "$work"/; sync
    /usr/bin/time -f '%e %U %S' -o "$LOCAL/gunzip.time" gzip -d "$work"/*.gz
    read -r gw gu gs < "$LOCAL/gunzip.time"
    echo "$pw $pc $uw $uc $gw $(awk -v u="$gu" -v s="$gs" 'BEGIN { print u + s }')" | tee -a "$RESULTS/gz.txt"
  done
  # pelmo's unpacked files must be what gzip -d made of the same files
  (cd "$work" && find . -type f | sort | xargs sha256sum) > "$LOCAL/gunzip.sha256"
  (cd "$LOCAL/pelmo-gz" && sha256sum --quiet -c "$LOCAL/gunzip.sha256") &&
    [ "$(find "$LOCAL/pelmo-gz" -type f | wc -l)" = "$(wc -l < "$LOCAL/gunzip.sha256")" ] ||
    echo "CHECK FAILED: pelmo's unpacked gz set differs from gzip -d's" | tee -a "$RESULTS/gz.txt"
  mb=$(du -sb "$work" | awk '{ printf "%.0f", $1 / 1e6 }')
  rm -rf "$work"
  awk -v mb="$mb" '/^[0-9]/ { for (k = 1; k <= 6; k++) v[k, ++n[k]] = $k }
    function med(k,   i, j, t, a, c) { c = n[k]; for (i = 1; i <= c; i++) a[i] = v[k, i]
      for (i = 1; i <= c; i++) for (j = i + 1; j <= c; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
      return c % 2 ? a[(c + 1) / 2] : (a[c / 2] + a[c / 2 + 1]) / 2 }
    END { uw = med(3) - med(1); uc = med(4) - med(2)
      printf "medians: download only %.2f s (cpu %.2f), with unpacking %.2f s (cpu %.2f): unpacking %.2f s, cpu %.2f s\n",
        med(1), med(2), med(3), med(4), uw, uc
      printf "gzip -d of the same files: %.2f s, cpu %.2f s (%d MB out: pelmo %.0f MB/s, gzip -d %.0f MB/s)\n",
        med(5), med(6), mb, (uw > 0 ? mb / uw : 0), mb / med(5)
      printf "unpack %.4f %.4f\n", uw / med(5), uc / med(6) }' "$RESULTS/gz.txt" | tee "$RESULTS/gz-summary.txt"
fi

# 6. The table: each ratio, its limit, whether it holds.
cr=$RESULTS/cpu-rounds.txt
noop() { field "$RESULTS/many-noop-$1.txt" "$2 wall s" 5; }
{
  echo "big wall pelmo/raw-aes (side by side)|$(field "$cr" ratios 3)|<=|1.00"
  big_rows
  noop_rows
  echo "many pelmo/sftp (paired)|$(field "$RESULTS/many-fresh-pelmo.txt" "A/B wall" 4)|<=|0.65"
  echo "mixed pelmo/lftp (paired)|$(field "$RESULTS/vs-lftp/mixed-fresh-pelmo.txt" "A/B wall" 4)|<=|0.66"
  p=$(noop pelmo A)
  for peer in "sftp -a|$(noop pelmo B)" "lftp|$(noop lftp A)" "rclone|$(noop rclone-t4-nh A)"; do
    v=; [ -n "$p" ] && [ -n "${peer#*|}" ] && v=$(awk -v a="$p" -v b="${peer#*|}" 'BEGIN { printf "%.3f", a / b }')
    echo "no-op re-run pelmo/${peer%%|*}|$v|<|1.00"
  done
  [ -s "$RESULTS/rss.txt" ] && echo "peak RSS of one task, MiB|$(sort -k2 -g "$RESULTS/rss.txt" | tail -1 |
    awk '{ printf "%.1f", $2 / 1024 }')|<=|12" || echo "peak RSS of one task, MiB||<=|12"
  echo "unpack time pelmo/gzip -d (wall)|$(field "$RESULTS/gz-summary.txt" unpack 2)|none|"
  echo "unpack time pelmo/gzip -d (cpu)|$(field "$RESULTS/gz-summary.txt" unpack 3)|none|"
} > "$RESULTS/table.psv"

echo
echo "== pelmo: $build; RUNS=$RUNS$([ "${QUICK:-0}" = 1 ] && echo ', QUICK: small sets, not a measurement')"
[ -s "$cr" ] && sed -n 's/^cpu per GiB: /big CPU s per GiB: /p' "$cr"
table "$RESULTS/table.psv" | tee "$RESULTS/table.txt"
bad=$(cat "$RESULTS"/peers.log "$RESULTS"/vs-lftp.log "$RESULTS"/gz.txt 2>/dev/null | grep -c 'CHECK FAILED' || true)
if [ "$bad" = 0 ]; then echo "every copy matched its source"; else echo "$bad copies differ from their source: CHECK FAILED above"; fi |
  tee -a "$RESULTS/table.txt"
# the copies take about 5 GiB; KEEP_LOCAL=1 leaves them for a look
[ "${KEEP_LOCAL:-0}" = 1 ] || rm -rf "$LOCAL"
