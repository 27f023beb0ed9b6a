#!/bin/bash
# login-time.sh [RUNS] - the whole login cost of the hybrid key exchange: pelmo mirroring an
# empty folder (start, connect, key exchange, password, SFTP, listing, the completion line),
# timed with run-until-done.sh against two private sshds that differ only in KexAlgorithms:
# curve25519-sha256 (what pelmo used before) and mlkem768x25519-sha256. Runs alternate A B A B;
# prints each method's median, min and max wall seconds and the median CPU seconds of pelmo.
# The sshd is the system's when `sshd -T` lists mlkem768x25519-sha256, else the OpenSSH 10.5
# build beside the repository (../shared/peers/openssh-10.5, or PQ_SSHD=path/to/sshd).
# PELMO=path (default build/pelmo). Needs root (a private sshd with password logins).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
RUNS=${1:-20}
PELMO=${PELMO:-$here/../build/pelmo}
KEXES="curve25519-sha256 mlkem768x25519-sha256"
work=$(mktemp -d /tmp/pelmo-login.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

id "$BENCH_USER" >/dev/null 2>&1 || useradd -m -s /bin/bash "$BENCH_USER"
echo "$BENCH_USER:$BENCH_PASS" | chpasswd ${PASS_HASH:+-c "$PASS_HASH"}
mkdir -p /run/sshd "$work/remote" && chmod 755 /run/sshd "$work" "$work/remote"
ssh-keygen -q -t ed25519 -N '' -C bench -f "$work/host_key"

config() {  # config SSHD PORT KEX -> sshd_config text
  local helpers=
  if [ "$1" != /usr/sbin/sshd ]; then
    helpers="SshdSessionPath $(dirname "$1")/sshd-session
SshdAuthPath $(dirname "$1")/sshd-auth"
  fi
  cat <<CFG
ListenAddress $BENCH_HOST:$2
HostKey $work/host_key
PidFile $work/sshd-$3.pid
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication no
UsePAM no
AllowUsers $BENCH_USER
UseDNS no
LogLevel DEBUG1
Subsystem sftp internal-sftp
KexAlgorithms $3
$helpers
CFG
}

offers_pq() {
  config "$1" 1 mlkem768x25519-sha256 > "$work/probe"
  "$1" -T -f "$work/probe" 2>/dev/null > "$work/probe.T" || true
  grep -qi '^kexalgorithms .*mlkem768x25519-sha256' "$work/probe.T"
}
sshd=${PQ_SSHD:-}
if [ -z "$sshd" ]; then
  if offers_pq /usr/sbin/sshd; then sshd=/usr/sbin/sshd; else sshd=$here/../../shared/peers/openssh-10.5/sshd; fi
fi
[ -x "$sshd" ] && offers_pq "$sshd" || { echo "login-time: no sshd offering mlkem768x25519-sha256 ($sshd)" >&2; exit 1; }
echo "sshd: $sshd; pelmo: $PELMO; $RUNS runs per method"

declare -A port
for kex in $KEXES; do
  port[$kex]=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  config "$sshd" "${port[$kex]}" "$kex" > "$work/sshd-$kex.conf"
  "$sshd" -D -e -f "$work/sshd-$kex.conf" </dev/null >>"$work/sshd-$kex.log" 2>&1 &
  pids+=($!)
  echo "[$BENCH_HOST]:${port[$kex]} $(cut -d' ' -f1,2 "$work/host_key.pub")" >> "$work/known_hosts"
done
for kex in $KEXES; do
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/$BENCH_HOST/${port[$kex]}") 2>/dev/null && break; sleep 0.1; done
done

for i in $(seq "$RUNS"); do
  for kex in $KEXES; do
    w=$work/run-$kex && rm -rf "$w" && mkdir -p "$w" && cp "$work/known_hosts" "$w/"
    printf 'login | %s:%s | %s | %s | %s | %s | 1000h | false\n' "$BENCH_HOST" "${port[$kex]}" \
      "$BENCH_USER" "$BENCH_PASS" "$work/remote" "$w/local" > "$w/tasks.txt"
    STATS=$w/stats TIMEOUT=60 "$here/run-until-done.sh" "$w" "$PELMO" >/dev/null
    cat "$w/stats" >> "$work/times-$kex"
  done
done

for kex in $KEXES; do
  n=$(grep -c "kex: algorithm: $kex" "$work/sshd-$kex.log" || true)
  [ "$n" -ge "$RUNS" ] || { echo "login-time: sshd logged $kex $n times, not $RUNS" >&2; exit 1; }
  med() { sort -n | awk '{ v[NR] = $1 } END { printf "%.3f %.3f %.3f\n", v[int((NR + 1) / 2)], v[1], v[NR] }'; }
  read -r wm wmin wmax < <(cut -d' ' -f1 "$work/times-$kex" | med)
  read -r cm _ _ < <(cut -d' ' -f2 "$work/times-$kex" | med)
  printf '%-24s wall median %s s (min %s, max %s)  cpu median %s s  n=%d\n' "$kex" "$wm" "$wmin" "$wmax" "$cm" "$RUNS"
done
