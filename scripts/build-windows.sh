#!/usr/bin/env bash
# Cross-builds pelmo.exe with Debian's mingw-w64 and puts what an operator
# copies to a Windows machine into build-windows/pelmo-VERSION-win64 (and
# the zip of that folder beside it): pelmo.exe and the DLLs it needs,
# stripped, the operator's readme, the scheduled task and the licences;
# beside them pelmo-VERSION-win64-sources.zip, the Debian sources of the
# LGPL DLLs (scripts/lgpl-sources.sh fetches them), and SHA256SUMS.
# Extra arguments go to CMake's configure step.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
build="${PELMO_WINDOWS_BUILD:-$root/build-windows}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" "$@" >/dev/null
cmake --build "$build" -j2
cmake --build "$build" --target dist
version="$(sed -n 's/^project(pelmo VERSION \([^ ]*\).*/\1/p' "$root/CMakeLists.txt")"
echo "dist: $build/pelmo-$version-win64 ($build/pelmo-$version-win64.zip," \
  "pelmo-$version-win64-sources.zip, SHA256SUMS)"
