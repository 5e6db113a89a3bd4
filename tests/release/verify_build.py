"""scripts/verify-release's last step, the rebuild: the launcher, its
signature removed, byte for byte the commit's build; a ZIP's entries those of
the build; the bundle the one that the commit builds around the files it
carries; and the commit that the download names, found in the clone."""

import hashlib
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile

from check_bundle import CARRIED, carried
from check_signing import NAME, PINS, flipped, readme_toolchain, signed
from releasing import BUILD_ROOTS, VERSION, commit, copy_source, fingerprint, run_release, sh_blocks
from verifying import SOURCE, Verifying

sys.path.insert(0, str(SOURCE / "scripts"))
from verify_release import LAUNCHER_ALONE  # noqa: E402


class Rebuild(Verifying):
    def test_verify(self):
        exe, zip_file, ca = self.signed / NAME / "main-setup.exe", self.signed / f"{NAME}.zip", self.pki / "ca.pem"
        tampered = self.root / "tampered" / "main-setup.exe"
        tampered.parent.mkdir()
        tampered.write_bytes(flipped(exe.read_bytes()))
        readme, program = f"{NAME}/README.txt", f"{NAME}/main-setup.exe"
        other_readme = self.repacked("readme.zip", lambda files: files.update({readme: flipped(files[readme])}))
        extra = self.repacked("extra.zip", lambda files: files.update({f"{NAME}/extra.txt": b"extra"}))
        other_exe = self.repacked("exe.zip", lambda files: files.update({program: flipped(files[program])}))
        changed = self.root / "changed"
        changed.mkdir()
        copy_source(SOURCE, changed)
        text = changed / "src/main-setup.cpp"
        text.write_bytes(text.read_bytes().replace("安装python".encode(), "安装Python".encode()))
        self.assertEqual(run_release(changed).returncode, 0)
        changed_exe = changed / "build/release" / NAME / "main-setup.exe"

        good = "verify-release: main-setup.exe is signed by /CN=Quennix good, time-stamped TIME; "
        verifies = f"{good}the signature verifies against {ca} and the system's certificates"
        stage3 = f"{NAME}/3.exe"

        def listed(zip_file):
            with zipfile.ZipFile(zip_file) as packed:
                stamped = zip_file.with_name("SHA256SUMS.p7s.tsr").exists()
                return [f"verify-release: {zip_file.name} has SHA-256 "
                        f"{hashlib.sha256(zip_file.read_bytes()).hexdigest()}, as SHA256SUMS lists {NAME}.zip",
                        *(f"verify-release: {entry[len(NAME) + 1:]} is as SHA256SUMS lists it: SHA-256 "
                          f"{hashlib.sha256(packed.read(entry)).hexdigest()}"
                          for entry in packed.namelist() if not entry.endswith("/")),
                        "verify-release: SHA256SUMS is signed by /CN=Quennix good, "
                        f"{'time-stamped TIME' if stamped else 'not time-stamped'}; the signature verifies "
                        f"against {ca} and the system's certificates{', as of that time' if stamped else ''}"]

        no_stage2 = self.repacked("no-stage2.zip", lambda files: files.pop(f"{NAME}/2.bat"), self.download)
        other_stage3 = self.repacked("stage3.zip", lambda files: files.update({stage3: flipped(files[stage3])}),
                                     self.download)
        changed_since = ("verify-release: main-setup.exe is signed; the signature does not verify against "
                         f"{ca} and the system's certificates: the file has changed since it was signed")
        toolchain = f"verify-release: built in Debian bookworm with the toolchain that {PINS} pins:"
        checked_out = (f"is the build of commit {self.later}, the commit checked out, since an executable names "
                       "no commit")
        unvouched = f"{self.unnamed()}: the signature of main-setup.exe does not verify"
        named_unvouched = f"names commit {self.commit}, but is not vouched for"
        build = f"is the build of commit {self.commit}"
        named = f"{build}, which its ZIP comment names"
        by_good = self.by()
        every_byte = f"{named}, and every byte of it is as SHA256SUMS lists it, {by_good}"
        not_build = f"is not the build of commit {self.commit}"
        cases = [
            ("signed executable", exe, [ca], 0,
             [verifies, f"verify-release: {exe} {checked_out}, {by_good}; {LAUNCHER_ALONE}"]),
            ("signed ZIP of the launcher alone", zip_file, [ca], 0,
             [verifies, *listed(zip_file), f"verify-release: {zip_file} {every_byte}; {LAUNCHER_ALONE}"]),
            ("root not named", exe, [], 1,
             [f"{good}the signature does not verify against the system's certificates: "
              "Error: unable to get local issuer certificate",
              f"verify-release: {exe} {unvouched}"]),
            ("executable changed after signing", tampered, [ca], 1,
             [changed_since, f"verify-release: {tampered} {unvouched}"]),
            ("executable in the ZIP changed after signing", other_exe, [ca], 1,
             [changed_since, f"verify-release: {other_exe} {named_unvouched}: the signature of main-setup.exe does "
              "not verify"]),
            ("README.txt changed", other_readme, [ca], 1,
             [verifies, f"verify-release: {other_readme} {not_build}: it differs in {readme}"]),
            ("an entry more", extra, [ca], 1,
             [verifies, f"verify-release: {extra} {not_build}: it differs in the list of entries"]),
            ("unsigned build of a changed source", changed_exe, [], 1,
             ["verify-release: main-setup.exe is unsigned", toolchain,
              f"verify-release: {changed_exe} is not the build of commit {self.later}: it differs in "
              "main-setup.exe"]),
            ("time stamp that does not verify", self.untrusted_stamp, [ca], 1,
             [f"{verifies}, but its time stamp does not, so the signature stops being valid when its certificate "
              f"expires", f"verify-release: {self.untrusted_stamp} {unvouched}"]),
            ("user's download", self.download, [ca], 0,
             [verifies, verifies.replace("main-setup.exe", "3.exe"), *listed(self.download),
              f"verify-release: {self.download} {every_byte}"]),
            ("user's download without 2.bat", no_stage2, [ca], 1,
             [verifies, verifies.replace("main-setup.exe", "3.exe"),
              f"verify-release: {no_stage2} {named_unvouched}: there is no SHA256SUMS beside it"]),
            ("user's download, 3.exe changed after signing", other_stage3, [ca], 1,
             [verifies, changed_since.replace("main-setup.exe", "3.exe"),
              f"verify-release: {other_stage3} {named_unvouched}: the signature of 3.exe does not verify"]),
        ]
        for case, file, root, status, said in cases:
            with self.subTest(case):
                got_status, got_said, rows = self.verify(file, *root)
                self.assertEqual((got_status, got_said), (status, said))
                self.assertEqual([tuple(row) for row in rows], readme_toolchain() if toolchain in said else [])
        # A replace ref in the clone that makes the commit checked out read as
        # the changed source's commit: the check builds the commit as it is.
        checkout_git = ["git", "-C", self.checkout]
        commit(changed)
        subprocess.run([*checkout_git, "fetch", "-q", changed, "HEAD"], check=True)
        subprocess.run([*checkout_git, "replace", self.later, "FETCH_HEAD"], check=True)
        try:
            status, said, _ = self.verify(changed_exe)
        finally:
            subprocess.run([*checkout_git, "replace", "-d", self.later], check=True, capture_output=True)
        self.assertEqual((status, said[-1]), (1, f"verify-release: {changed_exe} is not the build of commit "
                                                 f"{self.later}: it differs in main-setup.exe"))

    def test_a_users_check_as_docs_verifying_md_shows(self):
        """docs/verifying.md's checks on Linux, the quick one's sh blocks then
        the full one's, in order as they stand, in a home whose ~/Downloads holds the download, the ZIP saved
        under the name a browser gives a second copy, and whose ~/quennix is
        the user's clone. The one line changed sets ca to the throwaway CA's
        root, which no system trusts, in ~/issuer-root.pem."""
        page = SOURCE / "docs/verifying.md"
        script = sh_blocks(page, "## Linux: a quick check") + sh_blocks(page, "## Linux: the full check")
        system = "ca=/etc/ssl/certs/ca-certificates.crt\n"
        self.assertIn(system, script)
        with tempfile.TemporaryDirectory() as home:
            home = pathlib.Path(home)
            shutil.copytree(self.root / "download", home / "Downloads")
            (home / "Downloads" / f"{NAME}.zip").rename(home / "Downloads" / f"{NAME} (1).zip")
            (home / "quennix").symlink_to(self.checkout)
            shutil.copy(self.pki / "ca.pem", home / "issuer-root.pem")
            run = subprocess.run(["bash", "-c", "set -euo pipefail\n" + script.replace(system, 'ca="$HOME/issuer-root.pem"\n')],
                                 env=dict(os.environ, HOME=str(home), BUILD_ROOTS=str(BUILD_ROOTS)),
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=600)
        print(run.stdout)
        self.assertEqual(run.returncode, 0, run.stdout)
        lines = run.stdout.splitlines()
        self.assertIn(f"{fingerprint(self.pki / 'good.pem')} good", lines)
        self.assertRegex(lines[-1], rf"^verify-release: .*/Downloads/{re.escape(NAME)} \(1\)\.zip is the build of commit "
                                    rf"{self.commit}, .* listed as good in {re.escape(self.listing())}$")

    def test_the_announcements_linux_commands(self):
        """The announcement beside the signed, time-stamped download names the
        version, its commit and tag, the signer and its fingerprint, each
        file's SHA-256 and the version's CHANGELOG.md entry; its sh block, run
        as written in a copy of the download's folder, the one line changed
        setting ca to the throwaway CA's root, clones the repository and
        vouches for the ZIP."""
        download = self.download.parent
        announcement = (download / "ANNOUNCEMENT.md").read_text()
        changelog = (self.maker / "CHANGELOG.md").read_text()
        entry = re.search(rf"^## {re.escape(VERSION)} .*?\n(.*?)(?=^## |\Z)", changelog, re.S | re.M)[1]
        printed = subprocess.run(["openssl", "x509", "-in", self.pki / "good.pem", "-noout", "-fingerprint",
                                  "-sha256"], check=True, capture_output=True, text=True).stdout.strip()
        for said in (f"# Quennix {VERSION}\n", f"commit {self.commit} of {self.maker}, tagged `v{VERSION}`",
                     "Signed by CN = Quennix good,", f"\n{printed.split('=', 1)[1]},\n", entry.strip(),
                     *(f"{hashlib.sha256(file.read_bytes()).hexdigest()}  {file.name}\n"
                       for file in download.iterdir() if file.is_file() and file.name != "ANNOUNCEMENT.md")):
            self.assertIn(said, announcement)
        [script] = re.findall(r"^```sh\n(.*?)^```$", announcement, re.S | re.M)
        system = "ca=/etc/ssl/certs/ca-certificates.crt\n"
        self.assertIn(system, script)
        with tempfile.TemporaryDirectory() as folder:
            shutil.copytree(download, folder, dirs_exist_ok=True)
            shutil.copy(self.pki / "ca.pem", pathlib.Path(folder) / "issuer-root.pem")
            run = subprocess.run(["bash", "-c", "set -euo pipefail\n" + script.replace(system, "ca=issuer-root.pem\n")],
                                 cwd=folder, env=dict(os.environ, BUILD_ROOTS=str(BUILD_ROOTS)),
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=600)
        self.assertEqual(run.returncode, 0, run.stdout)
        self.assertRegex(run.stdout.splitlines()[-1], rf"^verify-release: {re.escape(NAME)}\.zip is the build of commit "
                                                      rf"{self.commit}, .* listed as good in ")

    def test_vouches_for_a_bundle_only_when_a_listed_signer_signed_the_commits_build(self):
        """The bundle beside the user's ZIP, as it left the release and as an
        attacker on its way could change it: only one that a signer listed at
        the commit that it names signed, and that is, its signature removed,
        the bundle that commit builds around the files it carries, passes,
        whatever it is called now."""
        shipped = self.download.with_name(f"{NAME}.exe")
        genuine, stripped = shipped.read_bytes(), self.root / "bundle-stripped.exe"
        subprocess.run(["osslsigncode", "remove-signature", "-in", shipped, "-out", stripped], check=True,
                       capture_output=True)
        files = dict(zip(CARRIED, carried(genuine).values()))

        def changed(data, name):
            """data with one byte of the file name that it carries changed."""
            at = data.index(files[name]) + len(files[name]) // 2
            return data[:at] + bytes([data[at] ^ 1]) + data[at + 1:]

        def laid_out(name, data, signer=None):
            """data as a user's download, in a folder of its own, saved under
            another name; signed anew first with the certificate signer, and
            time-stamped."""
            (self.root / name).mkdir()
            saved = self.root / name / f"{NAME} (1).exe"
            if signer:
                (self.root / name / "unsigned.exe").write_bytes(data)
                return signed(self.pki, self.root / name / "unsigned.exe", saved, self.tsa, f"{signer}.p12")
            saved.write_bytes(data)
            return saved

        # The bundle that the commit builds around a launcher with one byte
        # changed, signed by the maker, and the stages.
        out = self.root / "other-launcher"
        (out / "release" / NAME).mkdir(parents=True)
        for name, data in files.items():
            (out / "release" / NAME / name).write_bytes(data)
        launcher = out / "release" / NAME / "main-setup.exe"
        subprocess.run(["osslsigncode", "remove-signature", "-in", launcher, "-out", out / "unsigned.exe"], check=True,
                       capture_output=True)
        (out / "unsigned.exe").write_bytes(flipped((out / "unsigned.exe").read_bytes()))
        signed(self.pki, out / "unsigned.exe", launcher, self.tsa)
        subprocess.run(["bash", "-c", 'fail() { echo "$*" >&2; exit 1; }; source scripts/require.sh && '
                        'source scripts/build-root.sh && make_root && build_bundle "$PWD" "$@"', "bash", out, NAME,
                        self.commit], cwd=self.maker, env=dict(os.environ, BUILD_ROOTS=str(BUILD_ROOTS)), check=True)
        other_launcher = (out / "release" / f"{NAME}.exe").read_bytes()
        absent = "0123456789abcdef0123456789abcdef01234567"
        stages = ", ".join(f"{stage} SHA-256 {hashlib.sha256(files[stage]).hexdigest()}" for stage in CARRIED[1:])
        names = f"names commit {self.commit}, but is not vouched for"
        not_build = f"is not the build of commit {self.commit}"
        cases = [
            ("as released, saved under another name", laid_out("bundle", genuine), 0,
             f"is the build of commit {self.commit}, which its version information names (Comments), {self.by()}, "
             f"whose signature vouches for the stages it carries: {stages}"),
            ("a byte of 2.bat changed, signed anew by a certificate not listed",
             laid_out("bundle-other", changed(stripped.read_bytes(), "2.bat"), "other"), 1,
             f"{names}: the bundle is signed by /CN=Quennix other, whom {self.listing()} does not list"),
            ("a byte of 2.bat changed, not signed anew", laid_out("bundle-changed", changed(genuine, "2.bat")), 1,
             f"{names}: the signature of the bundle does not verify"),
            ("unsigned, as an unsigned release lays it out", self.root / "unsigned-download" / f"{NAME}.exe", 1,
             f"{names}: the bundle is unsigned"),
            # Signed by the maker's own key, as a build machine that is not
            # the commit's could sign it.
            ("a byte of 2.bat changed, signed anew by the maker",
             laid_out("bundle-maker", changed(stripped.read_bytes(), "2.bat"), "good"), 1,
             f"{not_build}: its signature removed, it is not byte for byte the bundle that the commit builds "
             "around the files it carries"),
            ("the commit's bundle around a launcher not the commit's, signed by the maker",
             laid_out("bundle-launcher", other_launcher, "good"), 1, f"{not_build}: it differs in main-setup.exe"),
            ("a commit this clone lacks",
             laid_out("bundle-absent", genuine.replace(self.commit.encode("utf-16-le"), absent.encode("utf-16-le"))),
             1, f"names commit {absent}, which this clone lacks: fetch it (git fetch origin {absent}, or the "
             "project's branches) and run verify-release again"),
        ]
        ca = self.pki / "ca.pem"
        verifies = f"signed by /CN=Quennix good, time-stamped TIME; the signature verifies against {ca} and the " \
                   "system's certificates"
        for case, file, status, verdict in cases:
            with self.subTest(case):
                got_status, said, _ = self.verify(file, ca, builds=not verdict.startswith("names"))
                self.assertEqual((got_status, said[-1]), (status, f"verify-release: {file} {verdict}"), said)
                if status == 0:
                    self.assertEqual(said[:-1], [f"verify-release: {signed_file} is {verifies}"
                                                 for signed_file in (file.name, "main-setup.exe", "3.exe")])

    def test_a_download_that_names_no_commit_here(self):
        """The commit comes from the ZIP's comment: one this clone lacks is to
        be fetched; a tree with changes not committed, or no commit named, is
        refused; and a ZIP that cannot be read whole has a verdict all the
        same: each before any build."""
        genuine = self.download.read_bytes()
        absent = "0123456789abcdef0123456789abcdef01234567"
        fetch = f"fetch it (git fetch origin {absent}, or the project's branches) and run verify-release again"
        # The first entry's flag of encryption set in the central directory.
        encrypted = bytearray(genuine)
        encrypted[encrypted.index(b"PK\x01\x02") + 8] |= 1
        cases = [
            ("a commit this clone lacks", self.repacked("absent.zip", lambda files: None, self.download,
                                                        comment=absent.encode()),
             f"names commit {absent}, which this clone lacks: {fetch}"),
            ("changes not committed", self.repacked("changes.zip", lambda files: None, self.download,
                                                    comment=f"{self.commit} (with changes not committed)".encode()),
             f"is the build of a tree with changes not committed to commit {self.commit}, which no source can "
             "check"),
            ("no commit", self.repacked("no-commit.zip", lambda files: None, self.download, comment=b""),
             "names no commit in its ZIP comment, so no source can check it"),
            ("cut short", self.beside("cut", genuine[:len(genuine) // 2], sums="none", signature="none"),
             "is no release ZIP, bundle or main-setup.exe"),
            ("an encrypted entry", self.beside("encrypted", bytes(encrypted), sums="none", signature="none"),
             f"is not a release: its entry '{NAME}/' is encrypted"),
        ]
        for case, file, verdict in cases:
            with self.subTest(case):
                status, said, _ = self.verify(file, self.pki / "ca.pem", builds=False)
                self.assertEqual((status, said[-1]), (1, f"verify-release: {file} {verdict}"), said)

    def test_judges_the_commit_not_the_working_tree(self):
        """A bare executable is checked against the commit checked out: a
        change to the launcher's source that is not committed is said, and
        left out."""
        text = self.checkout / "src/main-setup.cpp"
        original = text.read_bytes()
        text.write_bytes(original.replace("安装python".encode(), "安装Python".encode()))
        exe = self.signed / NAME / "main-setup.exe"
        try:
            status, said, _ = self.verify(exe, self.pki / "ca.pem")
        finally:
            text.write_bytes(original)
        self.assertEqual((status, said[1:]), (0, [
            "verify-release: the working tree has changes not committed, which this check leaves out",
            f"verify-release: {exe} is the build of commit {self.later}, the commit checked out, since an "
            f"executable names no commit, {self.by()}; {LAUNCHER_ALONE}"]))
