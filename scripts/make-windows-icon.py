#!/usr/bin/env python3
"""Makes packaging/windows/hmg-simulator.ico from packaging/hmg-simulator.png (48 x 48
RGBA): nine images, 48, 32 and 16 pixels square, each in 16 colours, 256 colours and
24-bit colour, as the Windows program's icon 128. Standard library only; the .ico is
committed, so a build needs neither this script nor an image tool.

    python3 scripts/make-windows-icon.py
"""

import pathlib
import struct
import sys
import zlib

ROOT = pathlib.Path(__file__).resolve().parent.parent
SOURCE = ROOT / "packaging" / "hmg-simulator.png"
TARGET = ROOT / "packaging" / "windows" / "hmg-simulator.ico"

# The 16 colours of the standard VGA palette.
VGA = [(0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128),
       (0, 128, 128), (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0),
       (255, 255, 0), (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255)]
# 256 colours: a 6 x 6 x 6 cube and 40 greys.
CUBE = [(r * 51, g * 51, b * 51) for r in range(6) for g in range(6) for b in range(6)]
PALETTE_256 = CUBE + [(round(i * 255 / 39),) * 3 for i in range(40)]


def read_png(path):
    data = path.read_bytes()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit(f"{path}: not a PNG")
    pos, idat, width, height = 8, b"", 0, 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if (depth, colour, interlace) != (8, 6, 0):
                sys.exit(f"{path}: expected 8-bit RGBA, not interlaced")
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * 4
    rows, previous, at = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            left = line[i - 4] if i >= 4 else 0
            up = previous[i]
            corner = previous[i - 4] if i >= 4 else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                pred = left if pa <= pb and pa <= pc else up if pb <= pc else corner
                line[i] = (line[i] + pred) & 255
        rows.append([tuple(line[x * 4:x * 4 + 4]) for x in range(width)])
        previous = line
    return rows


def scaled(rows, size):
    """Box filter: each target pixel the alpha-weighted mean of the source pixels it covers."""
    source = len(rows)
    out = []
    for y in range(size):
        line = []
        y0, y1 = y * source // size, max(y * source // size + 1, (y + 1) * source // size)
        for x in range(size):
            x0, x1 = x * source // size, max(x * source // size + 1, (x + 1) * source // size)
            acc, weight, alpha, count = [0, 0, 0], 0, 0, 0
            for sy in range(y0, y1):
                for sx in range(x0, x1):
                    r, g, b, a = rows[sy][sx]
                    acc = [acc[0] + r * a, acc[1] + g * a, acc[2] + b * a]
                    weight += a
                    alpha += a
                    count += 1
            colour = tuple(round(c / weight) for c in acc) if weight else (0, 0, 0)
            line.append(colour + (round(alpha / count),))
        out.append(line)
    return out


def nearest(palette, colour):
    return min(range(len(palette)),
               key=lambda i: sum((p - c) ** 2 for p, c in zip(palette[i], colour)))


def bitmap(rows, bits):
    """An icon image: BITMAPINFOHEADER (height doubled), palette, XOR bits, AND mask,
    rows bottom up, each padded to four bytes."""
    size = len(rows)
    palette = VGA if bits == 4 else PALETTE_256 if bits == 8 else []
    xor = b""
    for line in reversed(rows):
        if bits == 24:
            row = b"".join(bytes((b, g, r)) for r, g, b, _ in line)
        else:
            indices = [nearest(palette, pixel[:3]) for pixel in line]
            if bits == 8:
                row = bytes(indices)
            else:
                row = bytes((indices[i] << 4) | indices[i + 1] for i in range(0, size, 2))
        xor += row + b"\0" * (-len(row) % 4)
    mask = b""
    for line in reversed(rows):
        bits_row = bytearray((size + 7) // 8)
        for x, pixel in enumerate(line):
            if pixel[3] < 128:
                bits_row[x // 8] |= 0x80 >> (x % 8)
        mask += bytes(bits_row) + b"\0" * (-len(bits_row) % 4)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, bits, 0, len(xor) + len(mask),
                         0, 0, len(palette), 0)
    colours = b"".join(bytes((b, g, r, 0)) for r, g, b in palette)
    return header + colours + xor + mask, len(palette)


def main():
    rows = read_png(SOURCE)
    images = []
    for size in (48, 32, 16):
        pixels = rows if size == len(rows) else scaled(rows, size)
        for bits in (4, 8, 24):
            data, colours = bitmap(pixels, bits)
            images.append((size, bits, colours, data))
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    body = b""
    for size, bits, colours, data in images:
        directory += struct.pack("<BBBBHHII", size, size, colours if colours < 256 else 0, 0, 1,
                                 bits, len(data), offset + len(body))
        body += data
    TARGET.parent.mkdir(parents=True, exist_ok=True)
    TARGET.write_bytes(directory + body)
    print(f"{TARGET.relative_to(ROOT)}: {len(images)} images")


if __name__ == "__main__":
    main()
