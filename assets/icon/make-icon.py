#!/usr/bin/env python3
"""Draws the Setup application icon and writes it as a multi-image .ico.

Standard library only, so that regenerating the icon needs nothing but Python. The
container is written here rather than by an image tool because such tools may store a
flat-coloured image with fewer bits per pixel; every image here is 32 bpp with a real
alpha channel, each PNG-compressed: Windows reads PNG icon images of any size from Vista
on (Setup's floor is Windows 7 SP1), and a PNG is a tenth of the bitmap with its AND
mask that older icon files carry for the small sizes. Each image gets the row filtering
that compresses it best: one filter for every row, or each row's own with the smallest
sum of residuals (the usual heuristic); which wins differs by size.

Usage: make-icon.py [OUTPUT.ico] [--png-dir DIR]
"""

import math
import os
import struct
import sys
import zlib

SIZES = (16, 20, 24, 32, 40, 48, 64, 96, 128, 256)

NAVY_TOP = (24, 40, 78)
NAVY_BOTTOM = (11, 21, 46)
TEAL = (61, 189, 164)


def rounded_square(x, y, inset, radius):
    """True when (x, y) lies inside a square inset from the unit square with rounded corners."""
    lo, hi = inset + radius, 1.0 - inset - radius
    cx = min(max(x, lo), hi)
    cy = min(max(y, lo), hi)
    if x < inset or x > 1.0 - inset or y < inset or y > 1.0 - inset:
        return False
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius * radius


def shield(x, y):
    """A heraldic shield: flat top, straight sides, a parabolic lower half that ends in a point."""
    top, waist, tip, half = 0.19, 0.50, 0.85, 0.25
    if y < top or y > tip:
        return False
    if y <= waist:
        hw = half
    else:
        t = (y - waist) / (tip - waist)
        hw = half * (1.0 - t * t)
    return abs(x - 0.5) <= hw


def segment_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)
    t = min(max(t, 0.0), 1.0)
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def letter_k(x, y, stroke):
    """A K cut out of the shield; the stroke widens at small sizes so it survives the grid."""
    top, bottom = 0.30, 0.70
    if y < top or y > bottom:
        return False
    stem_left = 0.37
    if stem_left <= x <= stem_left + stroke:
        return True
    half = stroke / 2.0
    joint_x, joint_y = stem_left + stroke, 0.515
    if segment_distance(x, y, joint_x - half * 0.4, joint_y, 0.64, top) <= half:
        return True
    return segment_distance(x, y, joint_x + 0.02, joint_y - 0.035, 0.65, bottom) <= half


def pixel(x, y, size):
    """Colour (r, g, b, a) of one sample point in unit coordinates, or None outside the icon."""
    if not rounded_square(x, y, 0.035, 0.19):
        return None
    stroke = 0.085 if size >= 32 else 0.11
    if shield(x, y) and not (size >= 20 and letter_k(x, y, stroke)):
        return TEAL
    mix = y
    return tuple(round(NAVY_TOP[i] * (1.0 - mix) + NAVY_BOTTOM[i] * mix) for i in range(3))


def render(size):
    """Top-down rows of (r, g, b, a) tuples, supersampled so edges are anti-aliased."""
    grid = 8 if size <= 64 else 4
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            r = g = b = cover = 0
            for sy in range(grid):
                for sx in range(grid):
                    x = (px + (sx + 0.5) / grid) / size
                    y = (py + (sy + 0.5) / grid) / size
                    c = pixel(x, y, size)
                    if c is None:
                        continue
                    r, g, b, cover = r + c[0], g + c[1], b + c[2], cover + 1
            if cover == 0:
                row.append((0, 0, 0, 0))
            else:
                # Colour is the average over covered samples (straight alpha, as icons use).
                row.append((round(r / cover), round(g / cover), round(b / cover),
                            round(255 * cover / (grid * grid))))
        rows.append(row)
    return rows


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def filtered_rows(rows, only=None):
    """The scanlines filtered: all with filter `only` (0 none, 1 sub, 2 up, 3 average,
    4 Paeth), or each with the one whose residuals, read as signed bytes, sum to the
    least."""
    bpp = 4
    prev = bytes(len(rows[0]) * bpp)
    out = []
    for row in rows:
        cur = bytes(v for p in row for v in p)
        candidates = []
        for kind in range(5) if only is None else (only,):
            line = bytearray(len(cur))
            for i, x in enumerate(cur):
                a = cur[i - bpp] if i >= bpp else 0
                b = prev[i]
                c = prev[i - bpp] if i >= bpp else 0
                pred = (0, a, b, (a + b) // 2, paeth(a, b, c))[kind]
                line[i] = (x - pred) & 0xFF
            cost = sum(v if v < 128 else 256 - v for v in line)
            candidates.append((cost, kind, bytes(line)))
        _, kind, line = min(candidates)
        out.append(bytes((kind,)) + line)
        prev = cur
    return b"".join(out)


def png_bytes(rows):
    size = len(rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    idat = min((zlib.compress(filtered_rows(rows, only), 9) for only in (None, 0, 1, 2, 3, 4)), key=len)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", idat) +
            chunk(b"IEND", b""))


def write_ico(path, images):
    """images: list of (size, bytes). Writes ICONDIR, the entries, then the image data."""
    out = bytearray(struct.pack("<HHH", 0, 1, len(images)))
    offset = 6 + 16 * len(images)
    for size, data in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    for _, data in images:
        out += data
    with open(path, "wb") as f:
        f.write(out)


def check_ico(path):
    """Reads the file back and refuses anything but the expected sizes at 32 bpp."""
    with open(path, "rb") as f:
        data = f.read()
    reserved, kind, count = struct.unpack_from("<HHH", data, 0)
    assert (reserved, kind, count) == (0, 1, len(SIZES)), "bad icon directory"
    seen = []
    for i in range(count):
        w, h, colors, _, planes, bpp, length, offset = struct.unpack_from("<BBBBHHII", data, 6 + 16 * i)
        size = w or 256
        image = data[offset:offset + length]
        assert (w, colors, planes, bpp) == (h, 0, 1, 32), f"entry {i}: {w}x{h} {bpp} bpp"
        assert image.startswith(b"\x89PNG"), f"entry {i}: not a PNG"
        pw, ph, depth, ctype = struct.unpack_from(">IIBB", image, 16)
        assert (pw, ph, depth, ctype) == (size, size, 8, 6), f"png entry {i}"
        seen.append(size)
    assert seen == list(SIZES), f"sizes {seen}"


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    out = os.path.join(here, "kestrova-setup.ico")
    png_dir = None
    args = list(argv)
    while args:
        a = args.pop(0)
        if a == "--png-dir":
            png_dir = args.pop(0)
        else:
            out = a
    images = []
    for size in SIZES:
        rows = render(size)
        png = png_bytes(rows)
        if png_dir:
            os.makedirs(png_dir, exist_ok=True)
            with open(os.path.join(png_dir, f"icon-{size}.png"), "wb") as f:
                f.write(png)
        images.append((size, png))
    write_ico(out, images)
    check_ico(out)
    print(f"wrote {out}: {', '.join(str(s) for s in SIZES)} px, 32 bpp")


if __name__ == "__main__":
    main(sys.argv[1:])
