"""scripts/verify-release's checks before any build: each program's
signature, with its time stamp, and nothing in its certificate table beyond
it; each signer against the clone's list, the signer being the certificate
whose key signed; and SHA256SUMS, its signature and each entry against it.
A download that fails any of them is refused, and nothing is built."""

import hashlib
import os
import pathlib
import re
import struct
import subprocess
import sys
import tempfile
import time
import zipfile

from check_bundle import CARRIED, carried
from check_signing import (NAME, STAGE3, hidden_entry, openssl, signed, time_stamp,
                           time_stamp_server)
from releasing import BUILD_ROOTS, fingerprint
from verifying import SOURCE, Verifying

sys.path.insert(0, str(SOURCE / "scripts"))
import verify_release  # noqa: E402
from verify_release import LAUNCHER_ALONE  # noqa: E402


def certificate_table(data):
    """Where the signed program data's certificate table's entry in its data
    directory is, and the table's start and size."""
    optional = struct.unpack_from("<I", data, 0x3c)[0] + 24
    directory = optional + (112 if struct.unpack_from("<H", data, optional)[0] == 0x20b else 96) + 4 * 8
    return (directory, *struct.unpack_from("<II", data, directory))


def padded(data, extra=b"@start evil.exe\r\n".ljust(24, b" "), grown=True):
    """The signed program data with extra, a multiple of 8 bytes, after its
    certificate table, at the end; with grown, inside it, the table's size in
    the data directory and the WIN_CERTIFICATE's length grown to hold it."""
    data = bytearray(data + extra)
    directory, start, size = certificate_table(data)
    if grown:
        struct.pack_into("<I", data, directory + 4, size + len(extra))
        struct.pack_into("<I", data, start, struct.unpack_from("<I", data, start)[0] + len(extra))
    return bytes(data)


def sums_listing(zip_file):
    """SHA256SUMS of the ZIP, as the release writes it: each entry's, then the
    ZIP's own under the release's name."""
    with zipfile.ZipFile(zip_file) as packed:
        lines = [f"{hashlib.sha256(packed.read(entry)).hexdigest()}  {entry}" for entry in packed.namelist()
                 if not entry.endswith("/")]
    return "".join(f"{line}\n" for line in [*lines, f"{hashlib.sha256(zip_file.read_bytes()).hexdigest()}  {NAME}.zip"])


def padding_filled(pki, unsigned, folder):
    """unsigned signed by the maker, under a description of a length that
    leaves zero bytes after the signature to pad it to 8, those bytes made
    non-zero: the table's sizes stay those of a genuine signature."""
    for length in range(1, 9):
        out = folder / f"described-{length}.exe"
        subprocess.run(["osslsigncode", "sign", "-pkcs12", pki / "good.p12", "-readpass", pki / "password", "-h",
                        "sha256", "-n", "x" * length, "-in", unsigned, "-out", out], check=True, capture_output=True)
        data = bytearray(out.read_bytes())
        _, start, size = certificate_table(data)
        # The signature, a DER SEQUENCE with its length in two bytes.
        end = start + 8 + 4 + int.from_bytes(data[start + 10:start + 12], "big")
        if end < start + size:
            data[end:start + size] = b"@" * (start + size - end)
            return bytes(data)
    raise AssertionError("no description leaves padding after the signature")


class Signatures(Verifying):
    def test_vouches_for_a_download_only_when_every_byte_is_signed_for(self):
        """A user's download, as it left the release and as an attacker on its
        way could change it: only one whose own bytes the signed SHA256SUMS
        lists, signed by a signer that the list at the release's commit names,
        passes, whatever the file is called now."""
        genuine = self.download.read_bytes()
        unsigned_stage3 = STAGE3.read_bytes()
        other_stage3 = signed(self.pki, STAGE3, self.root / "other-3.exe", None, "other.p12").read_bytes()
        stripped, shipped = self.root / "stripped.exe", self.root / "shipped.exe"
        with zipfile.ZipFile(self.download) as packed:
            shipped.write_bytes(packed.read(f"{NAME}/main-setup.exe"))
            swapped_stage2 = packed.read(f"{NAME}/2.bat").replace(b"exit", b"start evil.exe\r\nexit")
        subprocess.run(["osslsigncode", "remove-signature", "-in", shipped, "-out", stripped], check=True,
                       capture_output=True)
        by_other = signed(self.pki, stripped, self.root / "by-other.exe", self.tsa, "other.p12").read_bytes()

        def entry(stage, data):
            return lambda files: files.update({f"{NAME}/{stage}": data})

        def sums_of(stage, data):
            return lambda text: re.sub(rf"^\S+(  {re.escape(stage)})$", rf"{hashlib.sha256(data).hexdigest()}\1",
                                       text, flags=re.MULTILINE)

        # Re-signed end to end by a certificate of the same CA that the list
        # does not name: the launcher, 2.bat swapped, and SHA256SUMS of them.
        resigned = self.repacked("resigned.zip", lambda files: files.update(
            {f"{NAME}/main-setup.exe": by_other, f"{NAME}/2.bat": swapped_stage2}), self.download)

        def resigned_sums(text):
            for stage, data in (("main-setup.exe", by_other), ("2.bat", swapped_stage2)):
                text = sums_of(f"{NAME}/{stage}", data)(text)
            return sums_of(f"{NAME}.zip", resigned.read_bytes())(text)

        build = f"is the build of commit {self.commit}"
        named = f"{build}, which its ZIP comment names"
        vouched = f"{named}, and every byte of it is as SHA256SUMS lists it, {self.by()}"
        not_vouched = f"names commit {self.commit}, but is not vouched for"
        not_listed = "is not as SHA256SUMS lists it"
        other_bytes = f"its bytes are not those that SHA256SUMS lists for {NAME}.zip"
        genuine_sums = (self.download.parent / "SHA256SUMS").read_text()
        stage2_line = next(line for line in genuine_sums.splitlines() if line.endswith(f"  {NAME}/2.bat"))
        launcher_alone = (self.signed / f"{NAME}.zip").read_bytes()
        cases = [
            ("as released", self.download, 0, vouched),
            ("as released, saved under another name",
             self.beside("renamed", genuine).rename(self.root / "renamed" / f"{NAME} (1).zip"), 0, vouched),
            ("as released, SHA256SUMS with CR LF line ends, signed by the maker",
             self.beside("crlf", genuine, sums=lambda text: text.replace("\n", "\r\n"), signature="good"), 0,
             vouched),
            # Bytes that some extractor reads as more than the genuine entries,
            # which every entry read through the central directory still is.
            ("a batch file before the ZIP",
             self.beside("prepended", b"@start evil.exe\r\n" + genuine), 1, f"{not_vouched}: {other_bytes}"),
            ("an entry that only a reader of local headers sees",
             self.beside("hidden", hidden_entry(genuine, f"{NAME}/evil.bat", b"start evil.exe\r\n")), 1,
             f"{not_vouched}: {other_bytes}"),
            ("the genuine entries packed anew, stored",
             self.beside("stored", self.repacked("stored.zip", lambda files: None, self.download,
                                                 compression=zipfile.ZIP_STORED).read_bytes()), 1,
             f"{not_vouched}: {other_bytes}"),
            ("2.bat swapped", self.tampered("stage2", entry("2.bat", swapped_stage2)), 1,
             f"{not_vouched}: {other_bytes}; 2.bat {not_listed}"),
            ("3.exe swapped for an unsigned program", self.tampered("unsigned-3", entry("3.exe", unsigned_stage3)),
             1, f"{not_vouched}: {other_bytes}; 3.exe {not_listed}"),
            ("3.exe swapped for one signed by another certificate the roots trust",
             self.tampered("other-3", entry("3.exe", other_stage3)), 1,
             f"{not_vouched}: {other_bytes}; 3.exe {not_listed}"),
            ("the launcher's signature taken off",
             self.tampered("stripped", entry("main-setup.exe", stripped.read_bytes())), 1,
             f"{not_vouched}: {other_bytes}; main-setup.exe {not_listed}; main-setup.exe is unsigned, but "
             "SHA256SUMS is signed: its signature was taken off"),
            ("SHA256SUMS changed to match a swapped stage",
             self.tampered("sums", entry("2.bat", swapped_stage2), sums=sums_of(f"{NAME}/2.bat", swapped_stage2)), 1,
             f"{not_vouched}: {other_bytes}; the signature of SHA256SUMS does not verify"),
            ("the launcher and SHA256SUMS re-signed end to end by a certificate not listed",
             self.beside("resigned", resigned.read_bytes(), sums=resigned_sums, signature="other"), 1,
             f"{not_vouched}: main-setup.exe is signed by /CN=Quennix other and SHA256SUMS is signed by "
             f"/CN=Quennix other, whom {self.listing()} does not list"),
            ("SHA256SUMS, signed by the maker, lists 2.bat twice with two sums",
             self.beside("twice", genuine, signature="good", sums=lambda text: text.replace(
                 stage2_line, f"{stage2_line}\n{hashlib.sha256(swapped_stage2).hexdigest()}  {NAME}/2.bat")), 1,
             f"{not_vouched}: SHA256SUMS lists {NAME}/2.bat twice, with two sums"),
            ("SHA256SUMS not signed", self.beside("no-signature", genuine, signature="none"), 1,
             f"{not_vouched}: SHA256SUMS is not signed: there is no SHA256SUMS.p7s beside it"),
            ("no SHA256SUMS", self.beside("no-sums", genuine, sums="none", signature="none"), 1,
             f"{not_vouched}: there is no SHA256SUMS beside it"),
            ("an unsigned release", self.root / "unsigned-download" / f"{NAME}.zip", 1,
             f"{not_vouched}: the release is unsigned"),
            # A release of the launcher alone, with nothing beside it.
            ("the launcher alone, as released", self.beside("alone", launcher_alone, sums="none", signature="none"),
             0, f"{named}, byte for byte, {self.by()}; {LAUNCHER_ALONE}"),
            ("the launcher alone, a batch file in an entry that only a reader of local headers sees",
             self.beside("alone-hidden", hidden_entry(launcher_alone, f"{NAME}/1.bat", b"start evil.exe\r\n"),
                         sums="none", signature="none"), 1,
             f"is not the build of commit {self.commit}: its bytes are not those of the ZIP that the commit's "
             "build packs, and no signed SHA256SUMS beside it vouches for them"),
            # Unsigned, it could name any commit the clone holds, a pull
            # request's among them: only the one checked out is built.
            ("the launcher alone, unsigned, naming a commit not checked out",
             self.repacked("alone-unsigned.zip", entry("main-setup.exe", self.unsigned.read_bytes())), 1,
             f"{not_vouched}: main-setup.exe is unsigned, and an unsigned launcher is checked only against the "
             f"commit checked out, {self.later}"),
        ]
        for case, file, status, verdict in cases:
            with self.subTest(case):
                got_status, said, _ = self.verify(file, self.pki / "ca.pem", builds=not verdict.startswith("names"))
                self.assertEqual((got_status, said[-1]), (status, f"verify-release: {file} {verdict}"), said)

    def test_a_time_stamp_outlasts_the_certificate(self):
        """SHA256SUMS.p7s by a certificate that has expired since, checked at
        a time after its expiry: with a time stamp of it beside it, as of the
        stamp's time, it verifies; without, or with a stamp that does not
        verify, it does not, and says why."""
        now = int(time.time())
        # Valid from an hour ago for two hours; checked three hours from now.
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "brief.key", "-out", "brief.csr", "-subj",
                "/CN=Quennix brief", cwd=self.pki)
        openssl("ca", "-batch", "-config", "ca.cnf", "-cert", "ca.pem", "-keyfile", "ca.key", "-notext",
                "-in", "brief.csr", "-out", "brief.pem", "-extfile", "good.ext",
                "-startdate", time.strftime("%Y%m%d%H%M%SZ", time.gmtime(now - 3600)),
                "-enddate", time.strftime("%Y%m%d%H%M%SZ", time.gmtime(now + 3600)), cwd=self.pki)
        later = now + 3 * 3600
        stamped = self.beside("stamped", self.download.read_bytes(), signature="brief")
        p7s = stamped.with_name("SHA256SUMS.p7s")
        stamp = time_stamp(self.tsa, p7s)
        other_stamp = time_stamp(self.tsa, self.download.with_name("SHA256SUMS.p7s"))
        untrusted_stamp = time_stamp(time_stamp_server(self.pki, "untrusted-tsa"), p7s)
        ca = self.pki / "ca.pem"
        cases = [
            ("stamped", stamp, ""),
            ("not stamped", None, "the signature of SHA256SUMS does not verify: the certificate of its signer "
             "has expired, and no time stamp (SHA256SUMS.p7s.tsr) shows it signed before"),
            ("a stamp of another file", other_stamp, "the time stamp of SHA256SUMS's signature does not verify"),
            ("a stamp by a server not trusted", untrusted_stamp,
             "the time stamp of SHA256SUMS's signature does not verify"),
        ]
        for case, tsr, why in cases:
            with self.subTest(case), tempfile.TemporaryDirectory() as scratch:
                stamped.with_name("SHA256SUMS.p7s.tsr").unlink(missing_ok=True)
                if tsr:
                    stamped.with_name("SHA256SUMS.p7s.tsr").write_bytes(tsr)
                signature = verify_release.sums_signature(stamped.parent, ca, ca, pathlib.Path(scratch), later)
                self.assertEqual((signature.subject, signature.why),
                                 ("/CN=Quennix brief" if not why else "its signer", why))
                self.assertEqual(signature.fingerprint, fingerprint(self.pki / "brief.pem") if not why else "")
        # Checked now, with the stamp, through the script: the signer is not
        # listed, and said to be so.
        stamped.with_name("SHA256SUMS.p7s.tsr").write_bytes(stamp)
        status, said, _ = self.verify(stamped, ca, builds=False)
        self.assertIn(f"verify-release: SHA256SUMS is signed by /CN=Quennix brief, time-stamped TIME; the "
                      f"signature verifies against {ca} and the system's certificates, as of that time", said)
        self.assertEqual((status, said[-1]), (1, f"verify-release: {stamped} names commit {self.commit}, but is not "
                                                 "vouched for: SHA256SUMS is signed by /CN=Quennix brief, "
                                                 f"whom {self.listing()} does not list"))


    def test_a_signer_is_the_certificate_whose_key_signed(self):
        """The attacker's key behind the maker's certificate: a launcher, and
        SHA256SUMS, signed with another certificate's key, the maker's
        certificate carried in the signature beside it, are refused as the
        other's."""
        folder = self.root / "foreign"
        (folder / NAME).mkdir(parents=True)
        both = folder / "both.pem"
        both.write_text((self.pki / "good.pem").read_text() + (self.pki / "ca.pem").read_text())
        launcher = folder / "main-setup.exe"
        subprocess.run(["osslsigncode", "sign", "-pkcs12", self.pki / "other.p12", "-readpass", self.pki / "password",
                        "-ac", both, "-h", "sha256", "-ts", self.tsa, "-in", self.unsigned, "-out", launcher],
                       check=True, capture_output=True)
        printed = subprocess.run(f"osslsigncode extract-signature -in '{launcher}' -out '{folder}/p7' >/dev/null && "
                                 f"openssl pkcs7 -inform DER -in '{folder}/p7' -print_certs -noout",
                                 shell=True, check=True, capture_output=True, text=True).stdout
        # OpenSSL 3.0 (Debian 12) writes "CN = ", 3.5 (Debian 13) "CN=".
        self.assertRegex(printed, r"^subject=CN ?= ?Quennix good\n", "the maker's certificate is not the first")
        status, said, _ = self.verify(launcher, self.pki / "ca.pem", builds=False)
        self.assertEqual((status, said[-1]), (1, f"verify-release: {launcher} {self.unnamed()}: main-setup.exe is "
                                                 f"signed by /CN=Quennix other, whom {self.listing()} does not list"))
        download = self.beside("foreign-sums", self.download.read_bytes(), signature="none")
        openssl("cms", "-sign", "-binary", "-md", "sha256", "-in", "SHA256SUMS", "-signer", self.pki / "other.pem",
                "-inkey", self.pki / "other.key", "-certfile", both, "-outform", "DER", "-out", "SHA256SUMS.p7s",
                cwd=download.parent)
        status, said, _ = self.verify(download, self.pki / "ca.pem", builds=False)
        self.assertEqual((status, said[-1]), (1, f"verify-release: {download} names commit {self.commit}, but is "
                                                 "not vouched for: SHA256SUMS is signed by /CN=Quennix other, whom "
                                                 f"{self.listing()} does not list"))

    def test_a_signer_not_listed_vouches_for_nothing(self):
        """A bare launcher, a ZIP of the launcher alone, with or without a
        SHA256SUMS that the maker signed beside it, and a bundle around a
        carried launcher, each signed by a certificate that the roots trust
        but the list does not name; and SHA256SUMS signed by a listed
        certificate that is not for code signing: refused, before any build."""
        folder = self.root / "unlisted"
        folder.mkdir()
        launcher = signed(self.pki, self.unsigned, folder / "main-setup.exe", self.tsa, "other.p12")
        alone = self.repacked("unlisted.zip", lambda files: files.update(
            {f"{NAME}/main-setup.exe": launcher.read_bytes()}), folder=folder)
        # The bundle that the commit builds around the genuine stages and the
        # launcher signed by the other, signed by the maker.
        files = dict(zip(CARRIED, carried(self.download.with_name(f"{NAME}.exe").read_bytes()).values()))
        (folder / "release" / NAME).mkdir(parents=True)
        for name, data in files.items():
            (folder / "release" / NAME / name).write_bytes(data)
        (folder / "release" / NAME / "main-setup.exe").write_bytes(launcher.read_bytes())
        subprocess.run(["bash", "-c", 'fail() { echo "$*" >&2; exit 1; }; source scripts/require.sh && '
                        'source scripts/build-root.sh && make_root && build_bundle "$PWD" "$@"', "bash", folder, NAME,
                        self.commit], cwd=self.maker, env=dict(os.environ, BUILD_ROOTS=str(BUILD_ROOTS)), check=True)
        carrying = signed(self.pki, folder / "release" / f"{NAME}.exe", folder / f"{NAME}.exe", self.tsa)
        names = f"names commit {self.commit}, but is not vouched for"
        whom = f"whom {self.listing()} does not list"
        cases = [
            ("a bare launcher", launcher, f"{self.unnamed()}: main-setup.exe is signed by /CN=Quennix other, {whom}"),
            ("a ZIP of the launcher alone", alone, f"{names}: main-setup.exe is signed by /CN=Quennix other, {whom}"),
            ("a ZIP of the launcher alone, the maker's SHA256SUMS of it beside it",
             self.beside("unlisted-sums", alone.read_bytes(), sums=lambda text: sums_listing(alone), signature="good"),
             f"{names}: main-setup.exe is signed by /CN=Quennix other, {whom}"),
            ("a bundle around it", carrying,
             f"{names}: the main-setup.exe it carries is signed by /CN=Quennix other, {whom}"),
        ]
        for case, file, verdict in cases:
            with self.subTest(case):
                status, said, _ = self.verify(file, self.pki / "ca.pem", builds=False)
                self.assertEqual((status, said[-1]), (1, f"verify-release: {file} {verdict}"), said)
        listed = self.checkout / "release/signers.txt"
        original = listed.read_bytes()
        listed.write_bytes(original + f"{fingerprint(self.pki / 'tls.pem')} tls\n".encode())
        try:
            tls = self.beside("tls-sums", self.download.read_bytes(), signature="tls")
            status, said, _ = self.verify(tls, self.pki / "ca.pem", builds=False)
        finally:
            listed.write_bytes(original)
        self.assertEqual((status, said[-1]), (1, f"verify-release: {tls} {names}: the certificate that signed "
                                                 "SHA256SUMS is not for code signing"))

    def test_no_bytes_beyond_the_signature(self):
        """The attacker's bytes in the certificate table of the launcher and
        of the bundle, the table's sizes grown to hold them, or after the
        table; or inside the signature, as an unauthenticated attribute or a
        second signature nested in it by a certificate not listed: refused,
        before any build."""
        folder = self.root / "padded"
        folder.mkdir()
        launcher = (self.signed / NAME / "main-setup.exe").read_bytes()
        bundle = self.download.with_name(f"{NAME}.exe").read_bytes()
        beyond = "the certificate table holds bytes beyond the signature, which no signature covers"

        def osslsigncode(command, data, *args):
            (folder / "in.exe").write_bytes(data)
            (folder / "out.exe").unlink(missing_ok=True)
            subprocess.run(["osslsigncode", command, *args, "-in", folder / "in.exe", "-out", folder / "out.exe"],
                           check=True, capture_output=True)
            return (folder / "out.exe").read_bytes()

        blob = "-addUnauthenticatedBlob"
        nested = ["-nest", "-pkcs12", self.pki / "other.p12", "-readpass", self.pki / "password", "-h", "sha256"]
        attribute = ("the signature holds an unauthenticated attribute 1.3.6.1.4.1.42921.1.2.1, which no signature "
                     "covers")
        cases = [
            ("the launcher, sizes grown", "main-setup.exe", padded(launcher),
             f"{self.unnamed()}: in main-setup.exe, {beyond}"),
            ("the launcher, zero bytes beyond the padding", "main-setup (2).exe", padded(launcher, bytes(8)),
             f"{self.unnamed()}: in main-setup.exe, {beyond}"),
            ("the launcher, its padding not zero", "main-setup (3).exe",
             padding_filled(self.pki, self.unsigned, folder),
             f"{self.unnamed()}: in main-setup.exe, {beyond}"),
            ("the launcher, bytes after the table", "main-setup (1).exe", padded(launcher, grown=False),
             f"{self.unnamed()}: in main-setup.exe, bytes follow the certificate table, which no signature covers"),
            ("the bundle, sizes grown", f"{NAME}.exe", padded(bundle),
             f"names commit {self.commit}, but is not vouched for: in the bundle, {beyond}"),
            ("the launcher, a blob inside the signature", "main-setup.exe", osslsigncode("add", launcher, blob),
             f"{self.unnamed()}: in main-setup.exe, {attribute}"),
            ("the bundle, a blob inside the signature", f"{NAME}.exe", osslsigncode("add", bundle, blob),
             f"names commit {self.commit}, but is not vouched for: in the bundle, {attribute}"),
            ("the launcher, a second signature nested", "main-setup.exe", osslsigncode("sign", launcher, *nested),
             f"{self.unnamed()}: in main-setup.exe, the signature holds a second signature, nested, which no "
             "signature covers"),
        ]
        for case, name, data, verdict in cases:
            with self.subTest(case):
                file = folder / name
                file.write_bytes(data)
                status, said, _ = self.verify(file, self.pki / "ca.pem", builds=False)
                self.assertEqual((status, said[-1]), (1, f"verify-release: {file} {verdict}"), said)
