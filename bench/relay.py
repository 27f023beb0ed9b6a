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
"""
import asyncio
import os
import sys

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


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__.strip().splitlines()[0])
    asyncio.run(main())
