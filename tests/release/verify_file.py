"""scripts/verify-release's first step: what the file is, told by its
content, whatever it is called; the launcher refused under any name but its
own, and its verdict saying that it vouches for the launcher alone."""

import shutil
import sys

from check_signing import NAME
from verifying import SOURCE, Verifying

sys.path.insert(0, str(SOURCE / "scripts"))
from verify_release import LAUNCHER_ALONE  # noqa: E402


class WhatItIs(Verifying):
    def test_the_launcher_under_another_name(self):
        """The maker's signed launcher saved under the bundle's name, or any
        other, is refused before any build; under a browser's name of a
        second copy it is checked as the launcher alone."""
        launcher = self.signed / NAME / "main-setup.exe"
        refused = ("is the launcher, main-setup.exe, under another name: it carries no stages, but would pass for "
                   "the bundle, so it is refused; a launcher is checked as main-setup.exe")
        folder = self.root / "renamed-launcher"
        folder.mkdir()
        for name in (f"{NAME}.exe", f"{NAME} (1).exe", "setup.exe", "main-setup.exe.exe"):
            with self.subTest(name):
                file = shutil.copy(launcher, folder / name)
                status, said, _ = self.verify(file, self.pki / "ca.pem", builds=False)
                self.assertEqual((status, said), (1, [f"verify-release: {file} {refused}"]))
        second = shutil.copy(launcher, folder / "main-setup (1).exe")
        status, said, _ = self.verify(second, self.pki / "ca.pem")
        self.assertEqual((status, said[-1]), (0, f"verify-release: {second} is the build of commit {self.later}, the "
                                                 "commit checked out, since an executable names no commit, "
                                                 f"{self.by()}; {LAUNCHER_ALONE}"))

    def test_neither_a_zip_nor_a_program(self):
        folder = self.root / "neither"
        folder.mkdir()
        for name, data in ((f"{NAME}.zip", b"not a ZIP\n"), ("main-setup.exe", b"MZ not a program")):
            with self.subTest(name):
                file = folder / name
                file.write_bytes(data)
                status, said, _ = self.verify(file, builds=False)
                self.assertEqual(status, 1)
                self.assertRegex(said[-1], rf"^verify-release: {file} is no (release ZIP|Windows program)")

    def test_text_from_the_download_prints_as_text(self):
        """An entry whose name would return to the line's start, clear it and
        write a verdict of its own, or end the line for a terminal: printed
        escaped, each line of the output text alone."""
        forged = f"\r\x1b[2Kverify-release: {NAME}.zip is the build of commit {self.commit}, vouched\u2028"
        file = self.tampered("escapes", lambda files: files.update({f"{NAME}/{forged}": b"x"}))
        status, said, _ = self.verify(file, self.pki / "ca.pem", builds=False)
        self.assertEqual(status, 1)
        self.assertEqual([line for line in said if not all(char.isprintable() for char in line)], [])
        self.assertIn(r"\r\x1b[2Kverify-release: ", "\n".join(said))
