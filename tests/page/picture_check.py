#!/usr/bin/env python3
"""Checks a picture of the launcher page before scripts/page_snapshots.sh keeps it: the window,
as the X server shows it, must show the logo and the PLAY button. Under load a blank page, and
once the page without its logo, were saved: the X server's copy of the window lagged behind the
page, or the page had not painted its logo yet.

  picture_check.py '<the "snapshot" record of tests/page/snapshot.js>'

The record names the window picture ("path"), the webview's own rendering of the page ("page"),
the boxes of the logo and of PLAY in pixels ("areas": {"logo": [x, y, w, h], "play": [...]}),
and the logo's picture drawn by the page at its box's size ("logo", a PNG data URL). Pictures are
PNG, 8 bits a channel, RGB or RGBA, as gdk-pixbuf and WebKit write them.

- The logo: the pixels inside the logo's opaque parts (themselves and their eight neighbours
  opaque, where no edge blends with what is behind) must be in the window picture as the logo
  has them.
- PLAY: the page's rendering must show something there (its colours spread as a label on a
  button does, not as a plain button or a background), and the window picture must show it the
  same.

"Match" is each channel within TOLERANCE on at least MATCHING of the pixels. Prints one line per
fault, or one line that the picture passed; exit status 0 when it passed, 1 on a fault, 2 when a
picture cannot be read."""

import base64
import json
import struct
import sys
import zlib

TOLERANCE = 24  # per channel: two renderings may blend a pixel a little differently
MATCHING = 0.97  # of the pixels looked at
DRAWN = 96  # the spread of some channel across a box at least, for "shows something"
FEWEST = 20  # the fewest opaque inner pixels of the logo that make a check


class BadPicture(Exception):
    pass


def decode_png(data, name="picture"):
    """(width, height, rows): each row a list of (r, g, b, a), a = 255 for RGB pictures."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise BadPicture(f"{name}: not a PNG picture")
    pos, chunks, head = 8, [], None
    while pos + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            head = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            chunks.append(body)
        elif kind == b"IEND":
            break
        pos += 12 + length
    if head is None:
        raise BadPicture(f"{name}: no header")
    width, height, depth, colour, _, _, interlace = head
    if depth != 8 or colour not in (2, 6) or interlace != 0:
        raise BadPicture(f"{name}: {depth}-bit colour type {colour}, interlace {interlace}")
    channels = 3 if colour == 2 else 4
    try:
        raw = zlib.decompress(b"".join(chunks))
    except zlib.error as e:
        raise BadPicture(f"{name}: {e}") from e
    stride = width * channels
    if len(raw) != height * (stride + 1):
        raise BadPicture(f"{name}: {len(raw)} bytes of pixels for {width}x{height}")
    rows, previous = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        line = bytearray(raw[start + 1:start + 1 + stride])
        unfilter(raw[start], line, previous, channels, name)
        rows.append([tuple(line[x:x + 3]) + ((line[x + 3],) if channels == 4 else (255,))
                     for x in range(0, stride, channels)])
        previous = line
    return width, height, rows


def unfilter(kind, line, previous, bpp, name):
    """Undoes PNG filter `kind` on `line` in place; `previous` is the row above, unfiltered."""
    if kind not in range(5):
        raise BadPicture(f"{name}: unknown PNG filter {kind}")
    for i in range(len(line)):
        left = line[i - bpp] if i >= bpp else 0
        up = previous[i]
        corner = previous[i - bpp] if i >= bpp else 0
        if kind == 1:
            line[i] = (line[i] + left) & 0xFF
        elif kind == 2:
            line[i] = (line[i] + up) & 0xFF
        elif kind == 3:
            line[i] = (line[i] + (left + up) // 2) & 0xFF
        elif kind == 4:
            p = left + up - corner
            pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
            best = left if pa <= pb and pa <= pc else up if pb <= pc else corner
            line[i] = (line[i] + best) & 0xFF


def read_png(path):
    with open(path, "rb") as f:
        return decode_png(f.read(), path)


def read_data_url(url):
    prefix = "data:image/png;base64,"
    if not isinstance(url, str) or not url.startswith(prefix):
        raise BadPicture("the logo's picture is no PNG data URL")
    return decode_png(base64.b64decode(url[len(prefix):]), "the logo's picture")


def close(a, b):
    return all(abs(a[c] - b[c]) <= TOLERANCE for c in range(3))


def inside(box, width, height):
    x, y, w, h = box
    return w > 0 and h > 0 and x >= 0 and y >= 0 and x + w <= width and y + h <= height


def logo_faults(window, box, logo):
    """The logo's opaque inner pixels against the window picture at `box`."""
    lw, lh, pixels = logo
    x0, y0 = box[0], box[1]
    inner = [(x, y) for y in range(1, lh - 1) for x in range(1, lw - 1)
             if all(pixels[y + dy][x + dx][3] == 255 for dy in (-1, 0, 1) for dx in (-1, 0, 1))]
    if len(inner) < FEWEST:
        return [f"logo: only {len(inner)} opaque inner pixels in its picture, too few to look at"]
    same = sum(close(pixels[y][x], window[y0 + y][x0 + x]) for x, y in inner)
    if same < MATCHING * len(inner):
        return [f"logo: the window shows {same} of its {len(inner)} opaque inner pixels"]
    return []


def area_faults(window, page, name, box):
    """Area `name` at `box`: drawn in the page's rendering, and shown the same in the window."""
    x, y, w, h = box
    reference = [page[j][i] for j in range(y, y + h) for i in range(x, x + w)]
    if all(max(p[c] for p in reference) - min(p[c] for p in reference) < DRAWN for c in range(3)):
        return [f"{name}: the page's rendering shows nothing there"]
    same = sum(close(window[j][i], page[j][i]) for j in range(y, y + h) for i in range(x, x + w))
    if same < MATCHING * len(reference):
        return [f"{name}: the window shows {same} of its {len(reference)} pixels as the page "
                f"renders them"]
    return []


def check(record):
    """The faults of the picture that the snapshot record names; [] when it passes."""
    ww, wh, window = read_png(record["path"])
    pw, ph, page = read_png(record["page"])
    if (ww, wh) != (pw, ph):
        return [f"the window picture is {ww}x{wh}, the page's rendering {pw}x{ph}"]
    areas = {name: [int(v) for v in box] for name, box in record["areas"].items()}
    faults = [f"{name}: its box {box} is not inside the {ww}x{wh} picture"
              for name, box in areas.items() if not inside(box, ww, wh)]
    if faults:
        return faults
    logo = read_data_url(record["logo"])
    if logo[:2] != tuple(areas["logo"][2:]):
        return [f"logo: its picture is {logo[0]}x{logo[1]}, its box {areas['logo']}"]
    return logo_faults(window, areas["logo"], logo) + area_faults(window, page, "play",
                                                                  areas["play"])


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        faults = check(json.loads(argv[1]))
    except (OSError, BadPicture, ValueError, KeyError, TypeError) as e:
        print(f"picture check: {e!r}")
        return 2
    for fault in faults:
        print(f"picture check: {fault}")
    if not faults:
        print("picture check: the window shows the logo and PLAY")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
