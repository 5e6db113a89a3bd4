"""The texts on the screen as a user sees them, read back from a picture's
pixels with tesseract and its Simplified Chinese data, not through Win32 or
the window's name: a face without Chinese draws each character as an empty
square, which Win32 never shows.

Measured on the launcher's boxes under Wine 8 and Wine 10: the box's title
bar and the rest of the box each cut out alone, grey, scaled to 300 % and
read as one block of text (--psm 6), read its caption and its text; the
whole picture, with the console window around the box, reads nothing of
the box.
"""

import os
import subprocess
import unicodedata

SCALE = "300%"
# The share of the expected Chinese characters that must be read back.
# Measured on the boxes drawn right: at least 84 % (tesseract 5.3, Wine 8;
# 5.5, Wine 10); drawn in empty squares: none; with half the text in
# squares: about half, which is refused. The Latin letters are counted
# and said, not required: Tahoma has them, and Wine 10's captions in it,
# white on grey, read back with tesseract 5.5 not at all or in part.
ENOUGH = 0.6


class Misdrawn(AssertionError):
    """The picture does not show the text expected."""


def _tesseract(picture, crop):
    """What tesseract reads in the crop (width, height, x, y) of the picture,
    grey and scaled up."""
    width, height, x, y = crop
    image = subprocess.run(["convert", str(picture), "-crop", f"{width}x{height}+{x}+{y}", "+repage",
                            "-colorspace", "Gray", "-resize", SCALE, "png:-"],
                           capture_output=True, check=True, timeout=60).stdout
    # Tesseract's OpenMP starts a thread per core in every instance; with the
    # scenarios reading side by side those threads fight over the cores.
    run = subprocess.run(["tesseract", "stdin", "stdout", "-l", "chi_sim", "--psm", "6"],
                         input=image, capture_output=True, timeout=120,
                         env=dict(os.environ, OMP_THREAD_LIMIT="1"))
    if run.returncode:
        raise Misdrawn(f"tesseract ended with status {run.returncode}: "
                       f"{run.stderr.decode(errors='replace').strip()}")
    return run.stdout.decode("utf-8", "replace").strip()


def _caption_rows(picture, area):
    """The rows (first, end) of the area that a title bar fills: the longest
    run of rows in its upper half whose average is below three quarters of
    the median row's, the box's face with its sparse dark text; None when
    there is no such run of 3 rows."""
    x, y, width, height = area
    grey = subprocess.run(["convert", str(picture), "-crop", f"{width}x{height}+{x}+{y}", "+repage",
                           "-colorspace", "Gray", "-depth", "8", "gray:-"],
                          capture_output=True, check=True, timeout=60).stdout
    means = [sum(grey[row * width:(row + 1) * width]) / width for row in range(height)]
    middle = 0.75 * sorted(means)[height // 2]
    best, first = None, None
    for row, mean in enumerate(means[:height // 2] + [255]):
        if mean < middle and first is None:
            first = row
        elif mean >= middle and first is not None:
            if row - first >= 3 and (best is None or row - first > best[1] - best[0]):
                best = (first, row)
            first = None
    return best


def readings(picture, area):
    """What tesseract reads in the area (x, y, width, height) of the picture:
    the whole area, then, when it has a title bar, the bar and the rest
    each on its own. Read with the rest, the bar's light text on dark and the
    box's dark text on light come out of one threshold in opposite shades,
    and the bar's is often lost (Wine 10's, in Tahoma, always); read alone,
    a text now and then loses a character or two that the whole area gives."""
    x, y, width, height = area
    seen = [_tesseract(picture, (width, height, x, y))]
    caption = _caption_rows(picture, area)
    if caption:
        first, end = caption
        seen.append("\n".join((_tesseract(picture, (width, end - first, x, y + first)),
                               _tesseract(picture, (width, height - end, x, y + end)))))
    return seen


def _characters(text):
    """The text's characters, full-width forms as their ASCII ones, no blanks."""
    return [c for c in unicodedata.normalize("NFKC", text) if not c.isspace()]


def _chinese(c):
    return "\u4e00" <= c <= "\u9fff"


def _matched(expected, seen):
    """The expected characters read back in their order (a longest common
    subsequence), so that a character read wrong or not at all counts once."""
    table = [[0] * (len(seen) + 1) for _ in range(len(expected) + 1)]
    for i, e in enumerate(expected, 1):
        for j, s in enumerate(seen, 1):
            table[i][j] = table[i - 1][j - 1] + 1 if e == s else max(table[i - 1][j], table[i][j - 1])
    matched, i, j = [], len(expected), len(seen)
    while i and j:
        if expected[i - 1] == seen[j - 1]:
            matched.append(expected[i - 1])
            i, j = i - 1, j - 1
        elif table[i - 1][j] >= table[i][j - 1]:
            i -= 1
        else:
            j -= 1
    return matched


def check(picture, area, *texts):
    """Reads the area of the picture and requires most of the Chinese
    characters of the texts (a box's caption, then its text, top to bottom)
    to be read back, in their order; returns what it read and how many of the
    characters, as "read N/M, Chinese n/m"."""
    expected = _characters("".join(texts))
    chinese = [c for c in expected if _chinese(c)]

    def counted(seen):
        matched = _matched(expected, _characters(seen))
        return len([c for c in matched if _chinese(c)]), len(matched), seen

    chinese_matched, matched, seen = max(counted(seen) for seen in readings(picture, area))
    counts = f"read {matched}/{len(expected)}, Chinese {chinese_matched}/{len(chinese)}"
    if chinese_matched < ENOUGH * len(chinese):
        raise Misdrawn(f"{picture}: in {area} tesseract read {seen!r} where {' / '.join(texts)!r} "
                       f"is expected ({counts}; at least {ENOUGH:.0%} of the Chinese needed)")
    return seen, counts
