#!/usr/bin/env python3
"""Draws the application icon (group 128): an SD card with a downward arrow,
the picture of writing onto a card. Nine images, as icon resources 1 to 9 in
this order: 48, 32 and 16 pixels at 4 bits per pixel, the same at 8, the
same at 24. Writes the .ico named on the command line.

The artwork is the project's own; changing it only needs this script.
"""
import struct
import sys

CLEAR = None
OUTLINE = (0x20, 0x20, 0x20)
CARD = (0x00, 0x00, 0x80)
LABEL = (0xFF, 0xFF, 0xFF)
ARROW = (0xFF, 0x00, 0x00)
PINS = (0xFF, 0xFF, 0x00)

# The sixteen colours of the 4-bit images: the classic VGA palette, which
# holds every colour above (the outline becomes black).
VGA = [(0, 0, 0), (0x80, 0, 0), (0, 0x80, 0), (0x80, 0x80, 0),
       (0, 0, 0x80), (0x80, 0, 0x80), (0, 0x80, 0x80), (0xC0, 0xC0, 0xC0),
       (0x80, 0x80, 0x80), (0xFF, 0, 0), (0, 0xFF, 0), (0xFF, 0xFF, 0),
       (0, 0, 0xFF), (0xFF, 0, 0xFF), (0, 0xFF, 0xFF), (0xFF, 0xFF, 0xFF)]


def pixel(u, v):
    """Colour at (u, v) in the unit square, v growing downward."""
    # Card body: a portrait rectangle with the top-right corner cut off.
    left, right, top, bottom = 0.16, 0.84, 0.06, 0.94
    inside = (left <= u <= right and top <= v <= bottom
              and (right - u) + (v - top) >= 0.2)
    if not inside:
        return CLEAR
    edge = 0.05
    near_edge = (u - left < edge or right - u < edge or v - top < edge
                 or bottom - v < edge or (right - u) + (v - top) < 0.2 + edge)
    if near_edge:
        return OUTLINE
    # Contacts along the top.
    if 0.10 < v - top < 0.24:
        for k in range(4):
            x0 = left + 0.10 + k * 0.12
            if x0 <= u <= x0 + 0.07:
                return PINS
    # Label with an arrow pointing down onto the card.
    if 0.34 <= v <= 0.86 and left + 0.09 <= u <= right - 0.09:
        cx = (left + right) / 2
        if 0.40 <= v <= 0.62 and abs(u - cx) <= 0.07:
            return ARROW
        if 0.62 <= v <= 0.80 and abs(u - cx) <= (0.80 - v) * 1.1:
            return ARROW
        return LABEL
    return CARD


def render(size):
    rows = []
    for y in range(size):
        rows.append([pixel((x + 0.5) / size, (y + 0.5) / size)
                     for x in range(size)])
    return rows


def nearest(colour, palette):
    return min(range(len(palette)),
               key=lambda i: sum((a - b) ** 2 for a, b in zip(colour, palette[i])))


def padded(row_bytes):
    return row_bytes + b"\0" * (-len(row_bytes) % 4)


def dib(size, bits):
    """One icon image: BITMAPINFOHEADER, palette, colour rows, mask rows."""
    rows = render(size)
    palette = []
    if bits == 4:
        palette = VGA
    elif bits == 8:
        palette = VGA + [(0, 0, 0)] * (256 - len(VGA))
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, bits, 0, 0,
                         0, 0, len(palette) if bits <= 8 else 0, 0)
    table = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in palette)
    colour = b""
    mask = b""
    for row in reversed(rows):  # bottom-up
        if bits == 24:
            line = b"".join(struct.pack("<BBB", c[2], c[1], c[0]) if c else b"\0\0\0"
                            for c in row)
        else:
            idx = [nearest(c, VGA) if c else 0 for c in row]
            if bits == 8:
                line = bytes(idx)
            else:
                line = bytes((idx[i] << 4) | idx[i + 1] for i in range(0, size, 2))
        colour += padded(line)
        mbytes = bytearray((size + 7) // 8)
        for x, c in enumerate(row):
            if c is None:
                mbytes[x // 8] |= 0x80 >> (x % 8)
        mask += padded(bytes(mbytes))
    return header + table + colour + mask


def main(out):
    images = [(s, b) for b in (4, 8, 24) for s in (48, 32, 16)]
    blobs = [dib(s, b) for s, b in images]
    data = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for (s, b), blob in zip(images, blobs):
        colours = 16 if b == 4 else 0
        data += struct.pack("<BBBBHHII", s, s, colours, 0, 1, b, len(blob), offset)
        offset += len(blob)
    data += b"".join(blobs)
    with open(out, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
