"""The one reader of release/signers.txt, for scripts/release and
scripts/verify-release alike:

    python3 scripts/signers.py FINGERPRINT <release/signers.txt

prints the name that the list gives the SHA-256 fingerprint and exits 0;
exits 1 when the list does not name it, and 2, with the line that is at
fault, when the list is refused.

A line ends at LF alone, a CR before it left out. It is a comment ("#"
first), blank (spaces alone), or a fingerprint, 64 hexadecimal digits in
either case with a colon before any of them, then spaces and a name. Any
other line refuses the whole list, and so does any control character but
those line ends, any format character (zero-width and bidirectional ones),
Unicode's line and paragraph separators and any code point that this
Python's Unicode leaves unassigned, anywhere, even in a comment: each could
make a line read one way to a reviewer and another to a reader, or end a
line for one reader and not for another; and a later Unicode may make an
unassigned one a format character, so that the list's verdict would depend
on the host.
"""

import re
import sys
import unicodedata

SIGNERS = "release/signers.txt"
LINE = re.compile(r"#.*| *|((?::?[0-9A-Fa-f]){64}) +([^ ].*)")
# Cc: control characters (C0, DEL and C1, NEL among them); Cf: format
# characters; Zl, Zp: the line and paragraph separators; Cn: unassigned
# code points, which a later Unicode may make format characters. Surrogates
# (Cs) never get this far: UTF-8 decoding refuses them.
HIDING = {"Cc", "Cf", "Zl", "Zp", "Cn"}


class Refused(Exception):
    """The list is refused: the exception's text says at which line, and why."""


def read(data):
    """The fingerprints that the list's bytes name, small letters without
    colons, each with its name."""
    signers = {}
    for number, raw in enumerate(data.split(b"\n"), 1):
        try:
            line = raw.removesuffix(b"\r").decode("utf-8")
        except UnicodeDecodeError:
            raise Refused(f"line {number} of {SIGNERS} is not UTF-8") from None
        hiding = next((char for char in line if unicodedata.category(char) in HIDING), None)
        if hiding is not None:
            raise Refused(f"line {number} of {SIGNERS} holds the character U+{ord(hiding):04X}, which could end "
                          "a line or hide text")
        found = LINE.fullmatch(line)
        if not found:
            raise Refused(f"line {number} of {SIGNERS} is no comment, blank line, or fingerprint and name")
        if found.group(1):
            signers[found.group(1).replace(":", "").lower()] = found.group(2)
    return signers


def main(fingerprint):
    try:
        name = read(sys.stdin.buffer.read()).get(fingerprint.lower())
    except Refused as refused:
        print(refused, file=sys.stderr)
        return 2
    if name is None:
        return 1
    print(name)
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
