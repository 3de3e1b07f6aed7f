#!/usr/bin/env python3
"""Renders the pack's fonts from DejaVu into glyph sheets and writes their descriptors.

Each font is one PNG sheet of white, anti-aliased glyphs on transparent ground, 16 cells a row,
holding the characters 32-126 and 160-255 (Latin-1, the bytes the engine maps to glyphs), and
one descriptor "<name>.otfont" in the pack's indented text:

    font: <name>
    image: <name>.png
    size: <pixel size>
    cell: <width> <height>
    baseline: <pixels from the top of a cell>
    ranges: 32-126 160-255
    widths: <advance of each glyph, in range order>

usage: make_fonts.py OUTPUT_DIR [DEJAVU_DIR]
"""

import os
import sys

from PIL import Image, ImageDraw, ImageFont

# name, file, pixel size, extra advance between glyphs
FONTS = (
    ("sans-bold-16px", "DejaVuSans-Bold.ttf", 16, 0),
    ("verdana-11px-rounded", "DejaVuSans.ttf", 11, 0),
)
RANGES = ((32, 126), (160, 255))
COLUMNS = 16


def characters():
    for first, last in RANGES:
        for code in range(first, last + 1):
            yield code


def render(name, ttf, size, spacing, out_dir):
    font = ImageFont.truetype(ttf, size)
    ascent, descent = font.getmetrics()
    codes = list(characters())
    widths = [int(round(font.getlength(chr(c)))) + spacing for c in codes]
    cell_w = max(max(widths), size) + 2
    cell_h = ascent + descent + 2
    rows = (len(codes) + COLUMNS - 1) // COLUMNS
    sheet = Image.new("LA", (cell_w * COLUMNS, cell_h * rows), (255, 0))
    draw = ImageDraw.Draw(sheet)
    for i, code in enumerate(codes):
        x = (i % COLUMNS) * cell_w + 1
        y = (i // COLUMNS) * cell_h + 1
        draw.text((x, y), chr(code), font=font, fill=(255, 255))
    sheet.save(os.path.join(out_dir, name + ".png"), optimize=False, compress_level=9)
    ranges = " ".join("%d-%d" % r for r in RANGES)
    with open(os.path.join(out_dir, name + ".otfont"), "w", newline="\n") as f:
        f.write("# %s %dpx, rendered by make_fonts.py\n" % (os.path.basename(ttf), size))
        f.write("font: %s\n" % name)
        f.write("image: %s.png\n" % name)
        f.write("size: %d\n" % size)
        f.write("cell: %d %d\n" % (cell_w, cell_h))
        f.write("baseline: %d\n" % (ascent + 1))
        f.write("ranges: %s\n" % ranges)
        f.write("widths: %s\n" % " ".join(str(w) for w in widths))


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    out_dir = sys.argv[1]
    dejavu = sys.argv[2] if len(sys.argv) == 3 else "/usr/share/fonts/truetype/dejavu"
    os.makedirs(out_dir, exist_ok=True)
    for name, ttf, size, spacing in FONTS:
        render(name, os.path.join(dejavu, ttf), size, spacing, out_dir)


if __name__ == "__main__":
    main()
