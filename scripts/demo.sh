#!/usr/bin/env bash
# Builds pelmo and lets it mirror a small sample tree from a local SFTP
# server (the test suite's server, on 127.0.0.1), for DEMO_SECONDS (default
# 8) seconds; then shows what arrived.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh" demo
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build" --target pelmo

demo="${DEMO_DIR:-/tmp/pelmo-demo}"
rm -rf "$demo"
mkdir -p "$demo/remote/reports/2026" "$demo/work"
echo "Hello from the demo server." > "$demo/remote/readme.txt"
seq 1 50000 | sed 's/$/,sample/' > "$demo/remote/reports/2026/numbers.csv"
seq 1 20000 | gzip -n > "$demo/remote/reports/2026/daily.csv.gz"
head -c 3000000 /dev/urandom > "$demo/remote/reports/blob.bin"

ssh-keygen -q -t ed25519 -N '' -f "$demo/host_key" -C demo
"$root/tests/sshserver.py" --port 0 --host-key "$demo/host_key" --events "$demo/events.jsonl" \
  --root "$demo/remote" --user demo --password demo-password > "$demo/server.out" 2>"$demo/server.err" &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$demo/server.out" ] && break; sleep 0.1; done
port=$(head -n1 "$demo/server.out")

# The server's key, as known_hosts lists it for a host on another port than 22.
echo "[127.0.0.1]:$port $(cut -d' ' -f1,2 "$demo/host_key.pub")" > "$demo/work/known_hosts"
cat > "$demo/work/tasks.txt" <<TASKS
# 任务名 | 主机:端口 | 用户 | 密码 | 远程目录 | 本地目录 | 间隔 | 自动解压gz(true/false)
demo | 127.0.0.1:$port | demo | demo-password | / | $demo/local | 30s | true
TASKS

echo "== pelmo in $demo/work for ${DEMO_SECONDS:-8} s (it never ends by itself)"
(cd "$demo/work" && timeout "${DEMO_SECONDS:-8}" "$root/build/pelmo") || true
echo
echo "== mirrored into $demo/local:"
(cd "$demo/local" && find . -type f -exec ls -l {} + | awk '{print $5, $9}')
