"""The root of trust: release/signers.txt of the clone that runs the check,
never a list that the download or its commit brings; and its one grammar,
which scripts/release, scripts/verify-release and docs/verifying.md's shell
check read alike."""

import subprocess
import sys

from check_signing import NAME, signed
from releasing import commit, fingerprint, run_release, sh_blocks
from verifying import SOURCE, Verifying

sys.path.insert(0, str(SOURCE / "scripts"))
import signers  # noqa: E402

# Lines that refuse the whole list, each after a genuine first line: each
# reads as a comment to a reviewer, or ends a line for one reader and not for
# another, or hides text.
HOSTILE = [
    ("a vertical tab in a comment", "# the maker\x0b{fingerprint} good"),
    ("a form feed", "# the maker\x0c{fingerprint} good"),
    ("a CR alone", "# the maker\r{fingerprint} good"),
    ("two CRs before the LF", "{fingerprint} good\r\r"),
    ("a NUL", "# the maker\x00{fingerprint} good"),
    ("a tab between fingerprint and name", "{fingerprint}\tgood"),
    ("NEL, U+0085", "# the maker\x85{fingerprint} good"),
    ("the line separator, U+2028", "# the maker\u2028{fingerprint} good"),
    ("the paragraph separator, U+2029", "# the maker\u2029{fingerprint} good"),
    ("a right-to-left override", "# the maker \u202e{fingerprint} good"),
    ("a zero-width space", "{fingerprint}\u200b good"),
    ("DEL", "# the maker\x7f"),
    # Unassigned in every Unicode so far; U+13439, unassigned in Python 3.11's
    # Unicode, is a format character in Python 3.13's.
    ("an unassigned code point, U+0378", "# the maker\u0378{fingerprint} good"),
    ("U+13439", "# the maker\U00013439{fingerprint} good"),
    ("a fingerprint a digit short", "{short} good"),
    ("a fingerprint with no name", "{fingerprint}"),
    ("a space before the fingerprint", " {fingerprint} good"),
]


class TheList(Verifying):
    def docs_check(self, folder):
        """docs/verifying.md's check of the list, run in folder: what it printed
        and its status, 0 when it found a line at fault."""
        script = sh_blocks(SOURCE / "docs/verifying.md", "## The list of signers")
        run = subprocess.run(["bash", "-c", script], cwd=folder, capture_output=True, timeout=60)
        return run.returncode, run.stdout

    def test_hostile_lists_are_refused_by_every_reader(self):
        """Each hostile line, third in a list that names the maker first: the
        reader of both scripts, scripts/release signing with the maker's
        certificate, verify-release on the genuine download, and the documented
        shell check all refuse the whole list at line 3."""
        good = fingerprint(self.pki / "good.pem")
        other = fingerprint(self.pki / "other.pem")
        listed = self.checkout / "release/signers.txt"
        original = listed.read_bytes()
        signing = dict(SIGN_PKCS12=str(self.pki / "good.p12"), SIGN_PASSWORD_FILE=str(self.pki / "password"))
        try:
            for case, line in HOSTILE:
                with self.subTest(case):
                    text = f"{good} good\n# the makers\n" + line.format(fingerprint=other, short=other[:-1]) + "\n"
                    data = text.encode("utf-8")
                    with self.assertRaisesRegex(signers.Refused, r"^line 3 of release/signers\.txt "):
                        signers.read(data)
                    listed.write_bytes(data)
                    status, out = self.docs_check(self.checkout)
                    self.assertEqual(status, 0, "the documented check passed it")
                    self.assertTrue(out.startswith(b"3:"))
                    status, said, _ = self.verify(self.download, self.pki / "ca.pem", builds=False)
                    self.assertEqual(status, 1)
                    self.assertRegex(said[-1], r"^verify-release: this clone's line 3 of release/signers\.txt ")
                    (self.source / "release/signers.txt").write_bytes(data)
                    commit(self.source, case)  # a signed release reads the commit's list
                    run = run_release(self.source, **signing)
                    self.assertEqual(run.returncode, 1)
                    self.assertRegex(run.stderr.splitlines()[-1], r"^release: line 3 of release/signers\.txt ")
        finally:
            listed.write_bytes(original)
            (self.source / "release/signers.txt").write_bytes(original)
        # The genuine list, with CR LF line ends: read, and passed.
        crlf = original.replace(b"\n", b"\r\n")
        self.assertEqual(signers.read(crlf), {good: "good"})
        listed.write_bytes(crlf)
        try:
            self.assertEqual(self.docs_check(self.checkout), (1, b""))
        finally:
            listed.write_bytes(original)

    def test_a_pull_requests_list_vouches_for_nothing(self):
        """A clone that fetches pull requests under refs/remotes/origin/pr/*
        holds an outsider's commit whose list names the attacker's certificate
        under the maker's name: a ZIP and a bundle signed by that certificate,
        naming that commit, are refused before any build; the genuine ones
        pass from that clone."""
        subprocess.run(["git", "-C", self.reviewer, "fetch", "-q", "origin"], check=True)
        refs = subprocess.run(["git", "-C", self.reviewer, "for-each-ref", "--contains", self.pull,
                               "refs/remotes/origin"], check=True, capture_output=True, text=True).stdout
        self.assertIn("refs/remotes/origin/pr/1", refs)
        folder = self.root / "pull-request"
        folder.mkdir()
        shipped = self.root / "download" / f"{NAME}.exe"
        stripped = folder / "stripped.exe"
        subprocess.run(["osslsigncode", "remove-signature", "-in", shipped, "-out", stripped], check=True,
                       capture_output=True)
        stripped.write_bytes(stripped.read_bytes().replace(self.commit.encode("utf-16-le"),
                                                           self.pull.encode("utf-16-le")))
        bundle = signed(self.pki, stripped, folder / f"{NAME}.exe", self.tsa, "other.p12")
        launcher = signed(self.pki, self.unsigned, folder / "main-setup.exe", self.tsa, "other.p12")
        zip_file = self.repacked(f"{NAME}.zip", lambda files: files.update(
            {f"{NAME}/main-setup.exe": launcher.read_bytes()}), folder=folder, comment=self.pull.encode())
        whom = f"whom {self.listing(self.reviewer)} does not list"
        for file, verdict in ((zip_file, f"main-setup.exe is signed by /CN=Quennix other, {whom}"),
                              (bundle, f"the bundle is signed by /CN=Quennix other, {whom}")):
            with self.subTest(file.name):
                status, said, _ = self.verify(file, self.pki / "ca.pem", checkout=self.reviewer, builds=False)
                self.assertEqual((status, said[-1]), (1, f"verify-release: {file} names commit {self.pull}, but is "
                                                         f"not vouched for: {verdict}"))
        for file in (self.download, shipped):
            with self.subTest(f"genuine {file.name}"):
                status, said, _ = self.verify(file, self.pki / "ca.pem", checkout=self.reviewer)
                self.assertEqual(status, 0, said)
                self.assertIn(self.by(checkout=self.reviewer), said[-1])

    def test_a_line_taken_out_revokes(self):
        """The maker's line taken out of the clone's list, hidden from git
        status with skip-worktree: the genuine download is refused, and the
        verdict names the list as changed."""
        listed = self.checkout / "release/signers.txt"
        original = listed.read_bytes()
        subprocess.run(["git", "-C", self.checkout, "update-index", "--skip-worktree", "release/signers.txt"],
                       check=True)
        listed.write_bytes(b"".join(line for line in original.splitlines(keepends=True) if line.startswith(b"#")))
        try:
            status, said, _ = self.verify(self.download, self.pki / "ca.pem", builds=False)
        finally:
            listed.write_bytes(original)
            subprocess.run(["git", "-C", self.checkout, "update-index", "--no-skip-worktree", "release/signers.txt"],
                           check=True)
        self.assertEqual((status, said[-1]), (1, f"verify-release: {self.download} names commit {self.commit}, but "
                                                 "is not vouched for: main-setup.exe is signed by /CN=Quennix good and "
                                                 "SHA256SUMS is signed by /CN=Quennix good, whom release/signers.txt "
                                                 "of this clone (with changes not committed to commit "
                                                 f"{self.listing().rsplit(' ', 1)[1]}) does not list"))
