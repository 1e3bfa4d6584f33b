#!/usr/bin/env python3
"""picture_check.py on small pictures made here: a window picture that shows the page passes;
one that is blank, lacks the logo, or shows PLAY other than the page renders it fails, as does a
page rendering without PLAY's label or a logo picture that is all transparent; and the PNG reader
gives back the pixels of rows written with each of the five PNG filters."""

import base64
import contextlib
import io
import json
import os
import struct
import sys
import tempfile
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import picture_check  # noqa: E402

W, H = 40, 30
LOGO = [4, 3, 10, 8]  # x, y, w, h
PLAY = [24, 18, 12, 8]
BACKGROUND = (10, 20, 30)
GOLD = (200, 170, 90)
INK = (30, 25, 20)


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    return a if pa <= pb and pa <= pc else b if pb <= pc else c


def filtered(kind, line, previous, bpp):
    """`line` written with PNG filter `kind`, the row above being `previous`."""
    out = bytearray()
    for i, x in enumerate(line):
        left = line[i - bpp] if i >= bpp else 0
        up = previous[i]
        corner = previous[i - bpp] if i >= bpp else 0
        predictor = [0, left, up, (left + up) // 2, paeth(left, up, corner)][kind]
        out.append((x - predictor) & 0xFF)
    return bytes(out)


def png(rows, alpha=False):
    """PNG bytes of `rows` (lists of RGB or RGBA tuples), row y written with filter y % 5."""
    channels = 4 if alpha else 3
    raw, previous = b"", bytes(len(rows[0]) * channels)
    for y, row in enumerate(rows):
        line = bytes(v for p in row for v in p[:channels])
        raw += bytes([y % 5]) + filtered(y % 5, line, previous, channels)
        previous = line

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    head = struct.pack(">IIBBBBB", len(rows[0]), len(rows), 8, 6 if alpha else 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) + chunk(b"IDAT", zlib.compress(raw)) +
            chunk(b"IEND", b""))


def logo_pixel(x, y):
    """The logo: a gold ring, opaque, on a transparent ground, with a dark opaque middle."""
    if 1 <= x <= 8 and 1 <= y <= 6:
        return (90, 40, 20, 255) if 3 <= x <= 6 and 2 <= y <= 5 else GOLD + (255,)
    return (0, 0, 0, 0)


def page(logo=True, label=True, blank=False):
    rows = [[BACKGROUND] * W for _ in range(H)]
    if blank:
        return [[(255, 255, 255)] * W for _ in range(H)]
    x0, y0, _, _ = LOGO
    if logo:
        for y in range(LOGO[3]):
            for x in range(LOGO[2]):
                p = logo_pixel(x, y)
                if p[3] == 255:
                    rows[y0 + y][x0 + x] = p[:3]
    px, py, pw, ph = PLAY
    for y in range(py, py + ph):
        for x in range(px, px + pw):
            rows[y][x] = GOLD
    if label:
        for x in range(px + 3, px + pw - 3):
            rows[py + 4][x] = INK
    return rows


class PictureCheckTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name

    def record(self, window, rendered, logo=None):
        paths = {}
        for name, rows in (("window", window), ("page", rendered)):
            paths[name] = os.path.join(self.dir, name + ".png")
            with open(paths[name], "wb") as f:
                f.write(png(rows))
        logo = logo or [[logo_pixel(x, y) for x in range(LOGO[2])] for y in range(LOGO[3])]
        return {"path": paths["window"], "page": paths["page"],
                "areas": {"logo": LOGO, "play": PLAY},
                "logo": "data:image/png;base64," + base64.b64encode(png(logo, True)).decode()}

    def test_cases(self):
        off_play = page()
        off_play[PLAY[1] + 4][PLAY[0] + 3:PLAY[0] + 9] = [GOLD] * 6  # half its label gone
        transparent = [[(0, 0, 0, 0)] * LOGO[2] for _ in range(LOGO[3])]
        cases = [
            # (name, window picture, page rendering, logo picture or None, the faults' starts)
            ("the window shows the page", page(), page(), None, []),
            ("a blank window", page(blank=True), page(), None, ["logo: ", "play: "]),
            ("the window without the logo", page(logo=False), page(), None, ["logo: "]),
            ("PLAY shown otherwise", off_play, page(), None, ["play: "]),
            ("PLAY without its label in the page", page(label=False), page(label=False), None,
             ["play: the page's rendering shows nothing there"]),
            ("a logo picture all transparent", page(), page(), transparent,
             ["logo: only 0 opaque inner pixels"]),
        ]
        for name, window, rendered, logo, faults in cases:
            with self.subTest(name):
                got = picture_check.check(self.record(window, rendered, logo))
                self.assertEqual(len(got), len(faults), got)
                for fault, start in zip(got, faults):
                    self.assertTrue(fault.startswith(start), got)

    def test_boxes_and_sizes_that_do_not_fit(self):
        record = self.record(page(), page())
        box = [W - 4, H - 4, 8, 8]
        record["areas"]["play"] = box
        self.assertEqual(picture_check.check(record),
                         [f"play: its box {box} is not inside the {W}x{H} picture"])
        record = self.record(page(), [row[:-1] for row in page()])
        self.assertEqual(picture_check.check(record),
                         [f"the window picture is {W}x{H}, the page's rendering {W - 1}x{H}"])

    def test_the_reader_undoes_every_filter(self):
        rows = [[((x * 37 + y * 11) % 256, (x * y) % 256, (255 - x * 5) % 256, (y * 40) % 256)
                 for x in range(7)] for y in range(10)]  # rows 0-9: filters 0-4, twice
        for alpha in (False, True):
            with self.subTest(alpha=alpha):
                width, height, got = picture_check.decode_png(png(rows, alpha))
                want = [[p if alpha else p[:3] + (255,) for p in row] for row in rows]
                self.assertEqual((width, height, got), (7, 10, want))

    def test_unreadable_pictures(self):
        good = png([[BACKGROUND] * 3] * 2)
        cases = [("not a PNG", b"GIF89a"), ("cut short", good[:len(good) - 30]),
                 ("16 bits a channel", good.replace(b"\x08\x02", b"\x10\x02", 1))]
        for name, data in cases:
            with self.subTest(name), self.assertRaises(picture_check.BadPicture):
                picture_check.decode_png(data)

    def test_the_command_line(self):
        def status(record):
            with contextlib.redirect_stdout(io.StringIO()):
                return picture_check.main(["picture_check.py", json.dumps(record)])

        self.assertEqual(status(self.record(page(logo=False), page())), 1)
        record = self.record(page(), page())
        self.assertEqual(status(record), 0)
        record["path"] = os.path.join(self.dir, "missing.png")
        self.assertEqual(status(record), 2)


if __name__ == "__main__":
    unittest.main()
