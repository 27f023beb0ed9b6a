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
cleanup() {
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
/usr/lib/wine/wineserver -p >/dev/null 2>&1
"$wine" wineboot --init >/dev/null 2>&1

ctest --test-dir "$build" --output-on-failure

PELMO_BIN="$build/pelmo.exe" PELMO_EMULATOR="$wine" /usr/bin/python3 -m pytest -q -p no:cacheprovider \
  "$root/tests/test_login.py" "$root/tests/test_mirror.py" "$root/tests/test_status.py" \
  "$root/tests/test_windows.py" "$root/tests/test_windows_names.py"
