"""The phone's camera pointed at the console: reads QR codes off a drawing in block characters.

The agent draws two module rows per text line with "█", "▀", "▄" and blanks, and shows the
lit cells in the foreground colour. The drawing is turned into an image as a dark console
shows it (lit cells white, the rest and the console around it black) and read with zbarimg;
when that finds nothing the polarity is swapped, as for a drawing meant for a light console.
"""

import os
import re
import subprocess
import tempfile

_ESCAPE = re.compile(r"\x1b\[[0-9;]*[A-Za-z]")
# Upper and lower half of each character: lit or not.
_CELLS = {"█": (1, 1), "▀": (1, 0), "▄": (0, 1), " ": (0, 0)}
_SCALE = 4   # pixels a module
_MARGIN = 4  # modules of console background around the drawing


class ScanError(Exception):
    pass


def drawing(text: str):
    """Module rows (lists of 0/1, 1 = lit) of the largest block drawing in the text: the
    longest run of consecutive lines of equal length made of block characters and blanks."""
    runs, run = [], []
    for raw in text.split("\n"):
        line = _ESCAPE.sub("", raw).rstrip("\r")
        if line.strip(" ") and all(ch in _CELLS for ch in line):
            if run and len(line) != len(run[0]):
                runs.append(run)
                run = []
            run.append(line)
        elif run:
            runs.append(run)
            run = []
    runs.append(run)
    rows = []
    for line in max(runs, key=len):
        rows.append([_CELLS[ch][0] for ch in line])
        rows.append([_CELLS[ch][1] for ch in line])
    return rows


def _pbm(rows, lit_is_light: bool) -> bytes:
    width = len(rows[0]) + 2 * _MARGIN
    height = len(rows) + 2 * _MARGIN
    lines = ["P1", "%d %d" % (width * _SCALE, height * _SCALE)]
    for y in range(height * _SCALE):
        r = y // _SCALE - _MARGIN
        cells = []
        for x in range(width):
            c = x - _MARGIN
            lit = 0 <= r < len(rows) and 0 <= c < len(rows[r]) and rows[r][c]
            light = lit if lit_is_light else not lit
            cells.append("0 " if light else "1 ")  # PBM: 1 is black
        lines.append("".join(cell * _SCALE for cell in cells))
    return ("\n".join(lines) + "\n").encode()


def _zbar(image: bytes):
    fd, path = tempfile.mkstemp(suffix=".pbm")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(image)
        try:
            out = subprocess.run(["zbarimg", "--nodbus", "--quiet", "--raw", "-Sdisable",
                                  "-Sqrcode.enable", path], capture_output=True, timeout=30)
        except FileNotFoundError:
            raise ScanError("zbarimg is not installed (Debian package zbar-tools)")
        # Exit status 4 means no symbol was found.
        if out.returncode not in (0, 4):
            raise ScanError("zbarimg: %s" % out.stderr.decode(errors="replace").strip())
        text = out.stdout.decode("utf-8", errors="strict")
        return [t for t in text.split("\n") if t]
    finally:
        os.unlink(path)


def scan(text: str):
    """The texts of the QR codes in a console drawing; [] when none can be read."""
    rows = drawing(text)
    if not rows:
        return []
    for lit_is_light in (True, False):
        found = _zbar(_pbm(rows, lit_is_light))
        if found:
            return found
    return []
