#!/usr/bin/env bash
# The Debian package as an administrator meets it, under a real systemd: a
# Debian 12 tree made with debootstrap from this machine's package source
# (kept in $PELMO_TRIAL_CACHE, default /var/cache/pelmo-trial, for the next
# run), booted with systemd-nspawn on the host's network, so that pelmo in
# it reaches a private OpenSSH sshd on the host's 127.0.0.1. In the booted
# system: install the package (known, neither enabled nor started), add a
# task and, once its runs fail for want of it, the server's host key (taken
# at the next run, no restart), enable and start, files arrive and the
# journal shows the run lines, the mirror's group reads them and not
# tasks.txt, a killed pelmo is started again, an upgrade to a rebuilt
# package restarts it (new PID, new binary), a unit that cannot start ends
# failed, removal stops it, purge removes the configuration and the
# enablement links and keeps the mirror. Then the same from the 1.0.0
# package (built once from its commit, cached): its files move to
# /etc/pelmo on the upgrade, unchanged, and the service mirrors on.
#
#   scripts/systemd-trial.sh [PACKAGE.deb]
#
# Default package: build/pelmo_*_amd64.deb (scripts/test.sh makes it).
# PELMO_TRIAL_FROM=none skips the 1.0.0 part; PELMO_TRIAL_FROM=FILE.deb
# takes that package as the old one. Needs root, debootstrap,
# systemd-container and openssh-server (scripts/install-deps.sh).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cache="${PELMO_TRIAL_CACHE:-/var/cache/pelmo-trial}"
old_commit=481a1dc  # the source of the package 1.0.0
began=$(date +%s)

say() { printf '[%4ds] %s\n' $(($(date +%s) - began)) "$*"; }
fail() { say "FAILED: $*"; exit 1; }

deb="${1:-}"
if [ -z "$deb" ]; then
  deb=$(ls -t "$root"/build/pelmo_*_amd64.deb 2>/dev/null | head -n1 || true)
fi
[ -n "$deb" ] && [ -f "$deb" ] || fail "no package (bash scripts/test.sh, or cd build && cpack -G DEB)"
deb="$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")"
[ "$(id -u)" = 0 ] || fail "needs root"
for tool in debootstrap systemd-nspawn nsenter /usr/sbin/sshd dpkg-deb; do
  command -v "$tool" >/dev/null || fail "$tool missing (scripts/install-deps.sh)"
done

# ------------------------------------------------------------ the tree
# The mirror apt uses for bookworm, from either form of sources file.
package_source() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'BEGIN{RS=""} /Suites:[^\n]*bookworm([ \n]|$)/ && /Components:[^\n]*main/ {
           if (match($0, /URIs: *[^ \n]+/)) { s = substr($0, RSTART, RLENGTH); sub(/URIs: */, "", s); print s; exit } }' "$f"
  done
  cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
    awk '$1 == "deb" && $0 ~ / bookworm( |$)/ { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }'
}
base="$cache/bookworm"
if [ ! -e "$base/.complete" ]; then
  mirror=$(package_source | head -n1 || true)
  [ -n "$mirror" ] || fail "no bookworm package source in /etc/apt"
  say "debootstrap bookworm from $mirror into $base (once)"
  rm -rf "$base.new"
  mkdir -p "$cache"
  debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus,adduser,libgcrypt20,zlib1g,libstdc++6 \
    bookworm "$base.new" "$mirror" > "$cache/debootstrap.log" 2>&1 ||
    fail "debootstrap failed, see $cache/debootstrap.log"
  touch "$base.new/.complete"
  rm -rf "$base"
  mv "$base.new" "$base"
fi

# The 1.0.0 package, for the upgrade from it.
old_deb="${PELMO_TRIAL_FROM:-}"
if [ -z "$old_deb" ]; then
  old_deb="$cache/pelmo_1.0.0_amd64.deb"
  if [ ! -f "$old_deb" ]; then
    if git -C "$root" cat-file -e "$old_commit^{commit}" 2>/dev/null; then
      say "building the 1.0.0 package from $old_commit (once)"
      src="$cache/src-1.0.0"
      rm -rf "$src"
      mkdir -p "$src"
      git -C "$root" archive "$old_commit" | tar -x -C "$src"
      { cmake -S "$src" -B "$src/build" -G Ninja -DCMAKE_BUILD_TYPE=Release &&
        cmake --build "$src/build" -j3 &&
        (cd "$src/build" && cpack -G DEB); } > "$cache/build-1.0.0.log" 2>&1 ||
        fail "building 1.0.0 failed, see $cache/build-1.0.0.log"
      cp "$src/build/pelmo_1.0.0_amd64.deb" "$old_deb"
      rm -rf "$src"
    else
      say "no commit $old_commit in this clone: the upgrade from 1.0.0 is left out"
      old_deb=none
    fi
  fi
fi

work=$(mktemp -d /var/tmp/pelmo-trial.XXXXXX)
chmod 0755 "$work"
tree="$work/root"
nspawn=""
sshd=""
cleanup() {
  set +e
  if [ -n "$nspawn" ] && kill -0 "$nspawn" 2>/dev/null; then
    kill -TERM "$nspawn"  # the container powers off
    for _ in $(seq 100); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$nspawn" 2>/dev/null
    wait "$nspawn" 2>/dev/null
  fi
  if [ -n "$sshd" ]; then
    kill "$sshd" 2>/dev/null
    wait "$sshd" 2>/dev/null
  fi
  if [ -n "${PELMO_TRIAL_KEEP:-}" ]; then
    echo "kept: $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM
cp -a "$base" "$tree"
rm -f "$tree/.complete"

# ------------------------------------------------------------ the server
# The account the tests use for OpenSSH's sshd.
sftp_user=pelmotest
sftp_password=pt-Pass-42
id "$sftp_user" >/dev/null 2>&1 || useradd -m -s /bin/sh "$sftp_user"
echo "$sftp_user:$sftp_password" | chpasswd
remote="$work/remote"
mkdir -p "$remote/reports/2026"
echo "Hello from the trial's server." > "$remote/readme.txt"
seq 1 50000 | sed 's/$/,sample/' > "$remote/reports/2026/numbers.csv"
seq 1 20000 > "$work/daily.csv"
gzip -nc "$work/daily.csv" > "$remote/reports/2026/daily.csv.gz"
chmod -R a+rX "$remote"
ssh-keygen -q -t ed25519 -N '' -f "$work/host_key" -C trial
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$work/sshd_config" <<EOF
ListenAddress 127.0.0.1:$port
HostKey $work/host_key
PidFile $work/sshd.pid
UsePAM no
PasswordAuthentication yes
KbdInteractiveAuthentication no
Subsystem sftp internal-sftp
LogLevel VERBOSE
EOF
mkdir -p /run/sshd
/usr/sbin/sshd -t -f "$work/sshd_config"
/usr/sbin/sshd -D -e -f "$work/sshd_config" > "$work/sshd.log" 2>&1 &
sshd=$!
for _ in $(seq 100); do grep -q "Server listening" "$work/sshd.log" && break; sleep 0.1; done
grep -q "Server listening" "$work/sshd.log" || fail "sshd did not start: $(cat "$work/sshd.log")"
known_line="[127.0.0.1]:$port $(cut -d' ' -f1,2 "$work/host_key.pub")"
say "sshd on 127.0.0.1:$port, remote tree $remote"

# ------------------------------------------------------------ the boot
machine="pelmo-trial-$$"
systemd-nspawn -q -D "$tree" -M "$machine" -b --register=no --keep-unit --console=read-only \
  > "$work/console.log" 2>&1 &
nspawn=$!
leader=""
for _ in $(seq 150); do
  leader=$(cat /proc/"$nspawn"/task/*/children 2>/dev/null | awk '{print $1}' | head -n1)
  [ -n "$leader" ] && [ "$(cat /proc/"$leader"/comm 2>/dev/null)" = systemd ] && break
  leader=""
  sleep 0.2
done
[ -n "$leader" ] || fail "the container did not boot: $(tail -n 20 "$work/console.log")"

box() {
  nsenter -t "$leader" -m -u -i -n -p -r -w -- /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 SYSTEMD_PAGER= "$@"
}
# until SECONDS COMMAND...: true once the command succeeds in the box.
until_true() {
  local limit=$1 end
  shift
  end=$(($(date +%s) + limit))
  while [ "$(date +%s)" -lt "$end" ]; do
    box sh -c "$*" >/dev/null 2>&1 && return 0
    sleep 1
  done
  return 1
}
# Until its manager answers, then until it has finished booting.
state=""
for _ in $(seq 60); do
  state=$(box systemctl is-system-running --wait 2>/dev/null || true)
  [ -n "$state" ] && break
  sleep 0.5
done
case "$state" in
  running | degraded) ;;
  *) fail "the container's systemd is $state" ;;
esac
say "booted: $(box cat /etc/debian_version), systemd $(box systemctl --version | awk 'NR == 1 {print $2}'), $state"

main_pid() { box systemctl show -P MainPID pelmo.service; }
run_lines() {
  box sh -c "journalctl -u pelmo -a -o cat | tr '\r' '\n' | grep -a -c '$1'" || true
}
same_tree() {  # host path of the box's local folder
  cmp -s "$remote/readme.txt" "$1/readme.txt" &&
    cmp -s "$remote/reports/2026/numbers.csv" "$1/reports/2026/numbers.csv" &&
    cmp -s "$work/daily.csv" "$1/reports/2026/daily.csv" &&
    [ ! -e "$1/reports/2026/daily.csv.gz" ]
}
no_pelmo_process() {
  ! box sh -c 'for p in /proc/[0-9]*; do [ "$(cat $p/comm 2>/dev/null)" = pelmo ] && exit 0; done; exit 1'
}

# ------------------------------------------------------------ install
cp "$deb" "$tree/var/tmp/pelmo.deb"
box dpkg -i /var/tmp/pelmo.deb > "$work/dpkg-install.log" 2>&1 || fail "dpkg -i: $(cat "$work/dpkg-install.log")"
[ "$(box systemctl is-enabled pelmo.service || true)" = disabled ] || fail "enabled on install"
[ "$(box systemctl is-active pelmo.service || true)" = inactive ] || fail "started on install"
doc=$(box systemctl show -P Documentation pelmo.service)
[ "$doc" = "\"man:pelmo(8)\"" ] || fail "Documentation= is $doc"
for want in "/etc/pelmo root:pelmo 750" "/etc/pelmo/tasks.txt root:pelmo 640" \
            "/etc/pelmo/known_hosts root:pelmo 640" "/var/lib/pelmo root:root 755" \
            "/var/lib/pelmo/mirror pelmo:pelmo-mirror 2750"; do
  set -- $want
  got=$(box stat -c '%U:%G %a' "$1")
  [ "$got" = "$2 $3" ] || fail "$1 is $got, not $2 $3"
done
say "installed $(basename "$deb"): unit known, disabled and inactive; /etc/pelmo root's, group pelmo; mirror setgid pelmo-mirror"

# ------------------------------------------------------------ first runs
local_dir=/var/lib/pelmo/mirror/trial
box sh -c "cat >> /etc/pelmo/tasks.txt" <<EOF
trial | 127.0.0.1:$port | $sftp_user | $sftp_password | $remote | $local_dir | 3s | true
EOF
box systemctl enable --now pelmo.service > "$work/enable.log" 2>&1 || fail "enable --now: $(cat "$work/enable.log")"
until_true 30 "journalctl -u pelmo -a -o cat | grep -a -q '\\[Error\\] SSH 连接失败: .*known_hosts'" ||
  fail "no error line for the unknown host key: $(box journalctl -u pelmo -a -n 20 -o cat)"
pid1=$(main_pid)
say "enabled and started (PID $pid1); without the host key: $(run_lines '\[Error\] SSH') error lines"
echo "$known_line" | box sh -c "cat >> /etc/pelmo/known_hosts"
for _ in $(seq 60); do same_tree "$tree$local_dir" && break; sleep 1; done
same_tree "$tree$local_dir" || fail "the tree did not arrive: $(box journalctl -u pelmo -a -n 20 -o cat | tr '\r' '\n' | tail -n 5)"
[ "$(main_pid)" = "$pid1" ] || fail "pelmo was restarted meanwhile"
until_true 20 "[ \$(journalctl -u pelmo -a -o cat | tr '\r' '\n' | grep -a -c '任务完成。') -ge 2 ]" ||
  fail "no completed runs in the journal"
say "host key added, no restart: the tree arrived (.gz unpacked); journal: $(run_lines '任务启动: trial') start and $(run_lines '任务完成。') completion lines"
# Entries of their own: the error line found by its priority and its task,
# run lines by theirs, and no status print among them.
box sh -c "journalctl -u pelmo -p err PELMO_TASK=trial PELMO_HOST=127.0.0.1:$port -a -o cat" |
  grep -a -q '^\[Error\] SSH 连接失败: .*known_hosts' || fail "the error line is not an err entry of the task"
box sh -c "journalctl -u pelmo -p notice PELMO_TASK=trial -a -o cat" |
  grep -a -q '任务启动: trial$' || fail "the start line is not a notice entry of the task"
[ "$(run_lines '实时状态')" = 0 ] || fail "status prints in the journal"
say "journalctl -u pelmo -p err PELMO_TASK=trial lists the error line; no status print in the journal"
box journalctl -u pelmo -a -o cat | grep -a -E -m 5 '任务|Error' | cut -c 1-150 | sed 's/^/    journal: /'

# The mirror's readers read the files, not the passwords.
box useradd --system --no-create-home --groups pelmo-mirror reader
[ "$(box stat -c %G "$local_dir/reports/2026/numbers.csv")" = pelmo-mirror ] || fail "mirrored file not the mirror group's"
box runuser -u reader -- cat "$local_dir/reports/2026/numbers.csv" > /dev/null || fail "a mirror reader cannot read the mirror"
if box runuser -u reader -- cat /etc/pelmo/tasks.txt > /dev/null 2>&1; then fail "a mirror reader read tasks.txt"; fi
say "a member of pelmo-mirror reads $local_dir/reports/2026/numbers.csv ($(box stat -c '%U:%G %a' "$local_dir/reports/2026/numbers.csv")) and not /etc/pelmo/tasks.txt"

# ------------------------------------------------------------ a pelmo that ends
box sh -c "kill -KILL $pid1"
until_true 30 "[ \"\$(systemctl show -P MainPID pelmo.service)\" != 0 ] && [ \"\$(systemctl show -P MainPID pelmo.service)\" != $pid1 ] && systemctl -q is-active pelmo.service" ||
  fail "not started again after SIGKILL"
pid2=$(main_pid)
say "SIGKILL of $pid1: started again as $pid2 ($(box systemctl show -P NRestarts pelmo.service) restart)"

# ------------------------------------------------------------ upgrade
# The same build packed again under a later version: a new file for dpkg
# to put in place, as a rebuilt package is.
version=$(dpkg-deb -f "$deb" Version)
dpkg-deb -R "$deb" "$work/repack"
sed -i "s/^Version: .*/Version: $version+trial1/" "$work/repack/DEBIAN/control"
dpkg-deb -b "$work/repack" "$tree/var/tmp/pelmo-rebuilt.deb" > /dev/null
tasks_before=$(box sha256sum /etc/pelmo/tasks.txt /etc/pelmo/known_hosts)
box dpkg -i /var/tmp/pelmo-rebuilt.deb > "$work/dpkg-upgrade.log" 2>&1 || fail "upgrade: $(cat "$work/dpkg-upgrade.log")"
until_true 20 "systemctl -q is-active pelmo.service" || fail "not running after the upgrade"
pid3=$(main_pid)
[ "$pid3" != "$pid2" ] || fail "the upgrade left the old process $pid2 running"
exe=$(box readlink "/proc/$pid3/exe")
[ "$exe" = /usr/bin/pelmo ] || fail "the running binary is $exe"
[ "$(box sha256sum /etc/pelmo/tasks.txt /etc/pelmo/known_hosts)" = "$tasks_before" ] || fail "the upgrade changed tasks.txt or known_hosts"
echo "arrived after the upgrade" > "$remote/after-upgrade.txt"
chmod a+r "$remote/after-upgrade.txt"
for _ in $(seq 30); do [ -f "$tree$local_dir/after-upgrade.txt" ] && break; sleep 1; done
[ -f "$tree$local_dir/after-upgrade.txt" ] || fail "nothing mirrored after the upgrade"
say "upgraded to $version+trial1: PID $pid2 -> $pid3, running $exe (not deleted), tasks.txt and known_hosts unchanged, mirroring"

# ------------------------------------------------------------ a unit that cannot start
box mkdir -p /etc/systemd/system/pelmo.service.d
printf '[Service]\nReadWritePaths=/srv/missing\n' | box sh -c "cat > /etc/systemd/system/pelmo.service.d/broken.conf"
box systemctl daemon-reload
box systemctl restart pelmo.service 2>/dev/null || true
failed_at=$(date +%s)
until_true 150 "[ \"\$(systemctl is-failed pelmo.service)\" = failed ] && [ \"\$(systemctl show -P SubState pelmo.service)\" = failed ]" ||
  fail "a unit that cannot start did not end failed: $(box systemctl status pelmo.service --no-pager | head -n 5)"
listed=$(box systemctl --failed --no-legend --plain | awk '{print $1}')
[ "$listed" = pelmo.service ] || fail "systemctl --failed lists '$listed'"
result=$(box systemctl show -P Result pelmo.service)
say "with a missing ReadWritePaths folder: failed after $(($(date +%s) - failed_at)) s ($result), listed by systemctl --failed"
box rm /etc/systemd/system/pelmo.service.d/broken.conf
box rmdir /etc/systemd/system/pelmo.service.d
box systemctl daemon-reload
box systemctl reset-failed pelmo.service
box systemctl start pelmo.service
until_true 20 "systemctl -q is-active pelmo.service" || fail "not running again after reset-failed"
say "mended, reset-failed and started: $(box systemctl is-active pelmo.service)"

# ------------------------------------------------------------ remove, purge
box dpkg -r pelmo > "$work/dpkg-remove.log" 2>&1 || fail "dpkg -r: $(cat "$work/dpkg-remove.log")"
no_pelmo_process || fail "pelmo still runs after dpkg -r"
active=$(box systemctl is-active pelmo.service || true)
[ "$active" = inactive ] || fail "after dpkg -r the unit is $active"
box test -f /etc/pelmo/tasks.txt || fail "dpkg -r removed tasks.txt"
say "removed: stopped ($active, no pelmo process), /etc/pelmo kept"
box test -L /etc/systemd/system/multi-user.target.wants/pelmo.service || fail "the enablement link went before purge"
box dpkg --purge pelmo > "$work/dpkg-purge.log" 2>&1 || fail "dpkg --purge: $(cat "$work/dpkg-purge.log")"
for gone in /etc/pelmo /etc/systemd/system/multi-user.target.wants/pelmo.service \
            /var/lib/systemd/deb-systemd-helper-enabled/pelmo.service.dsh-also \
            /var/lib/systemd/deb-systemd-helper-enabled/multi-user.target.wants/pelmo.service; do
  if box test -e "$gone" -o -L "$gone"; then fail "$gone is left after purge"; fi
done
same_tree "$tree$local_dir" || fail "purge touched the mirror"
box getent passwd pelmo > /dev/null || fail "purge removed the account"
box getent group pelmo-mirror > /dev/null || fail "purge removed the mirror's group"
no_pelmo_process || fail "pelmo runs after purge"
say "purged: /etc/pelmo, the enablement link and deb-systemd-helper's state gone; mirror, account and groups kept"

# ------------------------------------------------------------ from 1.0.0
if [ "$old_deb" != none ]; then
  box rm -rf /var/lib/pelmo
  cp "$old_deb" "$tree/var/tmp/pelmo-old.deb"
  box dpkg -i /var/tmp/pelmo-old.deb > "$work/dpkg-old.log" 2>&1 || fail "1.0.0: $(cat "$work/dpkg-old.log")"
  old_dir=/var/lib/pelmo/mirror/old
  box sh -c "cat >> /var/lib/pelmo/tasks.txt" <<EOF
old | 127.0.0.1:$port | $sftp_user | $sftp_password | $remote | $old_dir | 3s | true
EOF
  echo "$known_line" | box sh -c "cat >> /var/lib/pelmo/known_hosts"
  box systemctl enable --now pelmo.service > /dev/null 2>&1
  for _ in $(seq 60); do same_tree "$tree$old_dir" && break; sleep 1; done
  same_tree "$tree$old_dir" || fail "1.0.0 did not mirror"
  old_pid=$(main_pid)
  old_tasks=$(box sha256sum < "$tree/var/lib/pelmo/tasks.txt")
  old_known=$(box sha256sum < "$tree/var/lib/pelmo/known_hosts")
  say "1.0.0 installed, mirroring from /var/lib/pelmo (PID $old_pid)"
  box dpkg -i /var/tmp/pelmo.deb > "$work/dpkg-from-old.log" 2>&1 || fail "upgrade from 1.0.0: $(cat "$work/dpkg-from-old.log")"
  [ "$(box sha256sum < "$tree/etc/pelmo/tasks.txt")" = "$old_tasks" ] || fail "tasks.txt not moved whole"
  [ "$(box sha256sum < "$tree/etc/pelmo/known_hosts")" = "$old_known" ] || fail "known_hosts not moved whole"
  moved=$(box stat -c '%U:%G %a' /etc/pelmo/tasks.txt)
  [ "$moved" = "root:pelmo 640" ] || fail "the moved tasks.txt is $moved"
  if box test -e /var/lib/pelmo/tasks.txt -o -e /var/lib/pelmo/known_hosts; then fail "old files left beside the moved ones"; fi
  until_true 20 "systemctl -q is-active pelmo.service" || fail "not running after the upgrade from 1.0.0"
  new_pid=$(main_pid)
  [ "$new_pid" != "$old_pid" ] || fail "the upgrade from 1.0.0 left the old process"
  [ "$(box readlink /proc/"$new_pid"/cwd)" = /etc/pelmo ] || fail "the new pelmo is not in /etc/pelmo"
  # README.Debian's recipe for what 1.0.0 mirrored.
  box find /var/lib/pelmo/mirror -mindepth 1 -exec chgrp -h pelmo-mirror {} +
  box find /var/lib/pelmo/mirror -mindepth 1 -type d -exec chmod g+s {} +
  [ "$(box stat -c %G "$old_dir/readme.txt")" = pelmo-mirror ] || fail "README.Debian's chgrp"
  echo "arrived after the upgrade from 1.0.0" > "$remote/after-old.txt"
  chmod a+r "$remote/after-old.txt"
  for _ in $(seq 30); do [ -f "$tree$old_dir/after-old.txt" ] && break; sleep 1; done
  [ -f "$tree$old_dir/after-old.txt" ] || fail "nothing mirrored after the upgrade from 1.0.0"
  [ "$(box stat -c %G "$old_dir/after-old.txt")" = pelmo-mirror ] || fail "new files not the mirror group's"
  say "upgraded 1.0.0 -> $version: tasks.txt and known_hosts moved to /etc/pelmo unchanged, PID $old_pid -> $new_pid in /etc/pelmo, mirroring on; after README.Debian's chgrp, old and new files are group pelmo-mirror"
  box dpkg --purge pelmo > /dev/null 2>&1 || fail "purge after the upgrade from 1.0.0"
  if box test -e /etc/pelmo -o -e /var/lib/pelmo/tasks.txt; then fail "purge left configuration"; fi
  no_pelmo_process || fail "pelmo runs after purge"
  say "purged again: nothing of the configuration left"
fi

say "systemd trial passed"
