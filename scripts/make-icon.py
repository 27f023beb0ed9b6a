#!/usr/bin/python3
"""Draws pelmo's icon, dist/windows/pelmo.ico: a folder with a down arrow
(a mirror that fetches), at 16, 32 and 48 pixels, as 32-bit images with
alpha, which every Windows since XP shows. Plain Python, so that the icon
can be made again anywhere: python3 scripts/make-icon.py [OUT]."""

import struct
import sys
from pathlib import Path

FOLDER = (0x2B, 0x7C, 0xD3)   # blue
TAB = (0x1E, 0x5F, 0xA8)
ARROW = (0xFF, 0xFF, 0xFF)


def pixel(size: int, x: float, y: float):
    """The colour at (x, y) in a unit square, or None for transparent."""
    if 0.08 <= x <= 0.45 and 0.16 <= y <= 0.28:
        return TAB
    if 0.08 <= x <= 0.92 and 0.24 <= y <= 0.86:
        # The arrow: a shaft, then a head that narrows downwards.
        if 0.44 <= x <= 0.56 and 0.34 <= y <= 0.58:
            return ARROW
        if 0.58 <= y <= 0.78 and abs(x - 0.5) <= (0.78 - y) * 1.1:
            return ARROW
        return FOLDER
    return None


def image(size: int) -> bytes:
    rows = []
    mask_rows = []
    for row in range(size):
        y = (size - 1 - row + 0.5) / size  # bottom-up, as BMP stores rows
        line = b""
        bits = []
        for col in range(size):
            c = pixel(size, (col + 0.5) / size, y)
            if c is None:
                line += b"\0\0\0\0"
                bits.append(1)
            else:
                line += bytes((c[2], c[1], c[0], 0xFF))
                bits.append(0)
        rows.append(line)
        stride = ((size + 31) // 32) * 4
        packed = bytearray(stride)
        for i, b in enumerate(bits):
            if b:
                packed[i // 8] |= 0x80 >> (i % 8)
        mask_rows.append(bytes(packed))
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    return header + b"".join(rows) + b"".join(mask_rows)


def icon(sizes=(16, 32, 48)) -> bytes:
    images = [image(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for s, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(images)


if __name__ == "__main__":
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "dist" / "windows" / "pelmo.ico"
    out.write_bytes(icon())
