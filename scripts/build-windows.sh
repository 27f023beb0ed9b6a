#!/usr/bin/env bash
# Cross-builds pelmo.exe with Debian's mingw-w64 and puts what an operator
# copies to a Windows machine into build-windows/dist (and pelmo-windows.zip
# beside it): pelmo.exe, the DLLs it needs and the operator's readme.
# Extra arguments go to CMake's configure step.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
build="${PELMO_WINDOWS_BUILD:-$root/build-windows}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" "$@" >/dev/null
cmake --build "$build" -j2
cmake --build "$build" --target dist
echo "dist: $build/dist ($build/pelmo-windows.zip)"
