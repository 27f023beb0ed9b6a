#!/usr/bin/env bash
# The Windows build's tests, run by test.sh after the Linux ones: cross-builds
# pelmo.exe and its unit tests, runs the unit tests under wine through ctest,
# then the end-to-end groups that matter for Windows against pelmo.exe under
# wine. Wine gets a fresh prefix of its own, removed at the end.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${PELMO_WINDOWS_BUILD:-$root/build-windows}"

export WINEPREFIX
WINEPREFIX="$(mktemp -d /tmp/pelmo-wine.XXXXXX)"
export WINEDEBUG=-all
# No .NET or browser engine: console programs need neither, and looking for
# them makes the first start slow.
export WINEDLLOVERRIDES="mscoree,mshtml="
wine=/usr/lib/wine/wine64
# The server's stderr is kept: when it crashes its SIGSEGV handler says so
# there (and the next server it is replaced by says where the core went),
# and the tests then fail as programs that end or stop for no reason of
# their own.
server_log="$(mktemp /tmp/pelmo-wineserver.XXXXXX.log)"
cleanup() {
  if grep -q "crashed" "$server_log"; then
    echo "test-windows.sh: the wineserver crashed during the tests:" >&2
    cat "$server_log" >&2
  fi
  rm -f "$server_log"
  # Prefixes of the test workers that did not get to remove their own.
  for p in "$WINEPREFIX"-gw*; do
    [ -d "$p" ] || continue
    WINEPREFIX="$p" /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
    WINEPREFIX="$p" /usr/lib/wine/wineserver -w >/dev/null 2>&1 || true
    rm -rf "$p"
  done
  # Only this prefix's server: other people's wine is left alone.
  /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
  # It saves the registry on its way out: wait, or the prefix comes back.
  /usr/lib/wine/wineserver -w >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT

bash "$root/scripts/build-windows.sh" -DPELMO_WINEPREFIX="$WINEPREFIX"

# A persistent server keeps the starts short; the first start makes the
# prefix.
/usr/lib/wine/wineserver -p >/dev/null 2>>"$server_log"
"$wine" wineboot --init >/dev/null 2>>"$server_log"

ctest --test-dir "$build" --output-on-failure

# The end-to-end groups, one at a time and once by default. Several at a
# time (PELMO_E2E_JOBS=4, each test worker with a wine prefix and server of
# its own, see tests/conftest.py) and more passes (PELMO_E2E_PASSES=2) are
# what brings out the faults that only show when wine starts and ends
# programs side by side; wine 8.0's server itself crashes now and then under
# that load, so CI keeps to one at a time.
jobs="${PELMO_E2E_JOBS:-1}"
passes="${PELMO_E2E_PASSES:-1}"
parallel=()
[ "$jobs" -gt 1 ] && parallel=(-n "$jobs")
for pass in $(seq "$passes"); do
  echo "end-to-end under wine: pass $pass of $passes, $jobs at a time"
  PELMO_BIN="$build/pelmo.exe" PELMO_EMULATOR="$wine" /usr/bin/python3 -m pytest -q -p no:cacheprovider \
    "${parallel[@]}" \
    "$root/tests/test_login.py" "$root/tests/test_mirror.py" "$root/tests/test_status.py" \
    "$root/tests/test_windows.py" "$root/tests/test_windows_names.py"
done
