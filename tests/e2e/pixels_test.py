"""The reading of texts from pixels (pixels.py), on pictures of the launcher's
boxes cut from the demo's screenshots: drawn right under Wine 8 and Wine 10,
and under Wine 10 without the font link, where every Chinese character is an
empty square; and boxes drawn right but for part of their text in squares,
which read back about half of the Chinese and must be refused too. Those were
made from the Wine 10 pictures with ImageMagick, pasting the squares' rows over
the right ones, for example:

    convert question-wine10.png \( question-squares.png -crop 180x14+0+50 +repage \) \
        -geometry +0+50 -composite -strip question-wine10-part-squares.png
"""

import pathlib
import subprocess
import unittest

import pixels
from scenarios import COMPLETION_CAPTION, COMPLETION_TEXT, QUESTION_CAPTION, QUESTION_TEXT

FIXTURES = pathlib.Path(__file__).resolve().parent / "pixels"

CASES = [  # picture, caption and text, whether they read back
    ("question-wine8.png", QUESTION_CAPTION, QUESTION_TEXT, True),
    ("question-wine10.png", QUESTION_CAPTION, QUESTION_TEXT, True),
    ("question-squares.png", QUESTION_CAPTION, QUESTION_TEXT, False),
    # The text's second line in squares: 9 of the 19 Chinese characters left.
    ("question-wine10-part-squares.png", QUESTION_CAPTION, QUESTION_TEXT, False),
    # Its caption is all Latin, which Tahoma has: only its text tells.
    ("completion-wine10.png", COMPLETION_CAPTION, COMPLETION_TEXT, True),
    ("completion-squares.png", COMPLETION_CAPTION, COMPLETION_TEXT, False),
    # 完毕 in squares (-crop 22x14+38+38 pasted at +38+38): 2 of the 4 left.
    ("completion-wine10-part-squares.png", COMPLETION_CAPTION, COMPLETION_TEXT, False),
]


def whole(picture):
    width, height = subprocess.run(["identify", "-format", "%w %h", str(picture)], capture_output=True,
                                   text=True, check=True, timeout=60).stdout.split()
    return 0, 0, int(width), int(height)


class ReadBack(unittest.TestCase):
    def test_cases(self):
        for name, caption, text, right in CASES:
            picture = FIXTURES / name
            with self.subTest(picture=name):
                if right:
                    pixels.check(picture, whole(picture), caption, text)
                else:
                    with self.assertRaises(pixels.Misdrawn) as failure:
                        pixels.check(picture, whole(picture), caption, text)
                    said = str(failure.exception)
                    # Says what it read and what it expected.
                    self.assertIn("tesseract read '", said)
                    self.assertIn(repr(f"{caption} / {text}"), said)


if __name__ == "__main__":
    unittest.main()
