"""The maker's next version: in a copy of the source, project()'s VERSION in
CMakeLists.txt changed and nothing else, an unsigned release with stages.
Every name of the release, the buildinfo and both programs' version
information follow it, and the release warns that CHANGELOG.md has no entry
for it.

    check_next_version.py SOURCE STAGE3
"""

import pathlib
import sys
import tempfile
import unittest
import zipfile

import pefile

from releasing import copy_source, make_stages, next_version, run_release, version_information

SOURCE, STAGE3 = (pathlib.Path(arg) for arg in sys.argv[1:3])


class NextVersion(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        root = pathlib.Path(cls.scratch.name)
        source = root / "source"
        source.mkdir()
        copy_source(SOURCE, source)
        cls.version = next_version(source)
        cls.name = f"quennix-setup-{cls.version}"
        cls.released = run_release(source, make_stages(root / "stages", STAGE3))
        cls.release = source / "build/release"

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_names_follow(self):
        self.assertEqual(self.released.returncode, 0, self.released.stderr)
        name = self.name
        self.assertEqual(sorted(path.name for path in self.release.iterdir()),
                         sorted([name, f"{name}.zip", f"{name}.exe", f"{name}.buildinfo", "SHA256SUMS"]))
        with zipfile.ZipFile(self.release / f"{name}.zip") as packed:
            self.assertEqual({entry.split("/")[0] for entry in packed.namelist()}, {name})
        listed = [line.split("  ", 1)[1] for line in (self.release / "SHA256SUMS").read_text().splitlines()]
        self.assertEqual([file for file in listed if not file.startswith(f"{name}/")],
                         [f"{name}.zip", f"{name}.exe", f"{name}.buildinfo"])

    def test_buildinfo_follows(self):
        buildinfo = (self.release / f"{self.name}.buildinfo").read_text()
        self.assertIn(f"\nVersion: {self.version}\n", buildinfo)
        self.assertIn(f" {self.name}.zip\n", buildinfo)

    def test_version_information_follows(self):
        for program, original in ((f"{self.name}/main-setup.exe", "main-setup.exe"),
                                  (f"{self.name}.exe", f"{self.name}.exe")):
            with self.subTest(program):
                fixed, strings = version_information(pefile.PE(self.release / program))
                self.assertEqual(fixed, [self.version, self.version])
                self.assertEqual((strings["FileVersion"], strings["ProductVersion"], strings["OriginalFilename"]),
                                 (self.version, self.version, original))

    def test_warns_of_no_changelog_entry(self):
        self.assertIn(f"release: CHANGELOG.md has no entry for {self.version}", self.released.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
