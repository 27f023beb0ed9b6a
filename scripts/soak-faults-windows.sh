#!/usr/bin/env bash
# scripts/soak_faults.py against pelmo.exe under wine, in a fresh wine prefix
# of its own that is removed at the end. Arguments go to soak_faults.py
# (--minutes N, --seed S, --smoke, ...). Builds pelmo.exe first unless
# PELMO_BIN names one.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${PELMO_WINDOWS_BUILD:-$root/build-windows}"
if [ -z "${PELMO_BIN:-}" ]; then
  bash "$root/scripts/build-windows.sh" >/dev/null
  PELMO_BIN="$build/pelmo.exe"
fi

export WINEPREFIX
WINEPREFIX="$(mktemp -d /tmp/pelmo-wine-soak.XXXXXX)"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
wine=/usr/lib/wine/wine64
cleanup() {
  local status=$?
  /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
  /usr/lib/wine/wineserver -w >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
  exit "$status"
}
trap cleanup EXIT
# A persistent server, so that the restarts after each kill stay short.
/usr/lib/wine/wineserver -p >/dev/null 2>&1
"$wine" wineboot --init >/dev/null 2>&1

PELMO_BIN="$PELMO_BIN" PELMO_EMULATOR="$wine" /usr/bin/python3 "$root/scripts/soak_faults.py" "$@"
