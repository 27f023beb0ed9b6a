#!/usr/bin/env bash
# Installs the Debian packages that are missing: `install-deps.sh demo` what
# scripts/demo.sh needs (the build tools, libgcrypt, zlib, and asyncssh for
# its server); `install-deps.sh` everything that building and testing need.
# No service starts meanwhile (a policy-rc.d that refuses, put back as it
# was afterwards, also on failure), and the servers the tests run privately
# on 127.0.0.1 are not enabled at boot either.
# `install-deps.sh packages P...` installs those alone, under the same rules;
# `install-deps.sh --list ...` prints the packages and installs nothing.
set -euo pipefail
list=0
if [ "${1:-}" = --list ]; then list=1; shift; fi
set_name="${1:-all}"

demo=(build-essential cmake ninja-build pkg-config libgcrypt20-dev zlib1g-dev
  python3 python3-asyncssh openssh-client)
tests=(libgtest-dev openssh-sftp-server python3-pytest python3-pytest-xdist util-linux
  g++-mingw-w64-x86-64-posix libgcrypt-mingw-w64-dev libgpg-error-mingw-w64-dev libz-mingw-w64-dev
  googletest wine64 tmux)
tests+=(systemd man-db)  # systemd-analyze checks dist/pelmo.service (and, with man, its man page)
tests+=(clang libclang-rt-14-dev)  # the fuzz targets: clang++ with libFuzzer and the sanitizers
tests+=(dpkg-dev lintian)  # the Debian package: dpkg-shlibdeps and its check; apt-get source for the LGPL sources zip
tests+=(python3-pefile)  # test_windows_dist.py reads pelmo.exe's version resource and manifest
tests+=(bubblewrap python3-seccomp)  # pelmo under the unit's sandbox
tests+=(devscripts)  # hardening-check on the package's binary
# scripts/systemd-trial.sh: a Debian tree booted under systemd-nspawn.
tests+=(debootstrap systemd-container)
tests+=(prometheus python3-prometheus-client)  # the metrics file read by promtool and the client's parser
tests+=(erlang-base erlang-ssh)  # Erlang/OTP's SFTP server (ssh_sftpd), a peer of tests/test_servers.py
# Servers: OpenSSH's sshd, and ProFTPD's mod_sftp as a re-keying peer.
servers=(openssh-server proftpd-core proftpd-mod-crypto)

case "$set_name" in
  demo) plain=("${demo[@]}"); held=() ;;
  all) plain=("${demo[@]}" "${tests[@]}"); held=("${servers[@]}") ;;
  packages)  # the ones named after it (bench/run.sh)
    shift
    plain=(); held=()
    for p in "$@"; do
      if printf '%s\n' "${servers[@]}" | grep -qx -- "$p"; then held+=("$p"); else plain+=("$p"); fi
    done ;;
  *) echo "usage: $0 [--list] [demo | packages PACKAGE...]" >&2; exit 2 ;;
esac
if [ "$list" = 1 ]; then
  printf '%s\n' "${plain[@]}" "${held[@]}"
  exit 0
fi

missing() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}
mapfile -t need < <(missing "${plain[@]}")
mapfile -t need_held < <(missing "${held[@]}")
[ $((${#need[@]} + ${#need_held[@]})) -gt 0 ] || exit 0

sudo=""
[ "$(id -u)" = 0 ] || sudo="sudo"

# No service starts while packages install: a policy-rc.d that refuses
# (invoke-rc.d and deb-systemd-invoke ask it), and whatever was there
# before put back at the end.
policy=/usr/sbin/policy-rc.d
saved=""
restore_policy() {
  if [ -n "$saved" ]; then
    $sudo mv -f "$saved" "$policy"
  else
    $sudo rm -f "$policy"
  fi
}
if [ -e "$policy" ] || [ -L "$policy" ]; then
  saved="$(mktemp /tmp/pelmo-policy-rc.d.XXXXXX)"
  $sudo cp -a "$policy" "$saved"
fi
trap restore_policy EXIT
trap 'exit 130' INT TERM
printf '#!/bin/sh\n# scripts/install-deps.sh: no service starts while packages install.\nexit 101\n' |
  $sudo tee "$policy" >/dev/null
$sudo chmod 755 "$policy"

apt_install() {
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "$@"
}
echo "installing: ${need[*]} ${need_held[*]}"
$sudo apt-get update
[ ${#need[@]} -eq 0 ] || apt_install "${need[@]}"
[ ${#need_held[@]} -gt 0 ] || exit 0
apt_install "${need_held[@]}"
# Nor at the next boot: the services of the servers installed here are
# disabled (one that was installed before is left as it was).
for p in "${need_held[@]}"; do
  while read -r f; do
    case "$f" in
      */systemd/system/*@*) ;;
      */systemd/system/*.service | */systemd/system/*.socket)
        $sudo systemctl disable --quiet "${f##*/}" 2>/dev/null || true ;;
      /etc/init.d/*) $sudo update-rc.d "${f##*/}" disable >/dev/null 2>&1 || true ;;
    esac
  done < <(dpkg-query -L "$p")
done
echo "installed with their services off: ${need_held[*]} (the tests start their own servers)"
