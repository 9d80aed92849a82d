#!/usr/bin/env python3
"""Writes the tray's three status icons: idle.ico, sysproxy.ico, tun.ico.

Each holds five uncompressed 32-bit BMP images with alpha and an AND mask,
64, 48, 32, 24 and 16 px square (34,494 bytes). The mark, nested rounded
outlines on a near-black rounded square, differs only in colour.
"""
import struct
import sys

BACKGROUND = (0x1D, 0x21, 0x27)
MARKS = {"idle": (0xF2, 0xF5, 0xF8), "sysproxy": (0xB8, 0xFF, 0x5C), "tun": (0x5C, 0xC8, 0xFF)}
SIZES = (64, 48, 32, 24, 16)
SUPER = 4


def inside_rounded(x, y, x0, y0, x1, y1, r):
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def outline(x, y, inset, width, radius):
    outer = inside_rounded(x, y, inset, inset, 1 - inset, 1 - inset, radius)
    inner = inside_rounded(x, y, inset + width, inset + width, 1 - inset - width, 1 - inset - width,
                           max(radius - width, 0.0))
    return outer and not inner


def pixel(x, y, mark):
    """Colour and coverage at (x, y) in the unit square."""
    if not inside_rounded(x, y, 0.0, 0.0, 1.0, 1.0, 0.22):
        return None
    if outline(x, y, 0.17, 0.085, 0.16) or outline(x, y, 0.34, 0.085, 0.08):
        return mark
    return BACKGROUND


def image(size, mark):
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0, 0, 0]
            hits = 0
            for sy in range(SUPER):
                for sx in range(SUPER):
                    c = pixel((px + (sx + 0.5) / SUPER) / size, (py + (sy + 0.5) / SUPER) / size, mark)
                    if c:
                        hits += 1
                        for i in range(3):
                            acc[i] += c[i]
            n = SUPER * SUPER
            if hits:
                row.append(tuple(round(a / hits) for a in acc) + (round(255 * hits / n),))
            else:
                row.append((0, 0, 0, 0))
        rows.append(row)
    return rows


def bmp(size, mark):
    rows = image(size, mark)
    mask_stride = (size + 31) // 32 * 4
    pixels = bytearray()
    mask = bytearray()
    for row in reversed(rows):
        for r, g, b, a in row:
            pixels += bytes((b, g, r, a))
        bits = bytearray(mask_stride)
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(pixels) + len(mask), 0, 0, 0, 0)
    return header + bytes(pixels) + bytes(mask)


def ico(mark):
    images = [bmp(s, mark) for s in SIZES]
    out = bytearray(struct.pack("<HHH", 0, 1, len(images)))
    offset = 6 + 16 * len(images)
    for s, data in zip(SIZES, images):
        out += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    for data in images:
        out += data
    return bytes(out)


def main(folder):
    for name, mark in MARKS.items():
        data = ico(mark)
        assert len(data) == 34494, len(data)
        with open(f"{folder}/{name}.ico", "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else ".")
