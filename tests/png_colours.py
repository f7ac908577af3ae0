#!/usr/bin/env python3
"""Counts the pixels of a PNG near each given colour: png_colours.py FILE RRGGBB... prints one
count per colour. With --stripes FILE RRGGBB TOP BOTTOM it prints the number of runs of adjacent
columns that hold at least 3 pixels of the colour between rows TOP and BOTTOM: marks in a strip,
not a legend's box elsewhere or an anti-aliased edge.
Reads the 8-bit RGB and RGBA images that browsers' screenshots are."""
import struct
import sys
import zlib


def near(pixel, colour):
    return all(abs(a - b) <= 12 for a, b in zip(pixel, colour))


def rgb(text):
    return tuple(int(text[i:i + 2], 16) for i in (0, 2, 4))


def pixels(path):
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    position, idat = 8, b""
    while position < len(data):
        length, kind = struct.unpack(">I4s", data[position:position + 8])
        body = data[position + 8:position + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour_type, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth == 8 and colour_type in (2, 6) and interlace == 0, "unsupported PNG"
        elif kind == b"IDAT":
            idat += body
        position += 12 + length
    channels = 3 if colour_type == 2 else 4
    raw, stride = zlib.decompress(idat), width * channels
    previous, rows = bytearray(stride), []
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up, corner = previous[i], previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                nearest = min((abs(p - left), 0, left), (abs(p - up), 1, up), (abs(p - corner), 2, corner))[2]
                line[i] = (line[i] + nearest) & 255
        rows.append(line)
        previous = line
    for y, line in enumerate(rows):
        for x in range(width):
            yield x, y, tuple(line[x * channels:x * channels + 3])


def main():
    if sys.argv[1] == "--stripes":
        colour, top, bottom = rgb(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
        in_column = {}
        for x, y, pixel in pixels(sys.argv[2]):
            if top <= y < bottom and near(pixel, colour):
                in_column[x] = in_column.get(x, 0) + 1
        columns = sorted(x for x, count in in_column.items() if count >= 3)
        print(sum(1 for i, x in enumerate(columns) if i == 0 or columns[i - 1] != x - 1))
        return
    path, wanted = sys.argv[1], [rgb(c) for c in sys.argv[2:]]
    counts = [0] * len(wanted)
    for _, _, pixel in pixels(path):
        for index, colour in enumerate(wanted):
            if near(pixel, colour):
                counts[index] += 1
    print(" ".join(map(str, counts)))


main()
