"""Runs scripts/release on a copy of the source, signed with a throwaway
certificate authority made here, from a PKCS#12 file and through a SoftHSM2
token of its own, and time-stamped by a time-stamp server of its own on this
machine, and checks the signed release and what bad signing input does to it,
with the maker's stages too (3.exe signed with the launcher, or keeping a
signature of its own).

    check_signing.py SOURCE WINE_PREFIX STAGE3 LAUNCHER [CLASS...]

LAUNCHER is the tested build of the launcher, made with this machine's own
toolchain: the release, built in the pinned build root, has its bytes where
that toolchain has the pinned versions, and other bytes where it has others.

Then the build root: a pinned version that the archive lacks, and a release
that depends on neither the machine's own toolchain nor the run.
(check_verify.py runs the tests of scripts/verify-release.)
"""

import contextlib
import hashlib
import http.server
import os
import pathlib
import re
import shutil
import subprocess
import sys
import struct
import tempfile
import threading
import time
import unittest
import urllib.request
import zipfile
import zlib

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "e2e"))
import harness  # noqa: E402
from check_bundle import CARRIED, carried  # noqa: E402
from releasing import (BUILD_ROOTS, EPOCH, NAME, VERSION, building_afresh, commit, copy_source, fingerprint,  # noqa: E402
                       leftovers, list_signers, make_stages, run_release)

SOURCE, PREFIX, STAGE3, LAUNCHER = (pathlib.Path(arg) for arg in sys.argv[1:5])
PASSWORD = "pass phrase 7f3c"
PIN = "token pin 9d2e"
STAGES = ["1.bat", "2.bat", "3.exe", "main-setup.exe"]  # in a user's download, in name order
SOFTHSM2 = "/usr/lib/softhsm/libsofthsm2.so"
# OpenSC's module that logs each PKCS#11 call and passes it on to $PKCS11SPY.
PKCS11_SPY = "/usr/lib/x86_64-linux-gnu/pkcs11-spy.so"
TOKEN_KEY = "pkcs11:token=release;object=signing;type=private"

SOFTHSM2_CONFIG = """
directories.tokendir = {dir}/tokens
objectstore.backend = file
log.level = ERROR
"""

# Notes the command line, then runs the real program.
SHIM = """#!/bin/sh
printf '%s\\n' "{name} $*" >>"{log}"
exec "{real}" "$@"
"""

PINS = "release/build-root.txt"

TSA_CONFIG = """
[tsa]
default_tsa = here
[here]
serial = {dir}/{name}-serial
signer_cert = {dir}/{name}.pem
signer_key = {dir}/{name}.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256
ess_cert_id_alg = sha256
"""

CA_CONFIG = """
[ca]
default_ca = here
[here]
database = {dir}/index.txt
new_certs_dir = {dir}
serial = {dir}/serial
# The token's key gets two certificates of one name, as on renewal.
unique_subject = no
default_md = sha256
policy = any
[any]
commonName = supplied
"""


def openssl(*args, cwd, env=None):
    subprocess.run(["openssl", *args], cwd=cwd, env=env, check=True, capture_output=True)


def make_pki(pki):
    """A CA; code-signing certificates (good, another good one, expired, for
    TLS only, with no extended key usage) in PKCS#12 files under one
    password, the good one
    also in a file sealed with the older ciphers (RC2, 3DES) that older
    exports use and in one without the CA's certificate; a time-stamp
    certificate; and a time-stamp certificate of another CA, which nothing
    trusts."""
    (pki / "password").write_text(PASSWORD + "\n")
    (pki / "index.txt").write_text("")
    (pki / "serial").write_text("01\n")
    (pki / "ca.cnf").write_text(CA_CONFIG.format(dir=pki))
    for name in ("tsa", "untrusted-tsa"):
        (pki / f"{name}.cnf").write_text(TSA_CONFIG.format(dir=pki, name=name))
    for ca, subject in (("ca", "/CN=Throwaway CA"), ("untrusted-ca", "/CN=Untrusted CA")):
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{ca}.key", "-out", f"{ca}.pem",
                "-subj", subject, "-days", "2", "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=pki)
    signing = "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
    for name, extensions, dates in [
        ("good", signing + "extendedKeyUsage=codeSigning\n", ["-days", "1"]),
        ("other", signing + "extendedKeyUsage=codeSigning\n", ["-days", "1"]),
        ("expired", signing + "extendedKeyUsage=codeSigning\n",
         ["-startdate", "20200101000000Z", "-enddate", "20200102000000Z"]),
        ("tls", signing + "extendedKeyUsage=serverAuth\n", ["-days", "1"]),
        ("no-eku", signing, ["-days", "1"]),
        ("tsa", signing + "extendedKeyUsage=critical,timeStamping\n", ["-days", "1"]),
        ("untrusted-tsa", signing + "extendedKeyUsage=critical,timeStamping\n", ["-days", "1"]),
    ]:
        ca = "untrusted-ca" if name.startswith("untrusted") else "ca"
        (pki / f"{name}.ext").write_text(extensions)
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.csr",
                "-subj", f"/CN=Quennix {name}", cwd=pki)
        openssl("ca", "-batch", "-config", "ca.cnf", "-cert", f"{ca}.pem", "-keyfile", f"{ca}.key", "-notext",
                "-in", f"{name}.csr", "-out", f"{name}.pem", "-extfile", f"{name}.ext", *dates, cwd=pki)
        openssl("pkcs12", "-export", "-inkey", f"{name}.key", "-in", f"{name}.pem", "-certfile", "ca.pem",
                "-out", f"{name}.p12", "-passout", "file:password", cwd=pki)
    openssl("pkcs12", "-export", "-legacy", "-inkey", "good.key", "-in", "good.pem", "-certfile", "ca.pem",
            "-out", "legacy.p12", "-passout", "file:password", cwd=pki)
    openssl("pkcs12", "-export", "-inkey", "good.key", "-in", "good.pem", "-out", "no-chain.p12",
            "-passout", "file:password", cwd=pki)
    (pki / "not-pkcs12.p12").write_bytes(b"not a PKCS#12 file\n")
    (pki / "wrong-password").write_text("not the pass phrase\n")


def make_token(pki):
    """A SoftHSM2 token in pki/tokens, its key made inside it (sensitive, never
    extractable), the CA's certificate for that key in token-chain.pem after
    the CA's own, a second one for the same key in token-other-chain.pem, and
    its PIN in token-pin."""
    (pki / "tokens").mkdir()
    (pki / "softhsm2.conf").write_text(SOFTHSM2_CONFIG.format(dir=pki))
    env = dict(os.environ, SOFTHSM2_CONF=str(pki / "softhsm2.conf"), PKCS11_MODULE_PATH=SOFTHSM2,
               SO_PIN="so pin 51a0", PIN=PIN)
    for args in [
        ["--init-token", "--label", "release", "--so-pin", "env:SO_PIN"],
        ["--token-label", "release", "--login", "--login-type", "so", "--so-pin", "env:SO_PIN",
         "--init-pin", "--new-pin", "env:PIN"],
        ["--token-label", "release", "--login", "--pin", "env:PIN", "--keypairgen", "--key-type", "rsa:2048",
         "--label", "signing", "--id", "01", "--usage-sign", "--sensitive"],
    ]:
        subprocess.run(["pkcs11-tool", "--module", SOFTHSM2, *args], env=env, check=True, capture_output=True)
    openssl("req", "-new", "-engine", "pkcs11", "-keyform", "engine", "-key", TOKEN_KEY, "-passin", "env:PIN",
            "-subj", "/CN=Quennix token", "-out", "token.csr", cwd=pki, env=env)
    for name in ("token", "token-other"):
        openssl("ca", "-batch", "-config", "ca.cnf", "-cert", "ca.pem", "-keyfile", "ca.key", "-notext",
                "-in", "token.csr", "-out", f"{name}.pem", "-extfile", "good.ext", "-days", "1", cwd=pki)
        (pki / f"{name}-chain.pem").write_text((pki / "ca.pem").read_text() + (pki / f"{name}.pem").read_text())
    (pki / "token-pin").write_text(PIN + "\n")


def shims(folder):
    """osslsigncode and openssl in folder, which note each command line in
    folder/arguments; returns that file."""
    for name in ("osslsigncode", "openssl"):
        shim = folder / name
        shim.write_text(SHIM.format(name=name, log=folder / "arguments", real=shutil.which(name)))
        shim.chmod(0o755)
    return folder / "arguments"


# Stand-ins that run the real program and then spoil what it made: openssl's
# signature of SHA256SUMS with its last byte changed; curl's time stamp
# asked of another server, or of other bytes.
SPOILING = {
    "openssl": """
status = subprocess.run([REAL, *args]).returncode
if status == 0 and args[:2] == ["cms", "-sign"]:
    out = pathlib.Path(args[args.index("-out") + 1])
    out.write_bytes(out.read_bytes()[:-1] + bytes([out.read_bytes()[-1] ^ 1]))
sys.exit(status)
""",
    "curl to another server": """
sys.exit(subprocess.run([REAL, *args[:-1], OTHER]).returncode)
""",
    "curl of other bytes": """
query = args[args.index("--data-binary") + 1][1:]
subprocess.run(["openssl", "ts", "-query", "-data", __file__, "-sha256", "-cert", "-out", query], check=True)
sys.exit(subprocess.run([REAL, *args]).returncode)
""",
}


def spoiling(folder, kind, other=None):
    """A folder with the stand-in of SPOILING[kind], for PATH; other is the
    other server's URL."""
    folder.mkdir(exist_ok=True)
    name = kind.split()[0]
    shim = folder / name
    shim.write_text(f"#!/usr/bin/env python3\nimport pathlib, subprocess, sys\nREAL, OTHER = {shutil.which(name)!r}, "
                    f"{other!r}\nargs = sys.argv[1:]\n{SPOILING[kind]}")
    shim.chmod(0o755)
    return folder


def logins(spy):
    """Each C_Login in a log of the PKCS#11 spy: the PIN it sent, and what the
    token returned."""
    calls = re.findall(r"^\d+: C_Login\n(.*?)^Returned:\s+\d+ (\w+)", spy.read_text() if spy.exists() else "",
                       re.MULTILINE | re.DOTALL)
    return [(bytes.fromhex("".join(re.findall(r"^    [0-9A-Fa-f]{8}  ((?:[0-9A-Fa-f]{2} ){1,16})", call, re.MULTILINE))),
             returned) for call, returned in calls]


def time_stamp_server(pki, name="tsa"):
    """An RFC 3161 server (openssl ts) on a free port, signing with the
    certificate name; returns its URL."""

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            (pki / f"{name}.query").write_bytes(self.rfile.read(int(self.headers["Content-Length"])))
            openssl("ts", "-reply", "-config", f"{name}.cnf", "-queryfile", f"{name}.query", "-out",
                    f"{name}.reply", cwd=pki)
            reply = (pki / f"{name}.reply").read_bytes()
            self.send_response(200)
            self.send_header("Content-Type", "application/timestamp-reply")
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

        def log_message(self, *_):
            pass

    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return f"http://127.0.0.1:{server.server_port}"


def closed_port():
    """A local URL at which nothing listens."""
    server = http.server.HTTPServer(("127.0.0.1", 0), http.server.BaseHTTPRequestHandler)
    port = server.server_port
    server.server_close()
    return f"http://127.0.0.1:{port}"


def entries(zip_file):
    """Each entry of the ZIP with its time and mode."""
    with zipfile.ZipFile(zip_file) as packed:
        return [(entry.filename, entry.date_time, oct(entry.external_attr >> 16)) for entry in packed.infolist()]


def deb822(text):
    """The fields of a deb822 paragraph; a folded field's lines as a list."""
    fields = {}
    for line in text.splitlines():
        if line.startswith(" "):
            fields[field] = [fields[field]] if isinstance(fields[field], str) else fields[field]
            fields[field].append(line[1:])
        else:
            field, value = line.split(": ", 1) if ": " in line else (line.rstrip(":"), "")
            fields[field] = value if value else []
    return fields


def root_packages(source):
    """Each package of the build root of source's pin file, with its version."""
    key = hashlib.sha256((source / PINS).read_bytes()).hexdigest()[:16]
    status = (BUILD_ROOTS / f"root-{key}/var/lib/dpkg/status").read_text()
    return sorted(f"{deb822(entry)['Package']} (= {deb822(entry)['Version']})"
                  for entry in status.strip().split("\n\n") if "Status: install ok installed" in entry)


def toolchain_here_is_pinned():
    """Whether this machine's own toolchain has the versions that the pin file
    pins for the build."""
    pinned = subprocess.run(["bash", "-c", "source scripts/build-root.sh && pinned_toolchain"], cwd=SOURCE,
                            check=True, capture_output=True, text=True).stdout.split()
    here = subprocess.run(["dpkg-query", "-W", "-f", "${Package} ${Version}\n", *pinned[0::2]],
                          capture_output=True, text=True).stdout.split()
    return dict(zip(here[0::2], here[1::2])) == dict(zip(pinned[0::2], pinned[1::2]))


def flipped(data):
    """data with one bit changed, a third of the way in."""
    at = len(data) // 3
    return data[:at] + bytes([data[at] ^ 1]) + data[at + 1:]


def signed(pki, exe, out, tsa, p12="good.p12"):
    """exe signed as the maker of a stage would, with the key of p12 and a
    time stamp from tsa (none without), into out."""
    out.unlink(missing_ok=True)
    subprocess.run(["osslsigncode", "sign", "-pkcs12", pki / p12, "-readpass", pki / "password",
                    "-h", "sha256", *(["-ts", tsa] if tsa else []), "-in", exe, "-out", out], check=True,
                   capture_output=True)
    return out


def sign_sums(pki, folder, name):
    """SHA256SUMS in folder signed as a release signs it, with the key and
    certificate name of pki, into SHA256SUMS.p7s."""
    openssl("cms", "-sign", "-binary", "-md", "sha256", "-in", "SHA256SUMS", "-signer", pki / f"{name}.pem",
            "-inkey", pki / f"{name}.key", "-certfile", pki / "ca.pem", "-outform", "DER", "-out", "SHA256SUMS.p7s",
            cwd=folder)


def time_stamp(tsa, file):
    """An RFC 3161 time stamp of file's bytes from the server at tsa, with the
    server's certificate: a TimeStampResp in DER."""
    query = subprocess.run(["openssl", "ts", "-query", "-data", file, "-sha256", "-cert"], check=True,
                           capture_output=True).stdout
    request = urllib.request.Request(tsa, data=query, headers={"Content-Type": "application/timestamp-query"})
    with urllib.request.urlopen(request) as reply:
        return reply.read()


def hidden_entry(zip_bytes, name, data):
    """The ZIP with one more entry, name (stored), between the last entry's data
    and the central directory, which does not list it: readers that go by the
    central directory see the same entries, readers that go by local headers
    one more."""
    end = zip_bytes.rindex(b"PK\x05\x06")
    directory = struct.unpack("<I", zip_bytes[end + 16:end + 20])[0]
    local = struct.pack("<4s5H3I2H", b"PK\x03\x04", 20, 0, 0, 0, 0, zlib.crc32(data), len(data), len(data),
                        len(name.encode()), 0) + name.encode() + data
    return (zip_bytes[:directory] + local + zip_bytes[directory:end + 16] +
            struct.pack("<I", directory + len(local)) + zip_bytes[end + 20:])



class SignedRelease(unittest.TestCase):
    """scripts/release, signed, from a git checkout of the source at a commit
    that lists the good certificate and the token's first one as signers."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        root = pathlib.Path(cls.scratch.name)
        cls.source, cls.pki, cls.shims = root / "source", root / "pki", root / "shims"
        cls.source.mkdir()
        cls.pki.mkdir()
        cls.shims.mkdir()
        copy_source(SOURCE, cls.source)
        make_pki(cls.pki)
        make_token(cls.pki)
        list_signers(cls.source, cls.pki / "good.pem", cls.pki / "token.pem")
        cls.commit = commit(cls.source)
        cls.arguments = shims(cls.shims)
        cls.tsa = time_stamp_server(cls.pki)
        cls.untrusted_tsa = time_stamp_server(cls.pki, "untrusted-tsa")
        cls.stages = make_stages(root / "stages", STAGE3)
        cls.unsigned = cls.release()
        assert cls.unsigned.returncode == 0, cls.unsigned.stderr
        cls.unsigned_exe = (cls.source / "build/release" / NAME / "main-setup.exe").read_bytes()

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    @classmethod
    def release(cls, *stages, cwd=None, **signing):
        """Runs scripts/release with the osslsigncode and openssl shims first on
        PATH."""
        cls.arguments.write_text("")
        return run_release(cls.source, *stages, cwd=cwd, PATH=f"{cls.shims}:{os.environ['PATH']}", **signing)

    def stages_with(self, name, stage3):
        """A stage folder of its own whose 3.exe is stage3 (bytes)."""
        folder = make_stages(pathlib.Path(self.scratch.name) / name, STAGE3)
        (folder / "3.exe").write_bytes(stage3)
        return folder

    def signed_stage3(self, tsa):
        return signed(self.pki, STAGE3, self.pki / "signed-3.exe", tsa).read_bytes()

    def signing(self, p12="good.p12", password="password", **more):
        return dict(SIGN_PKCS12=str(self.pki / p12), SIGN_PASSWORD_FILE=str(self.pki / password), **more)

    def token(self, certs="token-chain.pem", pin="token-pin", **more):
        return dict(SIGN_PKCS11_MODULE=SOFTHSM2, SIGN_KEY=TOKEN_KEY, SIGN_CERTS=str(self.pki / certs),
                    SIGN_PASSWORD_FILE=str(self.pki / pin), SOFTHSM2_CONF=str(self.pki / "softhsm2.conf")) | more

    def released(self):
        """Every file under build/release/, with its bytes."""
        folder = self.source / "build/release"
        return {path.relative_to(folder): path.read_bytes() for path in folder.rglob("*") if path.is_file()}

    def spied(self, spy, **more):
        """The token route through the PKCS#11 spy, which logs every call in spy
        (a log of its own)."""
        spy.unlink(missing_ok=True)
        return self.token(**more) | dict(SIGN_PKCS11_MODULE=PKCS11_SPY, PKCS11SPY=SOFTHSM2, PKCS11SPY_OUTPUT=str(spy))

    def refused(self, run):
        """The status and the lines of the release that say what it did."""
        return run.returncode, [line for line in (run.stdout + run.stderr).splitlines() if line.startswith("release:")]

    @contextlib.contextmanager
    def without_git(self):
        """The source as a copy without its history, its .git moved out of it."""
        aside = pathlib.Path(self.scratch.name) / "git-aside"
        (self.source / ".git").rename(aside)
        try:
            yield
        finally:
            aside.rename(self.source / ".git")

    def test_unsigned_release_says_so(self):
        self.assertIn("release: unsigned, since neither SIGN_PKCS12 nor SIGN_KEY is set\n", self.unsigned.stdout)
        # What the pin does: the machine's own build has the release's bytes
        # only with the pinned toolchain (Debian 12's), and other bytes with
        # another (Debian 13's GCC 14).
        self.assertEqual(self.unsigned_exe == LAUNCHER.read_bytes(), toolchain_here_is_pinned())

    def test_signed_and_time_stamped(self):
        # The key file and its password named from the folder the release starts in.
        run = self.release(cwd=self.pki, **self.signing(SIGN_TIMESTAMP_URL=self.tsa) |
                           dict(SIGN_PKCS12="good.p12", SIGN_PASSWORD_FILE="password"))
        self.check_signed_release(run, PASSWORD)
        self.assertIn(f"release: signed main-setup.exe as CN = Quennix good, time-stamped by {self.tsa}\n",
                      run.stdout)
        self.assertIn(f"release: signed SHA256SUMS as CN = Quennix good, time-stamped by {self.tsa}\n", run.stdout)

    def test_signed_through_a_token(self):
        # The certificates and the PIN named from the folder the release starts in.
        run = self.release(cwd=self.pki, **self.token(SIGN_TIMESTAMP_URL=self.tsa, SIGN_CERTS="token-chain.pem",
                                                      SIGN_PASSWORD_FILE="token-pin"))
        self.check_signed_release(run, PIN)
        self.assertIn(f"release: signed main-setup.exe as CN = Quennix token, time-stamped by {self.tsa}\n",
                      run.stdout)
        self.assertIn(f"osslsigncode sign -pkcs11module {SOFTHSM2} -key {TOKEN_KEY}", self.arguments.read_text())

    def check_signed_release(self, run, secret):
        """The release is signed and time-stamped, SHA256SUMS's signature too,
        the signature taken off gives back the tested build, the ZIP names the
        commit, and the secret is neither printed nor passed on a command line
        to osslsigncode or openssl."""
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertNotIn(secret, run.stdout + run.stderr)
        arguments = self.arguments.read_text()
        self.assertIn("osslsigncode sign ", arguments)
        self.assertNotIn(secret, arguments)
        release = self.source / "build/release"
        exe = release / NAME / "main-setup.exe"

        verify = subprocess.run(["osslsigncode", "verify", "-in", exe, "-CAfile", self.pki / "ca.pem",
                                 "-TSA-CAfile", self.pki / "ca.pem"], capture_output=True, text=True)
        self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)
        self.assertIn("Timestamp Server Signature verification: ok", verify.stdout)
        self.assertIn("Text description: Quennix", verify.stdout)
        self.assertIn("Message digest algorithm  : SHA256", verify.stdout)

        unsigned = release / "unsigned.exe"
        subprocess.run(["osslsigncode", "remove-signature", "-in", exe, "-out", unsigned], check=True,
                       capture_output=True)
        self.assertEqual(unsigned.read_bytes(), self.unsigned_exe)
        unsigned.unlink()

        check = subprocess.run(["sha256sum", "--check", "SHA256SUMS"], cwd=release, capture_output=True, text=True)
        self.assertEqual(check.stdout, f"{NAME}/README.txt: OK\n{NAME}/main-setup.exe: OK\n{NAME}.zip: OK\n"
                                       f"{NAME}.buildinfo: OK\n")
        self.assertSumsSignedBy(release, verify.stdout)
        stamp = subprocess.run(["openssl", "ts", "-verify", "-data", "SHA256SUMS.p7s", "-in", "SHA256SUMS.p7s.tsr",
                                "-CAfile", self.pki / "ca.pem"], cwd=release, capture_output=True, text=True)
        self.assertEqual((stamp.returncode, stamp.stdout), (0, "Verification: OK\n"), stamp.stderr)
        self.assertIn(f"release: build/release/{NAME}/, build/release/{NAME}.zip, build/release/SHA256SUMS, .p7s and "
                      ".p7s.tsr:\n", run.stdout)
        self.assertIn(f"release: once it is published, tag its commit: git tag -a v{VERSION} -m 'quennix-setup "
                      f"{VERSION}' {self.commit} && git push origin v{VERSION}\n", run.stdout)
        with zipfile.ZipFile(release / f"{NAME}.zip") as packed:
            self.assertEqual(sorted(packed.namelist()), [f"{NAME}/", f"{NAME}/README.txt", f"{NAME}/main-setup.exe"])
            self.assertEqual(packed.read(f"{NAME}/main-setup.exe"), exe.read_bytes())
            self.assertEqual(packed.comment, self.commit.encode())

        self.runs_a_whole_installation(exe)

    def assertSumsSignedBy(self, release, verified):
        """SHA256SUMS.p7s is a detached signature of SHA256SUMS that verifies
        against the CA, by the certificate that signed the executables (as
        osslsigncode's verify, verified, names its signer), with the chain."""
        signer = release / "signer.pem"
        check = subprocess.run(["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", "SHA256SUMS.p7s",
                                "-content", "SHA256SUMS", "-CAfile", self.pki / "ca.pem", "-purpose", "any",
                                "-signer", signer, "-out", os.devnull], cwd=release, capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stderr)
        said = subprocess.run(["openssl", "x509", "-in", signer, "-noout", "-subject", "-issuer", "-serial",
                               "-nameopt", "compat"], capture_output=True, text=True, check=True).stdout.split("\n")
        signer.unlink()
        self.assertIn(f"\t\tSubject: {said[0].split('=', 1)[1]}\n\t\tIssuer : {said[1].split('=', 1)[1]}\n"
                      f"\t\tSerial : {said[2].split('=', 1)[1]}\n", verified)
        carried = subprocess.run(["openssl", "cms", "-cmsout", "-inform", "DER", "-in", release / "SHA256SUMS.p7s",
                                  "-print"], capture_output=True, text=True, check=True).stdout
        # OpenSSL 3.5 (Debian 13) pads the field to a column; 3.0 does not.
        self.assertRegex(carried.split("signerInfos:")[0].split("certificates:")[1], r"subject: +CN=Throwaway CA\n")

    def runs_a_whole_installation(self, exe):
        """With no display the boxes answer at once (OK, Yes, OK): every stage
        runs and the launcher ends with status 0."""
        folder = pathlib.Path(tempfile.mkdtemp(dir=self.scratch.name))
        (folder / "main-setup.exe").write_bytes(exe.read_bytes())
        (folder / "3.exe").write_bytes(STAGE3.read_bytes())
        for stage in ("1.bat", "2.bat"):
            (folder / stage).write_bytes((SOURCE / "tests/e2e" / stage).read_bytes())
        with harness.prefix_of_its_own(PREFIX, folder.with_name(f"{folder.name}.prefix")) as prefix, \
                harness.Run(prefix, folder) as run:
            self.assertEqual(run.status(), 0)
        log = (folder / "stages.log").read_text().split()
        self.assertEqual(log, ["1", "start", "1", "end", "2", "start", "2", "end", "3", "start", "3", "end"])

    def test_signs_from_a_pkcs12_file_with_older_ciphers(self):
        run = self.release(**self.signing(p12="legacy.p12"))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("release: signed main-setup.exe as CN = Quennix good\n", run.stdout)

    def test_a_wrong_pin_is_tried_once(self):
        """A hardware token locks itself after a few wrong PINs: with two files
        to sign, the release stops at the first."""
        spy = self.pki / "spy.log"
        spy.unlink(missing_ok=True)
        run = self.release(self.stages, **self.token(pin="wrong-password", SIGN_PKCS11_MODULE=PKCS11_SPY,
                                                     PKCS11SPY=SOFTHSM2, PKCS11SPY_OUTPUT=str(spy)))
        self.assertIn("release: the token refused the PIN", run.stderr)
        self.assertEqual(len(re.findall(r"^\d+: C_Login$", spy.read_text(), re.MULTILINE)), 1)
        self.assertEqual(self.arguments.read_text().count("osslsigncode sign "), 1)

    def test_signs_an_unsigned_stage3_through_a_token(self):
        """Both executables signed and time-stamped, one login each; the ZIP
        holds the launcher and the stages, not the maker's note."""
        spy = self.pki / "spy.log"
        spy.unlink(missing_ok=True)
        run = self.release(self.stages, **self.token(SIGN_TIMESTAMP_URL=self.tsa, SIGN_PKCS11_MODULE=PKCS11_SPY,
                                                     PKCS11SPY=SOFTHSM2, PKCS11SPY_OUTPUT=str(spy)))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertNotIn(PIN, run.stdout + run.stderr + self.arguments.read_text())
        for exe in ("main-setup.exe", "3.exe", f"{NAME}.exe"):
            self.assertIn(f"release: signed {exe} as CN = Quennix token, time-stamped by {self.tsa}\n", run.stdout)
        # One login for each program, the bundle among them, and one for SHA256SUMS.
        self.assertEqual(len(re.findall(r"^\d+: C_Login$", spy.read_text(), re.MULTILINE)), 4)
        release = self.source / "build/release"
        # The bundle, signed, carries the release folder's files as signed.
        bundle = release / f"{NAME}.exe"
        verify = subprocess.run(["osslsigncode", "verify", "-in", bundle, "-CAfile", self.pki / "ca.pem",
                                 "-TSA-CAfile", self.pki / "ca.pem"], capture_output=True, text=True)
        self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)
        self.assertIn("Timestamp Server Signature verification: ok", verify.stdout)
        self.assertEqual(carried(bundle.read_bytes()),
                         {number: (release / NAME / file).read_bytes() for number, file in enumerate(CARRIED, 1)})
        for exe, unsigned in (("main-setup.exe", self.unsigned_exe), ("3.exe", STAGE3.read_bytes())):
            verify = subprocess.run(["osslsigncode", "verify", "-in", release / NAME / exe, "-CAfile",
                                     self.pki / "ca.pem", "-TSA-CAfile", self.pki / "ca.pem"],
                                    capture_output=True, text=True)
            self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)
            self.assertIn("Timestamp Server Signature verification: ok", verify.stdout)
            removed = release / "unsigned.exe"
            subprocess.run(["osslsigncode", "remove-signature", "-in", release / NAME / exe, "-out", removed],
                           check=True, capture_output=True)
            self.assertEqual(removed.read_bytes(), unsigned, exe)
            removed.unlink()
        check = subprocess.run(["sha256sum", "--check", "SHA256SUMS"], cwd=release, capture_output=True, text=True)
        self.assertEqual(check.stdout, "".join(f"{NAME}/{stage}: OK\n" for stage in STAGES) +
                         f"{NAME}.zip: OK\n{NAME}.exe: OK\n{NAME}.buildinfo: OK\n")
        self.assertSumsSignedBy(release, verify.stdout)
        with zipfile.ZipFile(release / f"{NAME}.zip") as packed:
            self.assertEqual(packed.namelist(), [f"{NAME}/", *(f"{NAME}/{stage}" for stage in STAGES)])
            for stage in STAGES:
                self.assertEqual(packed.read(f"{NAME}/{stage}"), (release / NAME / stage).read_bytes())

    def test_a_signed_stage3_keeps_its_signature(self):
        stage3 = self.signed_stage3(self.tsa)
        run = self.release(self.stages_with("signed-stages", stage3), **self.signing())
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("release: 3.exe keeps its signature by /CN=Quennix good\n", run.stdout)
        # The launcher and the bundle, not 3.exe.
        self.assertEqual(self.arguments.read_text().count("osslsigncode sign "), 2)
        self.assertEqual((self.source / "build/release" / NAME / "3.exe").read_bytes(), stage3)

    def test_a_failed_release_leaves_the_earlier_one(self):
        """Signing fails after the build: the whole release made before, with
        its stages, stays file for file as it was, and nothing else is left."""
        self.assertEqual(self.release(self.stages, **self.signing()).returncode, 0)
        before = self.released()
        self.assertEqual(sorted(map(str, before)), sorted(["ANNOUNCEMENT.md", "SHA256SUMS", "SHA256SUMS.p7s", f"{NAME}.zip", f"{NAME}.exe", f"{NAME}.buildinfo",
                                                           *(f"{NAME}/{stage}" for stage in STAGES)]))
        run = self.release(self.stages, **self.signing(SIGN_TIMESTAMP_URL=closed_port()))
        self.assertIn("release: signing failed: HTTP failure", run.stderr)
        self.assertEqual(self.released(), before)
        self.assertEqual(leftovers(self.source), [])

    def test_bad_input_leaves_the_earlier_release(self):
        down = closed_port()
        (self.pki / "no-engines").mkdir(exist_ok=True)
        stage3 = self.signed_stage3(self.tsa)
        changed_stage3 = self.stages_with("changed-stage3", flipped(stage3))
        untrusted_stamp = self.stages_with("untrusted-stamp", self.signed_stage3(self.untrusted_tsa))
        cases = [
            ("no PKCS#12 file", self.signing(p12="missing.p12"), "cannot read the PKCS#12 file"),
            ("not a PKCS#12 file", self.signing(p12="not-pkcs12.p12"), "cannot open"),
            ("wrong password", self.signing(password="wrong-password"), "cannot open"),
            ("no password file", self.signing(password="missing"), "cannot read the password file"),
            ("password file not named", {"SIGN_PKCS12": str(self.pki / "good.p12")},
             "SIGN_PASSWORD_FILE is not set"),
            ("expired", self.signing(p12="expired.p12"), "the certificate of CN = Quennix expired has expired"),
            ("for TLS only", self.signing(p12="tls.p12"), "the certificate of CN = Quennix tls is not for code signing"),
            ("no extended key usage", self.signing(p12="no-eku.p12"),
             "the certificate of CN = Quennix no-eku is not for code signing"),
            ("time-stamp server down", self.signing(SIGN_TIMESTAMP_URL=down),
             f"signing failed: HTTP failure: Failed to get data from {down}"),
            ("no chain to a trusted root", self.signing(p12="no-chain.p12"),
             "the signature of main-setup.exe does not verify: "),
            ("both routes", self.signing() | self.token(), "SIGN_PKCS12 and SIGN_KEY are both set"),
            ("token: wrong PIN", self.token(pin="wrong-password"),
             f"the token refused the PIN in {self.pki / 'wrong-password'}"),
            ("token: no module", self.token(SIGN_PKCS11_MODULE=str(self.pki / "missing.so")),
             f"no PKCS#11 module {self.pki / 'missing.so'}"),
            ("token: module that does not load", self.token(SIGN_PKCS11_MODULE=str(self.pki / "not-pkcs12.p12")),
             f"cannot load the PKCS#11 module {self.pki / 'not-pkcs12.p12'}: "),
            ("token: no pkcs11 engine", self.token(OPENSSL_ENGINES=str(self.pki / "no-engines")),
             "cannot load OpenSSL's pkcs11 engine"),
            ("token: no such key", self.token(SIGN_KEY=TOKEN_KEY.replace("signing", "missing")),
             f"no private key {TOKEN_KEY.replace('signing', 'missing')} on a token of {SOFTHSM2}"),
            ("token: certificate of another key", self.token(certs="good.pem"),
             f"the certificate of CN = Quennix good in {self.pki / 'good.pem'} is not for the key {TOKEN_KEY}"),
            ("token: only a CA's certificate", self.token(certs="ca.pem"), "no certificate but a CA's in"),
            ("token: expired certificate", self.token(certs="expired.pem"),
             "the certificate of CN = Quennix expired has expired"),
            ("token: time-stamp server down", self.token(SIGN_TIMESTAMP_URL=down),
             f"signing failed: HTTP failure: Failed to get data from {down}"),
            ("time stamp that does not verify", self.signing(SIGN_TIMESTAMP_URL=self.untrusted_tsa),
             "the time stamp of the signature of main-setup.exe does not verify"),
            ("token: wrong PIN, with stages", self.token(pin="wrong-password"), "the token refused the PIN",
             self.stages),
            ("signed 3.exe changed since", self.signing(), "the signature of 3.exe does not verify: ",
             changed_stage3),
            ("signed 3.exe, unsigned release", {}, "the signature of 3.exe does not verify: ", changed_stage3),
            ("signed 3.exe whose time stamp does not verify", self.signing(),
             "the time stamp of the signature of 3.exe does not verify", untrusted_stamp),
        ]
        # The cases start from a whole release, whatever ran before.
        self.assertEqual(self.release(self.stages).returncode, 0)
        for case, signing, error, *stages in cases:
            with self.subTest(case):
                before = self.released()
                run = self.release(*stages, **signing)
                self.assertNotEqual(run.returncode, 0)
                said = [line for line in (run.stdout + run.stderr).splitlines() if line.startswith("release:")]
                self.assertEqual(len(said), 1, said)
                self.assertIn(error, said[0])
                self.assertNotIn(PASSWORD, run.stdout + run.stderr)
                self.assertNotIn(PIN, run.stdout + run.stderr)
                self.assertEqual(self.released(), before)
                self.assertEqual(leftovers(self.source), [])

    def test_every_pin_the_token_takes(self):
        """PINs of the lengths and characters that the token takes, up to its
        longest (255 bytes), each in a file as a maker saves it: SHA256SUMS is
        signed with the PIN that signs the launcher, each login sends it whole
        and passes, and there are as many as with a short PIN."""
        printable = " " + "".join(map(chr, range(33, 127)))
        cases = [
            ("short", PIN, "\n"),
            ("a byte more than OpenSSL's prompt takes", "pin;object=x%20?" + "3" * 17, "\n"),
            ("the longest, with a space and every other printable character", (printable * 3)[:255], "\n"),
            ("UTF-8, with a byte-order mark and CR LF, as Notepad saves it", "\ufeff令牌的PIN码 ünïcödé ", "\r\n"),
        ]
        spy, file = self.pki / "spy.log", self.pki / "pin-case"
        env = dict(os.environ, SOFTHSM2_CONF=str(self.pki / "softhsm2.conf"), OLD=PIN)

        def change_pin(new):
            subprocess.run(["pkcs11-tool", "--module", SOFTHSM2, "--token-label", "release", "--login", "--pin",
                            "env:OLD", "--change-pin", "--new-pin", "env:NEW"], env=env | {"NEW": new}, check=True,
                           capture_output=True)
            env["OLD"] = new

        try:
            for case, pin, end in cases:
                with self.subTest(case):
                    sent = pin.removeprefix("\ufeff")
                    change_pin(sent)
                    file.write_bytes((pin + end).encode())
                    run = self.release(**self.spied(spy, pin=file.name))
                    self.assertEqual(run.returncode, 0, run.stderr)
                    self.assertNotIn(sent, run.stdout + run.stderr + self.arguments.read_text())
                    self.assertEqual(logins(spy), [(sent.encode(), "CKR_OK")] * 2)
        finally:
            change_pin(PIN)

    def test_refused_before_any_login(self):
        """A certificate that release/signers.txt does not list, and PINs that
        would reach the token cut short: the release stops before it signs, the
        token sees no login, and the earlier release stays as it was."""
        spy = self.pki / "spy.log"
        (self.pki / "pin-too-long").write_text("p" * 4096)
        (self.pki / "pin-with-nul").write_bytes(PIN.encode() + b"\0rest\n")

        def not_listed(name, pem):
            return (f"release: the certificate of CN = Quennix {name} is not one that release/signers.txt lists: add "
                    f"the line \"{fingerprint(self.pki / pem)} CN = Quennix {name}\" to it, commit, and release again")

        cases = [
            ("PKCS#12 file of a certificate not listed", self.signing(p12="other.p12"), not_listed("other", "other.pem")),
            ("token, a certificate of its key not listed", self.spied(spy, certs="token-other-chain.pem"),
             not_listed("token", "token-other.pem")),
            ("token, a PIN longer than osslsigncode reads", self.spied(spy, pin="pin-too-long"),
             f"release: the PIN file {self.pki / 'pin-too-long'} is longer than the 4095 bytes that osslsigncode "
             "reads of it"),
            ("token, a PIN with a NUL", self.spied(spy, pin="pin-with-nul"),
             f"release: the PIN in {self.pki / 'pin-with-nul'} holds a NUL byte, which no route to the token passes"),
        ]
        self.assertEqual(self.release(self.stages).returncode, 0)
        for case, signing, error in cases:
            with self.subTest(case):
                before = self.released()
                spy.unlink(missing_ok=True)
                run = self.release(self.stages, **signing)
                self.assertEqual(self.refused(run), (1, [error]))
                self.assertEqual(logins(spy), [])
                self.assertNotIn("osslsigncode sign ", self.arguments.read_text())
                self.assertEqual(self.released(), before)
                self.assertEqual(leftovers(self.source), [])

    def test_a_version_released_already_or_not_in_the_changelog(self):
        """A version with no entry in CHANGELOG.md, and one whose tag names
        another commit: a signed release refuses it before the token sees a
        login, the earlier release whole; an unsigned one warns and goes on.
        A tag that names the release's own commit passes, with no tag command."""
        spy, changelog = self.pki / "spy.log", self.source / "CHANGELOG.md"
        original = changelog.read_text()
        no_entry = (f"release: CHANGELOG.md has no entry for {VERSION}: add a section \"## {VERSION}\" on what "
                    "changed, commit, and release again")

        @contextlib.contextmanager
        def committed(message, change=lambda: None, tag=None):
            """The source at a new commit, change made, with the tag v<version>
            on the commit before it, if tag."""
            change()
            subprocess.run([*git(self.source), "commit", "-q", "-a", "--allow-empty", "-m", message], check=True)
            if tag:
                subprocess.run([*git(self.source), "tag", f"v{VERSION}", f"HEAD{tag}"], check=True)
            try:
                yield
            finally:
                subprocess.run([*git(self.source), "tag", "-d", f"v{VERSION}"], capture_output=True)
                subprocess.run([*git(self.source), "reset", "-q", "--hard", self.commit], check=True)

        cases = [
            ("no entry", lambda: changelog.write_text(original.replace(f"## {VERSION} ", "## 0.9.0.0 ")), None,
             no_entry),
            ("an entry of another version that begins with it",
             lambda: changelog.write_text(original.replace(f"## {VERSION} ", f"## {VERSION}.1 ")), None, no_entry),
            ("tagged on the commit before", lambda: None, "~",
             f"release: the tag v{VERSION} names commit {self.commit}, released as {VERSION} already: give this "
             "commit the next version in CMakeLists.txt's project(), with its entry in CHANGELOG.md"),
        ]
        self.assertEqual(self.release(self.stages).returncode, 0)
        for case, change, tag, error in cases:
            with self.subTest(case), committed(case, change, tag):
                before = self.released()
                run = self.release(self.stages, **self.spied(spy))
                self.assertEqual(self.refused(run), (1, [error]))
                self.assertEqual(logins(spy), [])
                self.assertEqual(self.released(), before)
                self.assertEqual(leftovers(self.source), [])
                unsigned = self.release(self.stages)
                self.assertEqual(unsigned.returncode, 0, unsigned.stderr)
                self.assertIn(error.split(":")[1], unsigned.stderr)
        with committed("tagged", tag="^{}"):
            run = self.release(**self.signing())
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertNotIn("git tag", run.stdout)

    def test_the_list_of_signers_as_a_maker_writes_it(self):
        """release/signers.txt, committed, read as its header says: the
        fingerprint first on its line, in either case, with colons or without;
        one in a comment or after another lists nothing; one cut short, or with
        no name, refuses the list at its line. A listed certificate passes on
        to the next check, which refuses a file that git does not know."""
        signers, stray = self.source / "release/signers.txt", self.source / "stray.txt"
        original = signers.read_text()
        header = "".join(line for line in original.splitlines(keepends=True) if line.startswith("#"))
        good = fingerprint(self.pki / "good.pem")
        printed = subprocess.run(["openssl", "x509", "-in", self.pki / "good.pem", "-noout", "-fingerprint",
                                  "-sha256"], check=True, capture_output=True, text=True).stdout.strip()
        not_listed = ("release: the certificate of CN = Quennix good is not one that release/signers.txt lists: add "
                      f"the line \"{good} CN = Quennix good\" to it, commit, and release again")
        no_line = (f"release: line {header.count(chr(10)) + 1} of release/signers.txt is no comment, blank line, or "
                   "fingerprint and name")
        not_committed = ("release: the tree has changes not committed: a signed release is of a commit, or no one "
                         "could check it against the source; commit them first")
        cases = [
            ("as openssl prints it, after a comment and a blank line",
             f"# The maker's\n\n{printed.split('=', 1)[1]} Quennix good\n", not_committed),
            ("in lower case without colons, a comment after it", f"{good} Quennix good  # since 2026\n", not_committed),
            ("with its name, on a line that ends in CR LF", f"{good} Quennix good\r\n", not_committed),
            ("in a comment", f"# {good} Quennix good\n", not_listed),
            ("after another fingerprint", f"{'0' * 64} {good}\n", not_listed),
            # Lines that are no fingerprint and name refuse the whole list.
            ("alone on its line, with no name", f"{good}\n", no_line),
            ("a digit short", f"{good[:-1]} Quennix good\n", no_line),
        ]
        stray.write_text("stray\n")
        try:
            for case, line, error in cases:
                with self.subTest(case):
                    signers.write_text(header + line)
                    subprocess.run([*git(self.source), "commit", "-q", "-m", case, signers], check=True,
                                   capture_output=True)
                    self.assertEqual(self.refused(self.release(**self.signing())), (1, [error]))
        finally:
            stray.unlink()
            subprocess.run([*git(self.source), "reset", "-q", "--hard", self.commit], check=True)

    def test_a_signed_release_is_of_a_commit(self):
        """A signed release of a tree with a file changed, or with one that git
        does not know, or of a tree without git, is refused before it signs."""
        text, unknown = self.source / "src/main-setup.cpp", self.source / "src/notes.txt"
        original = text.read_bytes()

        @contextlib.contextmanager
        def changed():
            text.write_bytes(original + b"\n")
            try:
                yield
            finally:
                text.write_bytes(original)

        @contextlib.contextmanager
        def not_known():
            unknown.write_text("notes\n")
            try:
                yield
            finally:
                unknown.unlink()

        not_committed = ("release: the tree has changes not committed: a signed release is of a commit, or no one "
                         "could check it against the source; commit them first")
        cases = [
            ("a file changed", changed, not_committed),
            ("a file git does not know", not_known, not_committed),
            ("no git", self.without_git, "release: git finds no commit here: a signed release is of a commit, or no "
                                         "one could check it against the source"),
        ]
        self.assertEqual(self.release(self.stages).returncode, 0)
        for case, tree, error in cases:
            with self.subTest(case), tree():
                before = self.released()
                run = self.release(self.stages, **self.signing())
                self.assertEqual(self.refused(run), (1, [error]))
                self.assertNotIn("osslsigncode sign ", self.arguments.read_text())
                self.assertEqual(self.released(), before)
                self.assertEqual(leftovers(self.source), [])

    def test_what_git_status_hides_reaches_no_signed_release(self):
        """A maker's clone whose index hides a change from git status, by
        skip-worktree or assume-unchanged: a release/signers.txt that lists
        another certificate lets it sign nothing, as the list is the commit's;
        a changed source file stops a signed release before it signs, and an
        unsigned one says the tree has changes. A file that git ignores, and
        the build would read, reaches no release."""
        signers, source_file, readme = (self.source / path for path in
                                        ("release/signers.txt", "src/main-setup.cpp", "README.md"))
        listing_other = signers.read_text() + f"{fingerprint(self.pki / 'other.pem')} Quennix other\n"
        flags = ("--skip-worktree", "--assume-unchanged")

        @contextlib.contextmanager
        def hidden(path, data, flag):
            """path holding data in the working tree, which git status does not show."""
            original = path.read_bytes()
            path.write_bytes(data)
            subprocess.run([*git(self.source), "update-index", flag, path], check=True)
            try:
                self.assertEqual(subprocess.run([*git(self.source), "status", "--porcelain"], check=True,
                                                capture_output=True, text=True).stdout, "")
                yield
            finally:
                subprocess.run([*git(self.source), "update-index", f"--no-{flag[2:]}", path], check=True)
                path.write_bytes(original)

        not_committed = ("release: the tree has changes not committed: a signed release is of a commit, or no one "
                         "could check it against the source; commit them first")
        cases = [
            ("release/signers.txt listing another certificate, skip-worktree", signers, listing_other.encode(),
             "--skip-worktree", "other.p12",
             "release: the certificate of CN = Quennix other is not one that release/signers.txt lists: add the "
             f"line \"{fingerprint(self.pki / 'other.pem')} CN = Quennix other\" to it, commit, and release again"),
            *((f"a source file changed, {flag}", source_file, source_file.read_bytes() + b"\n", flag, "good.p12",
               not_committed) for flag in flags),
        ]
        self.assertEqual(self.release(self.stages).returncode, 0)
        for case, path, data, flag, p12, error in cases:
            with self.subTest(case), hidden(path, data, flag):
                before = self.released()
                run = self.release(self.stages, **self.signing(p12=p12))
                self.assertEqual(self.refused(run), (1, [error]))
                self.assertNotIn("osslsigncode sign ", self.arguments.read_text())
                self.assertEqual(self.released(), before)
                self.assertEqual(leftovers(self.source), [])
        # A later commit that the working tree lacks, hidden: the tree built is
        # the first commit's, whose build is kept.
        original = readme.read_bytes()
        readme.write_bytes(original + b"\nLater.\n")
        later = commit(self.source, "Later")
        folder = self.source / "build/release"
        try:
            for flag in flags:
                with self.subTest(f"unsigned, {flag}"), hidden(readme, original, flag):
                    run = self.release()
                    self.assertEqual(run.returncode, 0, run.stderr)
                    self.assertIn("release: the tree has changes not committed, which the ZIP's comment and the "
                                  "buildinfo say after the commit\n", run.stderr)
                    with zipfile.ZipFile(folder / f"{NAME}.zip") as packed:
                        self.assertEqual(packed.comment.decode(), f"{later} (with changes not committed)")
                    self.assertIn(f"\nGit-Commit: {later} (with changes not committed)\n",
                                  (folder / f"{NAME}.buildinfo").read_text())
        finally:
            subprocess.run([*git(self.source), "reset", "-q", "--hard", self.commit], check=True)
        # CMake reads CMakeUserPresets.json beside CMakePresets.json: one it
        # cannot parse fails any build that sees it.
        presets = self.source / "CMakeUserPresets.json"
        presets.write_text("{ not JSON\n")
        exclude = self.source / ".git/info/exclude"
        excluded = exclude.read_text()
        exclude.write_text(excluded + "/CMakeUserPresets.json\n")
        try:
            for case, signing in [("unsigned", {}), ("signed", self.signing())]:
                with self.subTest(f"a file that git ignores, {case}"):
                    run = self.release(**signing)
                    self.assertEqual(run.returncode, 0, run.stderr)
                    self.assertNotIn("changes not committed", run.stderr)
                    with zipfile.ZipFile(folder / f"{NAME}.zip") as packed:
                        self.assertEqual(packed.comment.decode(), self.commit)
        finally:
            exclude.write_text(excluded)
            presets.unlink()

    def test_a_signature_or_stamp_that_does_not_verify_stops_the_release(self):
        """SHA256SUMS.p7s changed after signing, and its time stamp from a server
        that no trusted root vouches for, or of other bytes: the release stops
        before it takes the place of the earlier one, which stays whole."""
        stamped = self.signing(SIGN_TIMESTAMP_URL=self.tsa)
        cases = [
            ("SHA256SUMS.p7s changed after signing", "openssl", "release: the signature of SHA256SUMS does not verify: "),
            ("a time stamp by a server that no trusted root vouches for", "curl to another server",
             "release: the time stamp of SHA256SUMS.p7s does not verify: certificate verify error: "),
            ("a time stamp of other bytes", "curl of other bytes",
             "release: the time stamp of SHA256SUMS.p7s does not verify: message imprint mismatch"),
        ]
        self.assertEqual(self.release(self.stages, **stamped).returncode, 0)
        self.assertIn(pathlib.Path("SHA256SUMS.p7s.tsr"), self.released())
        for case, kind, error in cases:
            with self.subTest(case):
                before = self.released()
                shim = spoiling(pathlib.Path(self.scratch.name) / kind.replace(" ", "-"), kind, self.untrusted_tsa)
                run = run_release(self.source, self.stages, PATH=f"{shim}:{os.environ['PATH']}", **stamped)
                self.assertEqual(run.returncode, 1)
                self.assertTrue(run.stderr.splitlines()[-1].startswith(error), run.stderr)
                self.assertEqual(self.released(), before)
                self.assertEqual(leftovers(self.source), [])

    def test_entries_carry_the_commits_time(self):
        """Without SOURCE_DATE_EPOCH: a source with no git history cannot be
        released; a git checkout's ZIP carries the time of its commit."""
        folder = self.source / "build/release"
        before = self.released()
        for case, changes, error in [
            ("no git history", {"SOURCE_DATE_EPOCH": None},
             "release: no time for the ZIP's entries: SOURCE_DATE_EPOCH is not set, and git finds no commit here"),
            ("not a number", {"SOURCE_DATE_EPOCH": "yesterday"},
             "release: SOURCE_DATE_EPOCH is not a number of seconds: yesterday"),
        ]:
            with self.subTest(case), self.without_git():
                self.assertEqual(self.refused(run_release(self.source, **changes)), (1, [error]))
                self.assertEqual(self.released(), before)
        subprocess.run([*git(self.source), "commit", "-q", "--allow-empty", "-m", "Later"], check=True,
                       env=dict(os.environ, GIT_COMMITTER_DATE="@1600000000 +0200"))
        try:
            later = subprocess.run([*git(self.source), "rev-parse", "HEAD"], check=True, capture_output=True,
                                   text=True).stdout.strip()
            self.assertEqual(run_release(self.source, SOURCE_DATE_EPOCH=None).returncode, 0)
        finally:
            subprocess.run([*git(self.source), "reset", "-q", "--soft", "HEAD~1"], check=True)
        self.assertEqual({time_ for _, time_, _ in entries(folder / f"{NAME}.zip")}, {time.gmtime(1600000000)[:6]})
        with zipfile.ZipFile(folder / f"{NAME}.zip") as packed:
            self.assertEqual(packed.comment.decode(), later)


def git(folder):
    return ["git", "-C", folder, "-c", "user.name=Maker", "-c", "user.email=maker@example.com"]


def readme_toolchain():
    """docs/verifying.md's toolchain table, as package and version."""
    return re.findall(r"^\| ([^ |]+) \| ([^ |]+) \|$", (SOURCE / "docs/verifying.md").read_text().split(
        "| toolchain package | version |", 1)[1].split("\n\n", 1)[0], re.MULTILINE)


class BuildRoot(unittest.TestCase):
    """The build root that releases build in, on a copy of the source: a
    pinned version that the archive lacks, a pin file that pulls in a package
    it does not pin, and a release that depends on neither the machine's
    toolchain nor the run."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.root = pathlib.Path(cls.scratch.name)
        cls.source = cls.root / "source"
        cls.source.mkdir()
        copy_source(SOURCE, cls.source)
        assert run_release(cls.source).returncode == 0

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_a_pinned_version_the_archive_lacks_stops_the_release(self):
        folder, pins = self.source / "build/release", self.source / PINS
        before = {path: path.read_bytes() for path in folder.rglob("*") if path.is_file()}
        original = pins.read_text()
        self.assertIn("\ncmake 3.25.1-1\n", original)
        pins.write_text(original.replace("\ncmake 3.25.1-1\n", "\ncmake 3.25.1-99\n"))
        try:
            run = run_release(self.source)
        finally:
            pins.write_text(original)
        self.assertEqual(run.returncode, 1)
        self.assertEqual([line for line in (run.stdout + run.stderr).splitlines() if line.startswith("release:")],
                         [f"release: the archive has no cmake 3.25.1-99, which {PINS} pins"])
        self.assertEqual({path: path.read_bytes() for path in folder.rglob("*") if path.is_file()}, before)
        self.assertEqual(list(BUILD_ROOTS.glob("new-root.*")), [])

    def test_a_root_that_pulls_in_a_package_not_pinned(self):
        """A pin file that names file alone, which pulls in libmagic1 and
        libmagic-mgc: making its root, an essential one in a roots folder of
        its own, stops with one line and leaves no root."""
        folder = self.root / "few-pins"
        (folder / "release").mkdir(parents=True)
        (folder / PINS).write_text("debian bookworm\n\nfile 1:5.44-3\n")
        roots = folder / "roots"
        run = subprocess.run(["bash", "-c", 'fail() { echo "release: $*" >&2; exit 1; }; source "$0/require.sh" && '
                              'source "$0/build-root.sh" && make_root', SOURCE / "scripts"], cwd=folder,
                             env=dict(os.environ, BUILD_ROOTS=str(roots)), capture_output=True, text=True,
                             timeout=600)
        self.assertEqual((run.returncode, run.stderr.splitlines()),
                         (1, [f"release: the pinned packages pull in libmagic-mgc libmagic1, which {PINS} does not pin"]))
        self.assertEqual(sorted(path.name for path in roots.iterdir()), ["roots.lock"])

    def test_the_machines_toolchain_is_not_used(self):
        """With the machine's CMake, make, zip, compiler and linker each in
        place of one that fails, and build variables that change the bytes
        set, the release, built afresh, has the same bytes still, and its
        buildinfo names the root's packages, not the machine's."""
        fake = self.root / "no-toolchain"
        fake.mkdir()
        for tool in ("cmake", "make", "zip", "x86_64-w64-mingw32-gcc", "x86_64-w64-mingw32-g++",
                     "x86_64-w64-mingw32-windres", "x86_64-w64-mingw32-ld"):
            (fake / tool).write_text('#!/bin/sh\necho "the machine\'s $0 ran" >&2\nexit 1\n')
            (fake / tool).chmod(0o755)
        folder = self.source / "build/release"
        self.assertEqual(run_release(self.source).returncode, 0)
        built = (folder / NAME / "main-setup.exe").read_bytes()
        run = run_release(self.source, PATH=f"{fake}:{os.environ['PATH']}", CFLAGS="-O0 -g", CXXFLAGS="-O0 -g",
                          LDFLAGS="-Wl,--build-id", BUILD_ROOTS=str(building_afresh(self.root / "toolchain-roots")))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual((folder / NAME / "main-setup.exe").read_bytes(), built)
        info = deb822((folder / f"{NAME}.buildinfo").read_text())
        depends = info["Installed-Build-Depends"]
        self.assertEqual([package.rstrip(",") for package in depends], root_packages(self.source))
        self.assertTrue(all(package.endswith(",") for package in depends[:-1]))
        self.assertLessEqual({f"{package} (= {version})" for package, version in readme_toolchain()},
                             {package.rstrip(",") for package in depends})
        self.assertEqual((info["Distribution"], info["Build-Date"]), ("bookworm", "Thu, 01 Jan 2026 00:00:00 +0000"))
        shipped = [f"{NAME}.zip", f"{NAME}/README.txt", f"{NAME}/main-setup.exe"]
        self.assertEqual(info["Checksums-Sha256"], [
            f"{hashlib.sha256((folder / file).read_bytes()).hexdigest()} {(folder / file).stat().st_size} {file}"
            for file in shipped])

    def test_two_releases_give_the_same_zip(self):
        """The second a few seconds later, built afresh with the sources
        touched, in another time zone and under a umask that takes all rights
        from the others."""
        folder = self.source / "build/release"
        self.assertEqual(run_release(self.source).returncode, 0)
        sums = (folder / "SHA256SUMS").read_text()
        time.sleep(2)
        for path in (self.source / "src").iterdir():
            path.touch()
        again = run_release(self.source, umask=0o077, TZ="Asia/Shanghai",
                            BUILD_ROOTS=str(building_afresh(self.root / "again-roots")))
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertEqual((folder / "SHA256SUMS").read_text(), sums)
        when = time.gmtime(EPOCH)[:6]
        self.assertEqual(entries(folder / f"{NAME}.zip"), [(f"{NAME}/", when, "0o40755"),
                                                           (f"{NAME}/README.txt", when, "0o100644"),
                                                           (f"{NAME}/main-setup.exe", when, "0o100755")])



if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], *sys.argv[5:]])
