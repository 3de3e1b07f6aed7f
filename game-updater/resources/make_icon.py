#!/usr/bin/env python3
"""Draws the program's icon, a gold-rimmed blue shield bearing a gold gem, and writes it as a
Windows .ico holding every size the shell asks for. Only the standard library is used.

usage: make_icon.py OUTPUT.ico [--png PREVIEW.png]
"""

import struct
import sys
import zlib

SIZES = (16, 24, 32, 48, 64, 128, 256)
PNG_FROM = 256  # entries this large are stored as PNG, the smaller ones as bitmaps

# (red, green, blue) of each layer, drawn in this order.
OUTLINE = (0x12, 0x22, 0x44)
GOLD = (0xE9, 0xB4, 0x3C)
GOLD_SHADE = (0xB4, 0x7C, 0x1C)
FIELD = (0x1D, 0x4A, 0x8F)
FIELD_SHADE = (0x16, 0x38, 0x6E)


def cubic(p0, p1, p2, p3, steps=24):
    """Points of a cubic Bezier curve, without its first point."""
    out = []
    for i in range(1, steps + 1):
        t = i / steps
        u = 1 - t
        out.append((
            u * u * u * p0[0] + 3 * u * u * t * p1[0] + 3 * u * t * t * p2[0] + t * t * t * p3[0],
            u * u * u * p0[1] + 3 * u * u * t * p1[1] + 3 * u * t * t * p2[1] + t * t * t * p3[1],
        ))
    return out


def shield(inset):
    """The shield outline in unit coordinates, shrunk by `inset` on every side."""
    left, right = 0.10 + inset, 0.90 - inset
    top, shoulder = 0.08 + inset, 0.50
    tip = 0.95 - inset * 1.45
    dip = 0.035  # the top edge curves down a little towards its middle
    pts = [(left, top)]
    pts += cubic((left, top), (0.30, top), (0.40, top + dip), (0.5, top + dip))
    pts += cubic((0.5, top + dip), (0.60, top + dip), (0.70, top), (right, top))
    pts.append((right, shoulder))
    pts += cubic((right, shoulder), (right, 0.74), (0.68, 0.86 - inset), (0.5, tip))
    pts += cubic((0.5, tip), (0.32, 0.86 - inset), (left, 0.74), (left, shoulder))
    return pts


def right_half(points):
    """The part of a shape right of the vertical middle line, for shading."""
    return [(max(x, 0.5), y) for x, y in points]


def gem(cx, cy, half_w, half_h):
    return [(cx, cy - half_h), (cx + half_w, cy - half_h * 0.25), (cx, cy + half_h),
            (cx - half_w, cy - half_h * 0.25)]


def coverage(polygon, size):
    """How much of each pixel the polygon covers (0..1), row by row. Each pixel row is cut into
    sub-rows; along a sub-row the covered length is exact, which keeps edges smooth."""
    sub = 16 if size <= 64 else 8
    pts = [(x * size, y * size) for x, y in polygon]
    edges = []
    for i, (x0, y0) in enumerate(pts):
        x1, y1 = pts[(i + 1) % len(pts)]
        if y0 != y1:
            edges.append((x0, y0, x1, y1))
    cover = [[0.0] * size for _ in range(size)]
    weight = 1.0 / sub
    for py in range(size):
        row = cover[py]
        for k in range(sub):
            y = py + (k + 0.5) / sub
            xs = []
            for x0, y0, x1, y1 in edges:
                if (y0 <= y < y1) or (y1 <= y < y0):
                    xs.append(x0 + (y - y0) * (x1 - x0) / (y1 - y0))
            xs.sort()
            for a, b in zip(xs[0::2], xs[1::2]):
                a, b = max(a, 0.0), min(b, float(size))
                if b <= a:
                    continue
                ia, ib = int(a), int(b)
                if ia == ib:
                    row[ia] += (b - a) * weight
                    continue
                row[ia] += (ia + 1 - a) * weight
                for i in range(ia + 1, ib):
                    row[i] += weight
                if ib < size:
                    row[ib] += (b - ib) * weight
    return cover


def render(size):
    """The icon at one size as rows of (r, g, b, a) with straight (not premultiplied) alpha."""
    # Thin lines must stay visible at 16 px, so the rim is wider in small icons.
    rim = 0.075 if size >= 48 else 0.10
    outline = 0.022 if size >= 48 else 0.045
    layers = [
        (shield(0.0), OUTLINE),
        (shield(outline), GOLD),
        (shield(outline + rim), FIELD),
        (right_half(shield(outline + rim)), FIELD_SHADE),
        (gem(0.5, 0.47, 0.17, 0.25), GOLD),
        (right_half(gem(0.5, 0.47, 0.17, 0.25)), GOLD_SHADE),
    ]
    # Premultiplied accumulation, one layer over the other.
    acc = [[[0.0, 0.0, 0.0, 0.0] for _ in range(size)] for _ in range(size)]
    for polygon, (r, g, b) in layers:
        cover = coverage(polygon, size)
        for y in range(size):
            for x in range(size):
                a = min(cover[y][x], 1.0)
                if a <= 0.0:
                    continue
                px = acc[y][x]
                keep = 1.0 - a
                px[0] = r / 255.0 * a + px[0] * keep
                px[1] = g / 255.0 * a + px[1] * keep
                px[2] = b / 255.0 * a + px[2] * keep
                px[3] = a + px[3] * keep
    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            pr, pg, pb, pa = acc[y][x]
            if pa <= 0.0:
                row.append((0, 0, 0, 0))
                continue
            row.append(tuple(min(255, int(round(c / pa * 255))) for c in (pr, pg, pb)) +
                       (min(255, int(round(pa * 255))),))
        rows.append(row)
    return rows


def png(rows):
    size = len(rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\x00" + bytes(c for px in row for c in px) for row in rows)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) +
            chunk(b"IEND", b""))


def bitmap(rows):
    """An icon bitmap: header, 32-bit BGRA rows bottom-up, then the 1-bit transparency mask
    that systems without alpha blending use."""
    size = len(rows)
    mask_stride = ((size + 31) // 32) * 4
    pixels = bytearray()
    mask = bytearray()
    for row in reversed(rows):
        for r, g, b, a in row:
            pixels += bytes((b, g, r, a))
        bits = bytearray(mask_stride)
        for x, (_, _, _, a) in enumerate(row):
            if a < 128:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(pixels) + len(mask),
                         0, 0, 0, 0)
    return header + bytes(pixels) + bytes(mask)


def ico(images):
    """images: (size, encoded image) pairs."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    data = b""
    for size, blob in images:
        dim = 0 if size >= 256 else size  # 0 stands for 256
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(blob), offset)
        offset += len(blob)
        data += blob
    return out + data


def main(argv):
    if len(argv) not in (2, 4) or (len(argv) == 4 and argv[2] != "--png"):
        sys.stderr.write(__doc__)
        return 2
    images = []
    preview = None
    for size in SIZES:
        rows = render(size)
        images.append((size, png(rows) if size >= PNG_FROM else bitmap(rows)))
        if size == max(SIZES):
            preview = rows
    with open(argv[1], "wb") as f:
        f.write(ico(images))
    if len(argv) == 4:
        with open(argv[3], "wb") as f:
            f.write(png(preview))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
