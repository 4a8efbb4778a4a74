#!/usr/bin/python3
"""Draws the built-in pictures of resources/: the two logos and the three
drop-shadow strips.

Run by hand after changing a drawing, then rebuild so that the embedded copies
follow:

    /usr/bin/python3 tools/draw_logos.py [output directory]

The output directory defaults to resources/ beside this script's folder. The
output is deterministic: running it twice gives the same bytes.
"""

import math
import os
import struct
import sys
import zlib

GROUND = (0x78, 0xAB, 0xCC)  # the headings' ground colour


# PNG writing ---------------------------------------------------------------


def _chunk(kind, data):
    body = kind + data
    return (struct.pack(">I", len(data)) + body +
            struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF))


def _png(width, height, colour_type, rows, palette=None):
    """rows: one bytes object per row, samples already packed (8-bit)."""
    header = struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0)
    # Filter type 0 on every row keeps the output simple and reproducible.
    raw = b"".join(b"\x00" + row for row in rows)
    out = b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", header)
    if palette is not None:
        out += _chunk(b"PLTE", b"".join(bytes(c) for c in palette))
    out += _chunk(b"IDAT", zlib.compress(raw, 9))
    return out + _chunk(b"IEND", b"")


# Drop shadow ---------------------------------------------------------------


def _ramp(first, last, count):
    """Gaussian fall-off from first to last over count pixels: dense next to
    the picture, fading softly outwards."""
    k = math.log(first / last) / ((count - 1) ** 2)
    return [round(first * math.exp(-k * d * d)) for d in range(count)]


def shadow_strips():
    black = lambda a: bytes((0, 0, 0, a))
    rr = _ramp(168, 7, 7)  # right strip: left (next to the picture) to right
    bb = _ramp(183, 22, 7)  # bottom strip: top to bottom
    # Corner: the same fall-off over the distance from the picture's corner,
    # 161 at the corner itself, 1 at the far corner.
    k = math.log(161 / 1) / (2 * 36)
    br = [[round(161 * math.exp(-k * (x * x + y * y))) for x in range(7)]
          for y in range(7)]
    assert rr[0] == 168 and rr[-1] == 7
    assert bb[0] == 183 and bb[-1] == 22
    assert br[0][0] == 161 and br[6][6] == 1
    return {
        "RR.png": _png(7, 1, 6, [b"".join(black(a) for a in rr)]),
        "BB.png": _png(1, 7, 6, [black(a) for a in bb]),
        "BR.png": _png(7, 7, 6, [b"".join(black(a) for a in row)
                                 for row in br]),
    }


# Logo ------------------------------------------------------------------------
#
# The motif, in units of the half-height s around the picture's centre (y
# downwards): a camera iris (dark barrel ring, six blades around a hexagonal
# opening with a highlight) circled by two curved arrows chasing each other.

BARREL_OUT = 0.64
BARREL_IN = 0.55
OPENING = 0.22  # circumradius of the hexagonal opening
ARROW_R = 0.83  # centre line of the arrows' bodies
ARROW_HALF = 0.055  # half thickness of an arrow's body
HEAD_HALF = 0.15  # half width of an arrowhead's base
HEAD_LEN = math.radians(24)  # arrowhead length, as an angle
ARCS = ((math.radians(200), math.radians(335)),  # (start, end of body)
        (math.radians(20), math.radians(155)))

BARREL = (0x1C, 0x27, 0x36)
BARREL_RIM = (0x5A, 0x6E, 0x86)
SEAM = (0x14, 0x1C, 0x26)
HOLE = (0x08, 0x0C, 0x12)
HIGHLIGHT = (0xE8, 0xF2, 0xFA)
ARROW = (0xF2, 0x9B, 0x2A)
ARROW_EDGE = (0x7A, 0x3E, 0x08)
# Six blades, each lit a little differently, as if light came from the top
# left.
BLADES = [(0x8C, 0x9C, 0xB0), (0x6E, 0x80, 0x98), (0x56, 0x68, 0x80),
          (0x4A, 0x5B, 0x72), (0x60, 0x72, 0x8A), (0x7C, 0x8E, 0xA4)]

_PHI0 = math.radians(-90)
_VERTS = [(OPENING * math.cos(_PHI0 + k * math.pi / 3),
           OPENING * math.sin(_PHI0 + k * math.pi / 3)) for k in range(6)]
# Edge k runs from vertex k to vertex k+1; outside(k, p) is True when p lies
# beyond that edge's line, away from the centre.
_EDGES = []
for _k in range(6):
    (_x0, _y0), (_x1, _y1) = _VERTS[_k], _VERTS[(_k + 1) % 6]
    _nx, _ny = _y1 - _y0, -(_x1 - _x0)
    _n = math.hypot(_nx, _ny)
    _nx, _ny = _nx / _n, _ny / _n
    if _nx * _x0 + _ny * _y0 < 0:
        _nx, _ny = -_nx, -_ny
    _EDGES.append((_nx, _ny, _nx * _x0 + _ny * _y0))


def _edge_distance(k, x, y):
    nx, ny, c = _EDGES[k]
    return nx * x + ny * y - c


def _angle_in(a, start, end):
    a = (a - start) % (2 * math.pi)
    return a <= (end - start) % (2 * math.pi)


def _arrow(x, y):
    """ARROW, ARROW_EDGE or None for the point."""
    r = math.hypot(x, y)
    a = math.atan2(y, x)
    edge = 0.022
    for start, end in ARCS:
        # Body: an annulus sector.
        if _angle_in(a, start, end) and abs(r - ARROW_R) <= ARROW_HALF:
            inner = min(ARROW_HALF - abs(r - ARROW_R),
                        (a - start) % (2 * math.pi) * r)
            return ARROW if inner > edge else ARROW_EDGE
        # Head: a triangle whose base stands across the body at `end`, in
        # local coordinates u (along the arc) and v (across it).
        u = ((a - end) % (2 * math.pi)) * r
        v = abs(r - ARROW_R)
        length = HEAD_LEN * ARROW_R
        if u <= length and v <= HEAD_HALF * (1 - u / length):
            side = ((HEAD_HALF * (1 - u / length) - v) * length /
                    math.hypot(length, HEAD_HALF))
            inner = side if v <= ARROW_HALF else min(side, u)
            return ARROW if inner > edge else ARROW_EDGE
    return None


def _iris(x, y):
    r = math.hypot(x, y)
    if r > BARREL_OUT:
        return None
    if r > BARREL_IN:
        return BARREL_RIM if r > BARREL_OUT - 0.025 else BARREL
    outside = [_edge_distance(k, x, y) > 0 for k in range(6)]
    if not any(outside):
        # The opening, with a small reflection towards the top left.
        if math.hypot(x + 0.07, y + 0.07) < 0.05:
            return HIGHLIGHT
        return HOLE
    # Blade k starts the run of edges the point lies beyond; its seam is
    # the line of the edge before it.
    for k in range(6):
        if outside[k] and not outside[k - 1]:
            if abs(_edge_distance(k - 1, x, y)) < 0.018:
                return SEAM
            shade = BLADES[k]
            # Darker towards the barrel, for some depth.
            f = 1.0 - 0.35 * max(0.0, r - OPENING) / (BARREL_IN - OPENING)
            return tuple(int(c * f) for c in shade)
    return HOLE


def _motif(x, y):
    return _arrow(x, y) or _iris(x, y) or GROUND


def render(width, height, size, strength, samples):
    """Pixels of the motif of half-height `size` pixels centred in a
    width x height picture, blended into the ground with `strength` (1 for
    full colour), each pixel the mean of samples x samples points."""
    cx, cy = width / 2.0, height / 2.0
    pixels = []
    for j in range(height):
        for i in range(width):
            acc = [0.0, 0.0, 0.0]
            for sj in range(samples):
                for si in range(samples):
                    x = (i + (si + 0.5) / samples - cx) / size
                    y = (j + (sj + 0.5) / samples - cy) / size
                    c = _motif(x, y)
                    for n in range(3):
                        acc[n] += c[n]
            n2 = samples * samples
            pixels.append(tuple(
                round(GROUND[n] + strength * (acc[n] / n2 - GROUND[n]))
                for n in range(3)))
    return pixels


# Palette ---------------------------------------------------------------------


def median_cut(pixels, colours):
    """A palette of `colours` entries for pixels, the ground colour first and
    exact; the rest by median cut of the other colours."""
    counts = {}
    for p in pixels:
        if p != GROUND:
            counts[p] = counts.get(p, 0) + 1
    boxes = [sorted(counts.items())]
    while len(boxes) < colours - 1:
        best, best_key = None, -1
        for b, box in enumerate(boxes):
            if len(box) < 2:
                continue
            spread = max(max(c[0][n] for c in box) - min(c[0][n] for c in box)
                         for n in range(3))
            key = spread * sum(c[1] for c in box)
            if key > best_key:
                best, best_key = b, key
        if best is None:
            break
        box = boxes.pop(best)
        axis = max(range(3), key=lambda n: max(c[0][n] for c in box) -
                   min(c[0][n] for c in box))
        box.sort(key=lambda c: (c[0][axis], c[0]))
        half, seen = sum(c[1] for c in box) / 2.0, 0
        cut = 1
        for cut in range(1, len(box)):
            seen += box[cut - 1][1]
            if seen >= half:
                break
        boxes += [box[:cut], box[cut:]]
    palette = [GROUND]
    for box in boxes:
        total = sum(c[1] for c in box)
        palette.append(tuple(
            round(sum(c[0][n] * c[1] for c in box) / total) for n in range(3)))
    while len(palette) < colours:
        palette.append((0, 0, 0))
    return palette


def palette_png(width, height, pixels, colours=32):
    palette = median_cut(pixels, colours)
    cache = {GROUND: 0}

    def index(p):
        if p not in cache:
            cache[p] = 1 + min(
                range(len(palette) - 1),
                key=lambda i: sum((p[n] - palette[i + 1][n]) ** 2
                                  for n in range(3)))
        return cache[p]

    rows = [bytes(index(pixels[j * width + i]) for i in range(width))
            for j in range(height)]
    return _png(width, height, 3, rows, palette)


def logos():
    small = render(85, 79, 79 / 2.0 - 0.5, 1.0, 4)
    large = render(470, 326, 326 / 2.0 - 4, 0.22, 3)
    return {
        "Logopelmor.png": palette_png(85, 79, small),
        "Logopelmorbackground.png": palette_png(470, 326, large),
    }


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        here, "..", "resources")
    os.makedirs(out, exist_ok=True)
    files = shadow_strips()
    files.update(logos())
    for name, data in sorted(files.items()):
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
        print("%-26s %6d bytes" % (name, len(data)))


if __name__ == "__main__":
    main()
