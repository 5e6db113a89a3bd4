"""A launcher planted in a kept build, in a roots folder (BUILD_ROOTS) where
others could have put it, as a shared cache: scripts/release must stop with
one line and leave the earlier release whole, and scripts/verify-release
must not vouch for a ZIP of the planted launcher.

    check_kept.py SOURCE
"""

import contextlib
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from releasing import EPOCH, NAME, building_afresh, commit, copy_source, run_release

SOURCE = pathlib.Path(sys.argv[1])


def release_files(source):
    folder = source / "build/release"
    return {str(path.relative_to(folder)): path.read_bytes() for path in folder.rglob("*") if path.is_file()}


class KeptBuild(unittest.TestCase):
    """A commit's release, whose build the roots folder keeps; then that kept
    build's launcher swapped for the attacker's, with one of the folders it
    is in, or the file, open to others."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.root = pathlib.Path(cls.scratch.name)
        cls.source, cls.checkout = cls.root / "source", cls.root / "checkout"
        cls.source.mkdir()
        copy_source(SOURCE, cls.source)
        cls.commit = commit(cls.source)
        subprocess.run(["git", "clone", "-q", cls.source, cls.checkout], check=True)
        cls.roots = building_afresh(cls.root / "roots")
        released = run_release(cls.checkout, BUILD_ROOTS=str(cls.roots))
        assert released.returncode == 0, released.stderr
        cls.earlier = release_files(cls.checkout)
        # The release and the check build the commit's tree as git archive
        # gives it: one kept build, which the check of the release takes.
        assert cls.verify(cls.checkout / f"build/release/{NAME}.zip").returncode == 0
        [cls.kept] = (cls.roots / "builds").iterdir()
        # The attacker's launcher: the genuine one, a byte of it changed.
        launcher = (cls.kept / NAME / "main-setup.exe").read_bytes()
        cls.planted = launcher.replace(b"This program cannot", b"This program CANNOT", 1)
        assert cls.planted != launcher
        (cls.kept / NAME / "main-setup.exe").write_bytes(cls.planted)
        # The attacker's ZIP: the release's, packed as the release packs it,
        # with the planted launcher.
        cls.zip = cls.root / "attack"
        shutil.copytree(cls.checkout / "build/release" / NAME, cls.zip / NAME)
        (cls.zip / NAME / "main-setup.exe").write_bytes(cls.planted)
        subprocess.run(["bash", "-c", 'source "$0/scripts/require.sh" && source "$0/scripts/build-root.sh" && make_root '
                        '&& cd "$1" && pack "$2" "$3" "$4"', cls.checkout, cls.zip, NAME, str(EPOCH), cls.commit],
                       check=True, env=dict(os.environ, BUILD_ROOTS=str(cls.roots)), cwd=cls.checkout)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    @classmethod
    def verify(cls, file):
        with tempfile.TemporaryDirectory() as tmp:
            return subprocess.run([cls.checkout / "scripts/verify-release", file], capture_output=True, text=True,
                                  timeout=600, env=dict(os.environ, TMPDIR=tmp, BUILD_ROOTS=str(cls.roots)),
                                  cwd=cls.checkout)

    def opened(self, kept):
        """Each way the launcher planted in kept is open to another: the
        folder or file, how, and the line that names it."""
        builds, launcher = self.roots / "builds", kept / NAME / "main-setup.exe"
        writable = lambda bits: lambda path: path.chmod(path.stat().st_mode | bits)
        cases = [(self.roots, writable(0o002), f"{self.roots} is not"),
                 (builds, writable(0o020), f"{builds} is not"),
                 (launcher, writable(0o002), f"{launcher}, in a kept build, is not")]
        if os.getuid() == 0:
            cases.append((kept, lambda path: os.chown(path, 4242, 4242), f"{kept} is not"))
        return cases

    @contextlib.contextmanager
    def weakened(self, path, weaken):
        """Path weakened, then put back."""
        was = path.stat()
        weaken(path)
        try:
            yield
        finally:
            os.chown(path, was.st_uid, was.st_gid)
            path.chmod(was.st_mode)

    def test_the_release_stops_and_keeps_the_earlier_one(self):
        for path, weaken, said in self.opened(self.kept):
            with self.subTest(path=str(path)), self.weakened(path, weaken):
                released = run_release(self.checkout, BUILD_ROOTS=str(self.roots))
                self.assertEqual(released.returncode, 1)
                self.assertRegex(released.stderr, f"^release: {re.escape(said)} [^\n]*\n$")
                self.assertEqual(release_files(self.checkout), self.earlier)

    def test_the_check_does_not_vouch_for_the_planted_launcher(self):
        for path, weaken, said in self.opened(self.kept):
            with self.subTest(path=str(path)), self.weakened(path, weaken):
                checked = self.verify(self.zip / f"{NAME}.zip")
                self.assertEqual(checked.returncode, 1, checked.stdout)
                self.assertIn(said, checked.stdout.splitlines()[-1])

if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], *sys.argv[2:]])
