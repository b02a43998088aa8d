#!/usr/bin/env python3
"""Draws the icon: a rounded yellow sticky note with a folded corner and a few lines of ink.
Writes the window icon quillbox-256.png and, in icons/, the sizes the desktop's icon theme
takes. Standard library only; run it from any folder to redraw."""
import math
import os
import struct
import zlib

SIZE = 256  # the drawing's own units; other sizes scale it
SAMPLES = 4  # per axis at 256 px, for smooth edges
# Sizes for the hicolor icon theme; 256 is the window icon itself.
THEME_SIZES = [16, 24, 32, 48, 64, 128, 512]

LEFT, TOP, RIGHT, BOTTOM, RADIUS = 26.0, 22.0, 230.0, 226.0, 22.0
FOLD = 54.0  # how far the folded corner reaches along each edge
CUT = RIGHT + BOTTOM - FOLD  # x + y beyond this is folded over
STRIP = 58.0  # lower edge of the darker adhesive strip along the top

PAPER_TOP = (255, 244, 176)
PAPER_BOTTOM = (255, 232, 140)
STRIP_COLOR = (252, 224, 118)
FLAP_LIGHT = (246, 214, 104)
FLAP_DARK = (226, 186, 70)
INK = (62, 72, 104)
# Ink lines: (y, x from, x to); the last stops short of the fold.
LINES = [(96.0, 58.0, 198.0), (126.0, 58.0, 184.0), (156.0, 58.0, 162.0)]
INK_HALF_WIDTH = 4.0


def rounded_rect_distance(x, y, left, top, right, bottom, radius):
    """Signed distance to a rounded rectangle: negative inside."""
    cx, cy = (left + right) / 2, (top + bottom) / 2
    hx, hy = (right - left) / 2 - radius, (bottom - top) / 2 - radius
    qx, qy = abs(x - cx) - hx, abs(y - cy) - hy
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - radius


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def over(dst, color, alpha):
    """Composites color with alpha over dst (r, g, b, a), all channels 0..1 scaled to 255 for rgb."""
    r, g, b, a = dst
    out_a = alpha + a * (1 - alpha)
    if out_a == 0:
        return (0.0, 0.0, 0.0, 0.0)
    mixed = [(color[i] * alpha + (r, g, b)[i] * a * (1 - alpha)) / out_a for i in range(3)]
    return (mixed[0], mixed[1], mixed[2], out_a)


def segment_distance(x, y, line):
    ly, x0, x1 = line
    px = min(max(x, x0), x1)
    return math.hypot(x - px, y - ly)


def sample(x, y, ink_half_width=INK_HALF_WIDTH):
    """Colour and coverage of one sub-pixel sample of the note itself (no shadow)."""
    if rounded_rect_distance(x, y, LEFT, TOP, RIGHT, BOTTOM, RADIUS) > 0:
        return None
    if x + y > CUT:
        return None  # the corner that is folded over
    # The flap: the cut-off corner mirrored across the fold line.
    mx, my = CUT - y, CUT - x
    if mx + my > CUT and rounded_rect_distance(mx, my, LEFT, TOP, RIGHT, BOTTOM, RADIUS) <= 0:
        # Darker towards the crease, lighter at the tip.
        t = min(max((CUT - (x + y)) / FOLD, 0.0), 1.0)
        return mix(FLAP_DARK, FLAP_LIGHT, t)
    for line in LINES:
        if segment_distance(x, y, line) <= ink_half_width:
            return INK
    if y < STRIP:
        return STRIP_COLOR
    t = (y - TOP) / (BOTTOM - TOP)
    color = mix(PAPER_TOP, PAPER_BOTTOM, t)
    # A faint shade just beside the fold's crease, as if the flap lifted a little.
    crease = CUT - (x + y)
    if 0 <= crease < 10 and x > RIGHT - FOLD - 10 and y > BOTTOM - FOLD - 10:
        color = mix(FLAP_DARK, color, crease / 10)
    return color


def shadow_alpha(x, y):
    d = rounded_rect_distance(x - 3, y - 6, LEFT, TOP, RIGHT, BOTTOM, RADIUS)
    if x + y > CUT + 9:
        d = max(d, (x + y - CUT - 9) / math.sqrt(2))
    return 0.28 * min(max(1 - (d + 2) / 12, 0.0), 1.0)


def pixel(px, py, size=SIZE):
    scale = SIZE / size
    # Small sizes take more samples per pixel, and ink at least about a pixel wide stays legible.
    samples = max(SAMPLES, SAMPLES * SIZE // size // 2)
    ink = max(INK_HALF_WIDTH, 0.6 * scale)
    result = (0.0, 0.0, 0.0, 0.0)
    alpha = shadow_alpha((px + 0.5) * scale, (py + 0.5) * scale)
    if alpha > 0:
        result = over(result, (40, 30, 0), alpha)
    total = [0.0, 0.0, 0.0]
    covered = 0
    step = 1.0 / samples
    for sy in range(samples):
        for sx in range(samples):
            color = sample((px + (sx + 0.5) * step) * scale, (py + (sy + 0.5) * step) * scale, ink)
            if color is not None:
                covered += 1
                for i in range(3):
                    total[i] += color[i]
    if covered:
        coverage = covered / (samples * samples)
        result = over(result, tuple(c / covered for c in total), coverage)
    r, g, b, a = result
    return bytes((round(r), round(g), round(b), round(a * 255)))


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + row for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def draw(size, target):
    rows = [b"".join(pixel(x, y, size) for x in range(size)) for y in range(size)]
    with open(target, "wb") as out:
        out.write(png(size, size, rows))
    print(target)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    draw(SIZE, os.path.join(here, "quillbox-256.png"))
    os.makedirs(os.path.join(here, "icons"), exist_ok=True)
    for size in THEME_SIZES:
        draw(size, os.path.join(here, "icons", "quillbox-%d.png" % size))


if __name__ == "__main__":
    main()
