#!/usr/bin/env python3
"""Draws the station's icon at every size the build and the installer need.

The mark is a rounded square with a stylised barcode, drawn from geometry so
that every size is crisp. Writes the PNG files, icon.ico, icon.icns and the
raw 128x128 RGBA image the program compiles in.
"""
import struct
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent
BARS = [(0.22, 0.05), (0.30, 0.03), (0.36, 0.07), (0.47, 0.03), (0.53, 0.05), (0.62, 0.03), (0.68, 0.08)]


def pixel(x, y, n):
    u, v = (x + 0.5) / n, (y + 0.5) / n
    r = 0.18
    cx = min(max(u, r), 1 - r)
    cy = min(max(v, r), 1 - r)
    if (u - cx) ** 2 + (v - cy) ** 2 > r * r:
        return (0, 0, 0, 0)
    if 0.24 <= v <= 0.70 and any(s <= u < s + w for s, w in BARS):
        return (245, 247, 250, 255)
    if 0.76 <= v <= 0.80 and 0.22 <= u <= 0.76:
        return (52, 211, 153, 255)
    return (24, 32, 48, 255)


def rgba(n):
    return b"".join(bytes(pixel(x, y, n)) for y in range(n) for x in range(n))


def png(n):
    raw = rgba(n)
    rows = b"".join(b"\x00" + raw[y * n * 4:(y + 1) * n * 4] for y in range(n))

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", n, n, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def ico(sizes):
    images = [png(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for s, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(images)


def icns():
    body = b""
    for tag, size in ((b"ic07", 128), (b"ic08", 256), (b"ic09", 512)):
        data = png(size)
        body += tag + struct.pack(">I", len(data) + 8) + data
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def main():
    (HERE / "32x32.png").write_bytes(png(32))
    (HERE / "128x128.png").write_bytes(png(128))
    (HERE / "128x128@2x.png").write_bytes(png(256))
    (HERE / "icon.ico").write_bytes(ico([16, 24, 32, 48, 64, 256]))
    (HERE / "icon.icns").write_bytes(icns())
    (HERE / "128x128.rgba").write_bytes(rgba(128))
    (HERE / "32x32.rgba").write_bytes(rgba(32))


if __name__ == "__main__":
    main()
