#!/usr/bin/env python3
"""relay.py LISTEN_PORT TARGET_PORT RTT_MS: a long line in front of a local server.

Accepts TCP connections on 127.0.0.1:LISTEN_PORT and forwards each to
127.0.0.1:TARGET_PORT, holding every chunk it reads for half of RTT_MS before
passing it on, in both directions. No bandwidth limit and no loss: only the
round trip grows, so the number of round trips and the bytes in flight decide
a client's speed, as on a long-distance link. Order is kept; an end of stream
is passed on (as a half close) after the data before it. Runs until killed.
RELAY_TRACE=FILE: one line per chunk read, "SECONDS c|s BYTES" (c: from the
client), to count a client's round trips.

relay.py ping RTT_MS [N]: the round trip the line really gives, scheduling
delays of a busy machine included: N (default 50) pings of 100 bytes through a
relay of its own to an echo server; prints "ping median M ms mean A ms".
"""
import asyncio
import os
import socket
import statistics
import subprocess
import sys
import threading
import time

CHUNK = 1 << 18


TRACE = open(os.environ["RELAY_TRACE"], "a", buffering=1) if os.environ.get("RELAY_TRACE") else None


async def carry(reader, writer, delay, side):
    loop = asyncio.get_running_loop()
    held = asyncio.Queue()

    async def deliver():
        while True:
            due, data = await held.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if not data:
                if writer.can_write_eof():
                    writer.write_eof()
                return
            writer.write(data)
            await writer.drain()

    out = asyncio.create_task(deliver())
    try:
        while True:
            data = await reader.read(CHUNK)
            if TRACE:
                TRACE.write(f"{loop.time():.6f} {side} {len(data)}\n")
            held.put_nowait((loop.time() + delay, data))
            if not data:
                break
        await out
    except (ConnectionError, OSError):
        out.cancel()


async def serve(target_port, delay, client_r, client_w):
    try:
        server_r, server_w = await asyncio.open_connection("127.0.0.1", target_port)
    except OSError:
        client_w.close()
        return
    await asyncio.gather(carry(client_r, server_w, delay, "c"), carry(server_r, client_w, delay, "s"))
    for w in (client_w, server_w):
        w.close()


async def main():
    listen, target, rtt_ms = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    delay = rtt_ms / 2000.0
    server = await asyncio.start_server(lambda r, w: serve(target, delay, r, w), "127.0.0.1", listen)
    print(f"relay 127.0.0.1:{listen} -> 127.0.0.1:{target}, round trip {rtt_ms:g} ms", flush=True)
    async with server:
        await server.serve_forever()


def ping(rtt_ms, count):
    echo = socket.create_server(("127.0.0.1", 0))
    relay_port = socket.create_server(("127.0.0.1", 0))
    port = relay_port.getsockname()[1]
    relay_port.close()

    def serve():
        conn, _ = echo.accept()
        while data := conn.recv(65536):
            conn.sendall(data)

    threading.Thread(target=serve, daemon=True).start()
    relay = subprocess.Popen([sys.executable, __file__, str(port), str(echo.getsockname()[1]), str(rtt_ms)],
                             stdout=subprocess.PIPE)
    try:
        relay.stdout.readline()  # listening
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            times = []
            for _ in range(count):
                t = time.monotonic()
                s.sendall(b"p" * 100)
                got = 0
                while got < 100:
                    got += len(s.recv(4096))
                times.append((time.monotonic() - t) * 1000)
    finally:
        relay.kill()
        relay.wait()
    print(f"ping median {statistics.median(times):.2f} ms mean {statistics.mean(times):.2f} ms")


if __name__ == "__main__":
    if len(sys.argv) in (3, 4) and sys.argv[1] == "ping":
        ping(float(sys.argv[2]), int(sys.argv[3]) if len(sys.argv) == 4 else 50)
    elif len(sys.argv) == 4:
        asyncio.run(main())
    else:
        sys.exit(__doc__.strip().splitlines()[0])
