#!/usr/bin/env python3
"""Draws the pack's images: the window icon, the backdrop, the user-interface pieces and the
cursors. Everything is drawn from numbers in this file; shapes are drawn four times larger and
scaled down for smooth edges. The same Pillow gives the same bytes on every run.

usage: make_images.py OUTPUT_DIR     (writes OUTPUT_DIR/images/... and OUTPUT_DIR/cursors/...)
"""

import math
import os
import random
import sys

from PIL import Image, ImageDraw

SCALE = 4
GOLD = (0xE0, 0xC4, 0x8A, 255)
GOLD_DARK = (0x82, 0x69, 0x48, 255)
NIGHT = (0x15, 0x17, 0x1C, 255)


def save(img, out_dir, rel):
    path = os.path.join(out_dir, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    img.save(path, optimize=False, compress_level=9)


def smooth(size, paint):
    """Paints at SCALE times the size with paint(draw, s) and scales the result down."""
    w, h = size
    big = Image.new("RGBA", (w * SCALE, h * SCALE), (0, 0, 0, 0))
    paint(ImageDraw.Draw(big), SCALE)
    return big.resize((w, h), Image.LANCZOS)


def client_icon(size):
    def paint(d, s):
        n = size * s
        d.rounded_rectangle((0, 0, n - 1, n - 1), radius=n // 6, fill=NIGHT, outline=GOLD_DARK,
                            width=max(s, n // 24))
        # A gold "V" made of two slanted bars meeting at the bottom.
        m = n / 64.0
        d.polygon([(14 * m, 14 * m), (23 * m, 14 * m), (32 * m, 40 * m), (41 * m, 14 * m),
                   (50 * m, 14 * m), (36 * m, 52 * m), (28 * m, 52 * m)], fill=GOLD)
        d.polygon([(30 * m, 6 * m), (34 * m, 10 * m), (30 * m, 14 * m), (26 * m, 10 * m)],
                  fill=(0xD3, 0xB5, 0x73, 255))
    return smooth((size, size), paint)


def backdrop(w, h):
    img = Image.new("RGBA", (w, h))
    top, bottom = (0x1A, 0x1C, 0x33), (0x6B, 0x45, 0x3A)
    px = img.load()
    for y in range(h):
        t = y / (h - 1)
        c = tuple(int(top[i] + (bottom[i] - top[i]) * t) for i in range(3)) + (255,)
        for x in range(w):
            px[x, y] = c
    d = ImageDraw.Draw(img)
    rng = random.Random(1717)
    for _ in range(140):  # stars in the upper sky
        x, y = rng.randrange(w), rng.randrange(int(h * 0.45))
        v = rng.randrange(150, 255)
        d.point((x, y), fill=(v, v, min(255, v + 20), 255))
    # Two mountain ridges, the nearer one darker.
    for base, height, colour, seed in ((0.70, 0.30, (0x2B, 0x24, 0x33, 255), 3),
                                       (0.82, 0.22, (0x16, 0x13, 0x1C, 255), 9)):
        r = random.Random(seed)
        pts = [(0, h)]
        x = 0
        while x <= w:
            y = h * base - h * height * (0.5 + 0.5 * math.sin(x / 97.0 + seed)) * r.uniform(0.6, 1)
            pts.append((x, int(y)))
            x += r.randrange(30, 80)
        pts += [(w, int(h * base)), (w, h)]
        d.polygon(pts, fill=colour)
    return img


def shade(w, h):
    img = Image.new("RGBA", (w, h))
    px = img.load()
    for y in range(h):
        a = int(200 * (y / (h - 1)) ** 1.5)
        for x in range(w):
            px[x, y] = (0, 0, 0, a)
    return img


def button(w, h, face, light, dark):
    img = Image.new("RGBA", (w, h), face)
    d = ImageDraw.Draw(img)
    d.line([(0, 0), (w - 1, 0)], fill=light)
    d.line([(0, 0), (0, h - 1)], fill=light)
    d.line([(0, h - 1), (w - 1, h - 1)], fill=dark)
    d.line([(w - 1, 0), (w - 1, h - 1)], fill=dark)
    return img


def panel_frame(n):
    img = Image.new("RGBA", (n, n), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    d.rectangle((0, 0, n - 1, n - 1), outline=GOLD_DARK)
    d.rectangle((2, 2, n - 3, n - 3), outline=(0x3A, 0x30, 0x24, 255))
    for cx, cy in ((3, 3), (n - 4, 3), (3, n - 4), (n - 4, n - 4)):  # rivets
        d.point((cx, cy), fill=GOLD)
    return img


def progress_track(w, h):
    img = Image.new("RGBA", (w, h), (0x20, 0x24, 0x20, 255))
    d = ImageDraw.Draw(img)
    d.line([(0, 1), (w - 1, 1)], fill=(0x18, 0x1B, 0x18, 255))
    return img


def cursor(kind):
    def paint(d, s):
        def pts(seq):
            return [(x * s, y * s) for x, y in seq]
        black, white = (0, 0, 0, 255), (255, 255, 255, 255)
        if kind == "arrow":
            shape = [(1, 1), (1, 20), (6, 15), (10, 23), (13, 22), (9, 14), (16, 14)]
            d.polygon(pts(shape), fill=white, outline=black)
        elif kind == "pointer":
            d.rounded_rectangle((4 * s, 1 * s, 9 * s, 16 * s), radius=2 * s, fill=white,
                                outline=black, width=s)
            d.rounded_rectangle((4 * s, 10 * s, 17 * s, 24 * s), radius=3 * s, fill=white,
                                outline=black, width=s)
        elif kind == "text":
            d.rectangle((6 * s, 1 * s, 9 * s, 16 * s), fill=white, outline=black, width=s)
            d.rectangle((3 * s, 0, 12 * s, 2 * s), fill=black)
            d.rectangle((3 * s, 15 * s, 12 * s, 17 * s), fill=black)
        else:
            d.ellipse((1 * s, 1 * s, 16 * s, 16 * s), outline=black, width=3 * s)
            d.arc((2 * s, 2 * s, 15 * s, 15 * s), 0, 270, fill=white, width=2 * s)
    return smooth((32, 32), paint)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    save(client_icon(64), out, "images/clienticon.png")
    save(backdrop(1024, 600), out, "images/background/dusk.png")
    save(shade(8, 120), out, "images/background/shade.png")
    save(button(100, 28, (0x3A, 0x33, 0x2A, 255), (0x7A, 0x6A, 0x52, 255),
                (0x1C, 0x18, 0x12, 255)), out, "images/ui/button.png")
    save(button(110, 28, (0x4A, 0x3C, 0x2A, 255), GOLD_DARK, (0x22, 0x1A, 0x10, 255)), out,
         "images/ui/button-retro.png")
    save(panel_frame(24), out, "images/ui/panel-frame.png")
    save(progress_track(16, 10), out, "images/ui/progress-track.png")
    for kind in ("arrow", "pointer", "text", "busy"):
        save(cursor(kind), out, "cursors/%s.png" % kind)


if __name__ == "__main__":
    main()
