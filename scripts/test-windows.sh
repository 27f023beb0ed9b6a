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
# there (and the next server it is replaced by says where the core went).
# A crash fails the run even when every test passed: it is what ends or
# stops pelmo.exe for no reason of its own.
server_log="$(mktemp /tmp/pelmo-wineserver.XXXXXX.log)"
cleanup() {
  local status=$?
  if grep -q "crashed" "$server_log"; then
    echo "test-windows.sh: the wineserver crashed during the tests:" >&2
    cat "$server_log" >&2
    status=1
  fi
  rm -f "$server_log"
  # Only this prefix's server: other people's wine is left alone.
  /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
  # It saves the registry on its way out: wait, or the prefix comes back.
  /usr/lib/wine/wineserver -w >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
  exit "$status"
}
trap cleanup EXIT

bash "$root/scripts/build-windows.sh" -DPELMO_TESTS=ON -DPELMO_WINEPREFIX="$WINEPREFIX"

# A persistent server keeps the starts short; the first start makes the
# prefix.
/usr/lib/wine/wineserver -p >/dev/null 2>>"$server_log"
"$wine" wineboot --init >/dev/null 2>>"$server_log"

ctest --test-dir "$build" --output-on-failure -j2

# The end-to-end groups run several at a time, as an operator's machine
# runs many tasks with many threads, and twice over: the faults that only
# show when wine starts and ends programs side by side rarely show on one
# pass (the wineserver crash that random_windows.cc avoids came in bursts
# under exactly this load). All workers share this prefix and its server.
# PELMO_E2E_JOBS=1 PELMO_E2E_PASSES=1 gives one pass in a row.
jobs="${PELMO_E2E_JOBS:-4}"
passes="${PELMO_E2E_PASSES:-2}"
parallel=()
[ "$jobs" -gt 1 ] && parallel=(-n "$jobs")
for pass in $(seq "$passes"); do
  echo "end-to-end under wine: pass $pass of $passes, $jobs at a time"
  PELMO_BIN="$build/pelmo.exe" PELMO_EMULATOR="$wine" /usr/bin/python3 -m pytest -q -p no:cacheprovider \
    "${parallel[@]}" \
    "$root/tests/test_login.py" "$root/tests/test_mirror.py" "$root/tests/test_status.py" \
    "$root/tests/test_windows.py" "$root/tests/test_windows_names.py" "$root/tests/test_service_files.py" \
    "$root/tests/test_windows_dist.py" "$root/tests/test_output.py" "$root/tests/test_no_loop.py" \
    "$root/tests/test_hardening.py" \
    "$root/tests/test_event_log.py" "$root/tests/test_metrics.py"
done
