#!/bin/bash
# wan.sh PELMO [RTT_MS...] - pelmo and its peers over a long line: relay.py in front of the bench
# sshd holds every chunk for half the round trip in each direction (no bandwidth limit). Round
# trips 10, 40 and 100 ms by default. Sets (QUICK=1 sizes, their own tree): big (one 64 MiB
# file), mixed (20 files of 1 MiB), many (300 files of 8 KiB in 100 leaf folders), many2k (2,000
# files of 8 KiB in the same folders), and an empty folder for the login row (connect, login,
# SFTP start, listing an empty folder: pelmo only). At the round trips in NOOP_RTTS (default
# 40) also the no-op re-run of wide (WIDE_DIRS leaf folders of 20 files, default 5,000: 100,000
# files in 5,050 folders) over a copy made beforehand, rows WAN_NOOP_ROWS (pelmo rclone-t8-nh).
# Rows: pelmo, sftp, lftp, lftp-p4, rclone-t1, rclone-t4, rclone-t8-nh, and raw (ssh cat, big
# only). After the rounds, one more pelmo run per set with the relay's trace: its turns (bursts
# the client sends at least half a round trip apart), per file and folder. RUNS (default 3)
# rounds, every row once per round; the rows in WAN_SLOW (default: the peers on many, minutes a
# run at 100 ms, and no limit rests on them) run in the first round only. Medians; the table,
# with the limits and whether they hold, goes to $RESULTS/wan/table.txt. A peer's time is the
# wall time of "peers.sh run ROW SET" (the client started by one bash); pelmo's runs from the
# start of its process to its completion line (run-until-done.sh's STATS), leaving out the
# FIFO watcher's start-up, which took 0.1 to 0.2 s on a loaded machine.
set -euo pipefail
B=$(cd "$(dirname "$0")" && pwd)
export QUICK=1
export WIDE_DIRS=${WIDE_DIRS:-5000}   # the full wide set, not QUICK's
. "$B/common.sh"
PELMO=$1; shift
RTTS=${*:-10 40 100}
RUNS=${RUNS:-3}
ROWS=${WAN_ROWS:-"pelmo sftp lftp lftp-p4 rclone-t1 rclone-t4 rclone-t8-nh raw"}
WAN_SLOW=${WAN_SLOW:-"sftp/many lftp/many rclone-t1/many rclone-t4/many sftp/many2k lftp/many2k rclone-t1/many2k rclone-t4/many2k lftp-p4/many2k rclone-t8-nh/many2k"}
NOOP_RTTS=${NOOP_RTTS-40}
NOOP_ROWS=${WAN_NOOP_ROWS:-"pelmo rclone-t8-nh"}
SETS_WAN="empty big mixed many many2k"
RELAY_PORT=${RELAY_PORT:-2322}
SSHD_PORT=$BENCH_PORT
OUT=$RESULTS/wan
# The sshd on its own port first: from here on the clients' port is the relay's.
"$B/setup-sshd.sh" >/dev/null
export BENCH_PORT=$RELAY_PORT RCLONE_CONF=$STATE/rclone-$RELAY_PORT.conf PELMO_CMD=$PELMO

"$B/make-data.sh" big mixed many many2k ${NOOP_RTTS:+wide} >/dev/null
mkdir -p "$REMOTE/empty" "$LOCAL" && rm -rf "$OUT" && mkdir -p "$OUT"
# Clients check the host key under the relay's port.
sed -n "s/^\[$BENCH_HOST\]:$SSHD_PORT /[$BENCH_HOST]:$RELAY_PORT /p" "$STATE/known_hosts" > "$OUT/kh"
grep -qF "[$BENCH_HOST]:$RELAY_PORT " "$STATE/known_hosts" || cat "$OUT/kh" >> "$STATE/known_hosts"

relay=
start_relay() {   # start_relay RTT: the relay in the background, once it accepts connections
  /usr/bin/python3 "$B/relay.py" "$RELAY_PORT" "$SSHD_PORT" "$1" >> "$OUT/relay-$1.log" 2>&1 & relay=$!
  for _ in $(seq 50); do (exec 3<>"/dev/tcp/$BENCH_HOST/$RELAY_PORT") 2>/dev/null && break; sleep 0.1; done
}
stop_relay() { [ -z "$relay" ] || { kill "$relay" 2>/dev/null; wait "$relay" 2>/dev/null || true; relay=; }; }
trap stop_relay EXIT

wall() {   # nothing on a failed run: its time is no row's figure
  local t0=${EPOCHREALTIME/./} t1
  if "$@" >/dev/null 2>&1 </dev/null; then
    t1=${EPOCHREALTIME/./}; awk -v d=$((t1 - t0)) 'BEGIN { printf "%.3f", d / 1e6 }'
  else
    echo "exit $? from: $*" >&2
  fi
}
rows_of() {   # rows_of SET
  case $1 in
    empty) echo pelmo ;;
    wide) echo "$NOOP_ROWS" ;;
    big) echo "$ROWS" ;;
    *) echo "$ROWS" | tr ' ' '\n' | grep -vx raw | xargs ;;
  esac
}

for rtt in $RTTS; do
  /usr/bin/python3 "$B/relay.py" ping "$rtt" | tee "$OUT/ping-$rtt.txt"
  start_relay "$rtt"
  noop=; case " $NOOP_RTTS " in *" $rtt "*) noop=wide ;; esac
  for round in $(seq "$RUNS"); do
    for s in $SETS_WAN $noop; do
      for r in $(rows_of $s); do
        mode=fresh
        if [ "$s" = wide ]; then   # the re-run over a whole copy, made once per row
          mode=noop; [ -d "$LOCAL/$r-wide" ] || cp -a "$REMOTE/wide" "$LOCAL/$r-wide"
        fi
        case " $WAN_SLOW " in *" $r/$s "*) [ "$round" = 1 ] || continue ;; esac
        if [ "$r" = pelmo ]; then
          rm -f "$OUT/stats"; STATS=$OUT/stats "$B/peers.sh" run pelmo "$s" $mode >/dev/null 2>&1 </dev/null || true
          t=$(awk '{ print $1 }' "$OUT/stats" 2>/dev/null); [ -n "$t" ] || { echo "pelmo failed on $s" >&2; t=999; }
          awk '{ printf "%.1f\n", $3 / 1024 }' "$OUT/stats" >> "$OUT/$rtt-$s-pelmo-rss.txt" 2>/dev/null || true
        else
          t=$(wall "$B/peers.sh" run "$r" "$s" $mode)
          [ -n "$t" ] || { echo "FAILED: $r $s at $rtt ms" | tee -a "$OUT/failed.txt"; continue; }
        fi
        echo "$t" >> "$OUT/$rtt-$s-$r.txt"
        printf '%4s ms round %d %-6s %-10s %8.3f s\n' "$rtt" "$round" "$s" "$r" "$t"
        if [ "$round" = 1 ] && [ "$r" != raw ] && [ "$s" != empty ]; then
          "$B/peers.sh" check "$r" "$s" >/dev/null || echo "CHECK FAILED: $r $s at $rtt ms" | tee -a "$OUT/failed.txt"
        fi
      done
    done
  done
  stop_relay
  # The turns of one more pelmo run per set, from the relay's trace of it.
  for s in mixed many many2k; do
    RELAY_TRACE=$OUT/trace-$rtt-$s.txt start_relay "$rtt"
    "$B/peers.sh" run pelmo "$s" >/dev/null 2>&1 </dev/null || true
    stop_relay
  done
done

# The table: one block per round trip.
med() { [ -s "$1" ] && sort -g "$1" | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }' || true; }
big_bytes=$(find "$REMOTE/big" -type f -printf '%s\n' | awk '{ t += $1 } END { print t }')
files() { find "$REMOTE/$1" -type f | wc -l; }
dirs() { find "$REMOTE/$1" -mindepth 1 -type d | wc -l; }
{
  echo "== pelmo over a long line (relay.py: each chunk held half the round trip each way); medians of $RUNS runs"
  echo "   (rows in WAN_SLOW: one run); many: $(files many) files in $(dirs many) folders below the top"
  for rtt in $RTTS; do
    echo
    printf '%-26s' "round trip $rtt ms"; for r in $ROWS; do printf ' %14s' "$r"; done; echo
    for s in big mixed many many2k; do
      case $s in big) label="64 MiB: MB/s" ;; mixed) label="20 x 1 MiB: RT/file" ;; many) label="300 x 8 KiB: RT/file" ;;
        many2k) label="2,000 x 8 KiB: RT/file" ;; esac
      printf '%-26s' "$label"
      for r in $ROWS; do
        m=$(med "$OUT/$rtt-$s-$r.txt")
        if [ -z "$m" ]; then printf ' %14s' -; continue; fi
        if [ $s = big ]; then v=$(awk -v b="$big_bytes" -v t="$m" 'BEGIN { printf "%.1f", b / t / 1e6 }')
        else v=$(awk -v t="$m" -v r="$rtt" -v n="$(files $s)" 'BEGIN { printf "%.2f", t / (r / 1000) / n }'); fi
        printf ' %14s' "$v ($(printf %.2f "$m") s)"
      done
      echo
    done
    if [ -s "$OUT/$rtt-wide-pelmo.txt" ]; then
      printf '%-26s' "no-op wide: s"
      for r in $ROWS; do m=$(med "$OUT/$rtt-wide-$r.txt"); printf ' %14s' "${m:--}"; done; echo
    fi
    for s in mixed many many2k; do
      tr=$OUT/trace-$rtt-$s.txt; [ -s "$tr" ] || continue
      awk -v r="$rtt" -v f="$(files $s)" -v d="$(dirs $s)" -v s="$s" '$2 == "c" && (n == 0 || $1 > start + r / 2000) { n++; start = $1 }
        END { printf "pelmo turns on %s: %d, %.3f per file and folder below the top\n", s, n, n / (f + d) }' "$tr"
    done
    l=$(med "$OUT/$rtt-empty-pelmo.txt")
    printf '%-26s %14s\n' "login row: s, RT" "$(awk -v t="$l" -v r="$rtt" 'BEGIN { printf "%.2f s %.1f", t, t / (r / 1000) }')"
    p() { med "$OUT/$rtt-$1-$2.txt"; }
    ratio() { local a b; a=$(p "$1" "$2"); b=$3; [ -n "$a" ] && [ -n "$b" ] && awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f", a / b }' || true; }
    best() {   # best SET: the fastest peer's median
      for r in $ROWS; do case $r in pelmo|raw) continue ;; esac; p "$1" "$r"; done | sort -g | head -1
    }
    floor=$(awk -v l="$l" -v r="$rtt" -v f="$(files many)" -v d="$(dirs many)" 'BEGIN { printf "%.3f", l + r / 1000 * 3 * (f + d) }')
    echo "floor of many: login row + 3 RT per file and per folder below the top = $floor s"
    pm=$(awk '{ print $3 }' "$OUT/ping-$rtt.txt")
    pfloor=$(awk -v l="$l" -v r="$pm" -v f="$(files many)" -v d="$(dirs many)" 'BEGIN { printf "%.3f", l + r / 1000 * 3 * (f + d) }')
    echo "the line as measured (relay.py ping, median): $pm ms; the floor at that round trip: $pfloor s (pelmo/it $(ratio many pelmo "$pfloor"))"
    printf '%-36s %8s %9s  %s\n' limit value bound holds
    while IFS='|' read -r name v lim; do
      h=n/a; [ -n "$v" ] && h=$(awk -v v="$v" -v l="$lim" 'BEGIN { print v <= l ? "yes" : "NO" }')
      printf '%-36s %8s %9s  %s\n' "$name" "${v:-n/a}" "<= $lim" "$h"
    done <<EOF
64 MiB pelmo/ssh cat|$(ratio big pelmo "$(p big raw)")|1.05
64 MiB pelmo/sftp|$(ratio big pelmo "$(p big sftp)")|0.80
64 MiB pelmo/rclone-t1|$(ratio big pelmo "$(p big rclone-t1)")|0.80
20 x 1 MiB pelmo/rclone-t4|$(ratio mixed pelmo "$(p mixed rclone-t4)")|0.95
20 x 1 MiB pelmo/sftp|$(ratio mixed pelmo "$(p mixed sftp)")|0.50
300 x 8 KiB pelmo/floor|$(ratio many pelmo "$floor")|1.05
300 x 8 KiB pelmo/best peer|$(ratio many pelmo "$(best many)")|0.20
2,000 x 8 KiB pelmo/best peer|$(ratio many2k pelmo "$(best many2k)")|0.15
20 x 1 MiB pelmo/best peer|$(ratio mixed pelmo "$(best mixed)")|0.80
2,000 x 8 KiB pelmo peak RSS, MiB|$(med "$OUT/$rtt-many2k-pelmo-rss.txt")|12
no-op wide pelmo/rclone-t8-nh|$(ratio wide pelmo "$(p wide rclone-t8-nh)")|0.12
EOF
  done
  [ -s "$OUT/failed.txt" ] && cat "$OUT/failed.txt" || echo "every copy matched its source"
} | tee "$OUT/table.txt"
rm -rf "$LOCAL"
