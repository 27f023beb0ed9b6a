#!/usr/bin/env bash
# Installs what is missing, builds pelmo, and runs every test: the unit
# tests, the unit tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the end-to-end tests of the real binary.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELMO_TESTS=ON
cmake --build build
ctest --test-dir build --output-on-failure -j2
# The Debian package, which tests/test_package.py inspects.
deb=$(cd build && cpack -G DEB | sed -n 's/^CPack: - package: \(.*\) generated\.$/\1/p')
[ -f "$deb" ]

cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELMO_SANITIZE=ON -DPELMO_TESTS=ON
cmake --build build-sanitize --target pelmo_tests
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-sanitize --output-on-failure -j2

cmake -S . -B build-rekey -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELMO_TESTS=OFF -DPELMO_REKEY_BYTES=1048576 && cmake --build build-rekey --target pelmo

PELMO_BIN="$PWD/build/pelmo" PELMO_DEB="$deb" PELMO_SMALL_REKEY_BIN="$PWD/build-rekey/pelmo" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests

# The package under a real systemd, install to purge (about 2 minutes; the
# Debian tree it boots is made once and kept in /var/cache/pelmo-trial).
bash scripts/systemd-trial.sh "$deb"

bash scripts/fuzz.sh 30

# Mixed faults over many runs, the content of every local file checked (3-4 minutes).
/usr/bin/python3 scripts/soak_faults.py --smoke --seed 30 --bin build/pelmo

# The Windows build: pelmo.exe and its tests under wine.
bash scripts/test-windows.sh
