#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, if any is
# missing.
set -euo pipefail
packages=(build-essential cmake ninja-build pkg-config libgcrypt20-dev zlib1g-dev libgtest-dev
  openssh-server openssh-sftp-server openssh-client python3 python3-asyncssh python3-pytest python3-pytest-xdist util-linux
  g++-mingw-w64-x86-64-posix libgcrypt-mingw-w64-dev libgpg-error-mingw-w64-dev libz-mingw-w64-dev
  googletest wine64 tmux)
packages+=(proftpd-core proftpd-mod-crypto)  # ProFTPD's mod_sftp, a re-keying peer
packages+=(systemd)  # systemd-analyze verify checks dist/pelmo.service
packages+=(clang libclang-rt-14-dev)  # the fuzz targets: clang++ with libFuzzer and the sanitizers
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" = 0 ] || sudo="sudo"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
