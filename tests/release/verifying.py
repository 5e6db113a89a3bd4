"""What the tests of scripts/verify-release share: signed releases of a
committed copy of the source whose signers list names the maker's
certificate, made once for every test class; the user's clone, at a later
commit; a clone that fetches pull requests, one of which lists an
attacker's certificate under the maker's name; and the ways to run the check
and to change a download as an attacker on its way could.

The test modules take the arguments of check_signing.py:

    check_verify.py SOURCE WINE_PREFIX STAGE3 LAUNCHER [TEST...]
"""

import functools
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

from check_signing import NAME, git, make_pki, signed, sign_sums, time_stamp_server  # noqa: F401
from releasing import (BUILD_ROOTS, building_afresh, commit, copy_source, fingerprint, list_signers, make_stages,
                       run_release)

SOURCE, STAGE3 = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[3])


@functools.cache
def made():
    """The releases and clones, made once: a namespace of their folders."""
    scratch = tempfile.TemporaryDirectory()
    root = pathlib.Path(scratch.name)
    made = type("Made", (), {"scratch": scratch, "root": root})
    made.source, made.maker, made.pki = root / "source", root / "maker", root / "pki"
    for folder in (made.source, made.maker, made.pki):
        folder.mkdir()
    copy_source(SOURCE, made.source)
    copy_source(SOURCE, made.maker)
    make_pki(made.pki)
    made.tsa = time_stamp_server(made.pki)
    list_signers(made.maker, made.pki / "good.pem")
    made.commit = commit(made.maker)
    # The repository that users clone, which the announcement names: here the
    # maker's folder itself.
    subprocess.run([*git(made.maker), "remote", "add", "origin", made.maker], check=True)
    signing = dict(SIGN_PKCS12=str(made.pki / "good.p12"), SIGN_PASSWORD_FILE=str(made.pki / "password"),
                   SIGN_TIMESTAMP_URL=made.tsa)
    # A user's download: the ZIP with SHA256SUMS and its signature beside it,
    # as a release with stages lays them out; the same unsigned; and a release
    # of the launcher alone.
    stages = make_stages(root / "stages", STAGE3)
    for args, env, folder in (([stages], signing, "download"), ([stages], {}, "unsigned-download"),
                              ([], signing, "signed")):
        released = run_release(made.maker, *args, **env)
        assert released.returncode == 0, released.stderr
        shutil.copytree(made.maker / "build/release", root / folder)
    made.download = root / "download" / f"{NAME}.zip"
    made.signed = root / "signed"
    unsigned = root / "unsigned.exe"
    subprocess.run(["osslsigncode", "remove-signature", "-in", made.signed / NAME / "main-setup.exe", "-out",
                    unsigned], check=True, capture_output=True)
    made.unsigned = unsigned
    (root / "untrusted-stamp").mkdir()
    made.untrusted_stamp = signed(made.pki, unsigned, root / "untrusted-stamp" / "main-setup.exe",
                                  time_stamp_server(made.pki, "untrusted-tsa"))
    # A pull request of an outsider's on the maker's repository, whose list
    # names the attacker's certificate under the maker's name.
    pull = root / "pull"
    subprocess.run(["git", "clone", "-q", made.maker, pull], check=True)
    with open(pull / "release/signers.txt", "a") as signers:
        signers.write(f"{fingerprint(made.pki / 'other.pem')} good\n")
    made.pull = commit(pull, "Sign with another certificate")
    subprocess.run([*git(made.maker), "fetch", "-q", pull, "HEAD:refs/pull/1/head"], check=True)
    # The user's clone, at a later commit than the release's; and one that
    # fetches pull requests too, as a reviewer's does.
    made.checkout, made.reviewer = root / "checkout", root / "reviewer"
    subprocess.run(["git", "clone", "-q", made.maker, made.checkout], check=True)
    made.later = commit(made.checkout, "Later")
    subprocess.run(["git", "clone", "-q", "--config", "remote.origin.fetch=+refs/pull/*/head:refs/remotes/origin/pr/*",
                    made.maker, made.reviewer], check=True)
    return made


class Verifying(unittest.TestCase):
    """A test of scripts/verify-release on the releases that made() makes."""

    @classmethod
    def setUpClass(cls):
        for name, value in vars(made()).items():
            if not name.startswith("__"):
                setattr(cls, name, value)

    def verify(self, file, *root, checkout=None, builds=True):
        """scripts/verify-release's status and lines, the time of a time stamp
        as TIME, the toolchain's lines apart; it must leave its temporary
        folder empty. With builds false, it must build nothing: its folder of
        build roots, one of links to the shared roots, stays as it was."""
        with tempfile.TemporaryDirectory() as tmp:
            roots = BUILD_ROOTS if builds else building_afresh(pathlib.Path(tmp) / "roots")
            before = None if builds else sorted(os.listdir(roots))
            run = subprocess.run([(checkout or self.checkout) / "scripts/verify-release", file, *root],
                                 capture_output=True, text=True, timeout=600,
                                 env=dict(os.environ, TMPDIR=tmp, BUILD_ROOTS=str(roots)))
            if not builds:
                self.assertEqual(sorted(os.listdir(roots)), before, "the check built")
                shutil.rmtree(roots)
            self.assertEqual(os.listdir(tmp), [])
        self.assertEqual(run.stderr, "")
        lines = re.sub(r"time-stamped [^;,]*([;,])", r"time-stamped TIME\1", run.stdout).splitlines()
        toolchain = [line.split() for line in lines if line.startswith("  ")]
        return run.returncode, [line for line in lines if not line.startswith("  ")], toolchain

    def listing(self, checkout=None):
        """How a verdict names the list of the clone, at its commit."""
        checkout = checkout or self.checkout
        head = subprocess.run([*git(checkout), "rev-parse", "HEAD"], check=True, capture_output=True,
                              text=True).stdout.strip()
        return f"release/signers.txt of this clone at commit {head}"

    def unnamed(self):
        """How the verdict opens on a file that names no commit, and that is
        not vouched for."""
        return (f"names no commit, so it is checked against commit {self.later}, the one checked out, but is not "
                "vouched for")

    def by(self, name="good", checkout=None):
        return f"signed by /CN=Quennix {name}, listed as {name} in {self.listing(checkout)}"

    def repacked(self, name, change, zip_file=None, folder=None, comment=None, **options):
        """A copy of the signed ZIP, or of zip_file, its entries (name: bytes)
        passed through change and its comment kept (or comment), in folder (by
        default the scratch folder)."""
        with zipfile.ZipFile(zip_file or self.signed / f"{NAME}.zip") as packed:
            files = {entry: packed.read(entry) for entry in packed.namelist()}
            kept = packed.comment
        change(files)
        folder = folder or self.root
        with zipfile.ZipFile(folder / name, "w", options.get("compression", zipfile.ZIP_DEFLATED)) as packed:
            for entry, data in files.items():
                packed.writestr(entry, data)
            packed.comment = kept if comment is None else comment
        return folder / name

    def beside(self, name, zip_bytes, sums=None, signature="copied", tsr=None):
        """A download of its own in folder name: the ZIP's bytes, SHA256SUMS
        beside it (a function of the genuine one's text; "none" for none), and
        its signature copied, left out ("none") or made anew of that SHA256SUMS
        with the key of another certificate (its name); with the time stamp
        tsr (bytes) as SHA256SUMS.p7s.tsr."""
        folder = self.root / name
        folder.mkdir()
        (folder / f"{NAME}.zip").write_bytes(zip_bytes)
        if sums != "none":
            text = (self.download.parent / "SHA256SUMS").read_bytes().decode()
            (folder / "SHA256SUMS").write_bytes((sums(text) if sums else text).encode())
        if signature == "copied":
            shutil.copy(self.download.parent / "SHA256SUMS.p7s", folder)
        elif signature != "none":
            sign_sums(self.pki, folder, signature)
        if tsr is not None:
            (folder / "SHA256SUMS.p7s.tsr").write_bytes(tsr)
        return folder / f"{NAME}.zip"

    def tampered(self, name, change=lambda files: None, **beside):
        """The download's entries passed through change, repacked, and laid out
        with beside's rules."""
        repacked = self.repacked(f"{name}.zip", change, self.download)
        return self.beside(name, repacked.read_bytes(), **beside)
