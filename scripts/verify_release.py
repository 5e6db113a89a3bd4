"""The rules of scripts/verify-release, each a function of its own, run from the
root of a clone of the source:

    python3 scripts/verify_release.py FILE [ROOT.pem]

FILE is a release ZIP, a bundle (told by its resources, whatever it is called)
or a main-setup.exe. Each step prints what it found in lines that start with
"verify-release:"; the last line is the verdict, and the status is 0 only when
FILE is the build of its commit and, for a ZIP with its signed SHA256SUMS
beside it or a bundle, vouched for by a signer that release/signers.txt names
at that commit.
"""

import calendar
import hashlib
import os
import pathlib
import re
import ssl
import subprocess
import sys
import tempfile
import time
import zipfile
import zlib

import pefile

SYSTEM_CERTIFICATES = "/etc/ssl/certs/ca-certificates.crt"
PINS = "release/build-root.txt"
SIGNERS = "release/signers.txt"
STAGES = ("1.bat", "2.bat", "3.exe")
# What a bundle carries, as its resources 1 to 4.
CARRIED = ("main-setup.exe", *STAGES)


class Refused(Exception):
    """FILE cannot be vouched for, for the reason that is the exception's text:
    the verdict, without the "verify-release: " before it."""


def say(line):
    print(f"verify-release: {line}", flush=True)


def run(*command, check=False, **options):
    return subprocess.run([str(arg) for arg in command], capture_output=True, text=True, check=check, **options)


def openssl_error(text, default):
    """What OpenSSL's messages say went wrong: a certificate's error, else the
    reason of the first error, else the first line that is no note."""
    lines = [line.strip() for line in text.splitlines() if line.strip()]
    for line in lines:
        if "Verify error:" in line:
            return line.split("Verify error:", 1)[1]
    for line in lines:
        if ":error:" in line and len(line.split(":")) > 5:
            return line.split(":")[5]
    return next((line for line in lines if not line.startswith(("Using configuration", "CMS Verification",
                                                                 "Verification:"))), default)


# The download.

def read_zip(file, shown):
    """The ZIP's entries, in the order of its central directory, as (name, bytes),
    and its comment. Each entry is read through the central directory by its
    own record, never looked up by name; a ZIP that cannot be read whole is
    refused."""
    try:
        with zipfile.ZipFile(file) as packed:
            entries = []
            for info in packed.infolist():
                if info.flag_bits & 0x1:
                    raise Refused(f"{shown} is not a release: its entry {info.filename!r} is encrypted")
                entries.append((info.filename, packed.read(info)))
            return entries, packed.comment
    except Refused:
        raise
    except (zipfile.BadZipFile, zlib.error, NotImplementedError, RuntimeError, ValueError, EOFError,
            OSError) as error:
        raise Refused(f"{shown} is not a ZIP that can be read whole: {error}") from None


def read_bundle(data):
    """The four files that a bundle carries, RCDATA resources 1 to 4 of its
    image, as {name: bytes}, and the Comments of its version information,
    where the release writes its commit; None when data is no bundle."""
    try:
        image = pefile.PE(data=data)
    except pefile.PEFormatError:
        return None
    found, directory = {}, getattr(image, "DIRECTORY_ENTRY_RESOURCE", None)
    for kind in directory.entries if directory else []:
        if kind.id == pefile.RESOURCE_TYPE["RT_RCDATA"]:
            for resource in kind.directory.entries:
                language = resource.directory.entries[0].data.struct
                found[resource.id] = image.get_data(language.OffsetToData, language.Size)
    if not set(range(1, 5)) <= set(found):
        return None
    comments = next((table.entries[b"Comments"] for info in getattr(image, "FileInfo", [[]])[0]
                     if info.Key == b"StringFileInfo" for table in info.StringTable if b"Comments" in table.entries),
                    b"")
    return {name: found[number] for number, name in enumerate(CARRIED, 1)}, comments


def named_commit(comment, shown, where):
    """The commit that the text that the release writes where names: the
    commit's 40-digit id alone."""
    text = comment.decode("ascii", "replace")
    if re.fullmatch(r"[0-9a-f]{40} \(with changes not committed\)", text):
        raise Refused(f"{shown} is the build of a tree with changes not committed to commit {text[:40]}, "
                      "which no source can check")
    if not re.fullmatch(r"[0-9a-f]{40}", text):
        raise Refused(f"{shown} names no commit in {where}, so no source can check it"
                      + (f" (its comment: {text!r})" if text else ""))
    return text


# The source.

def git(*args):
    return run("git", "--git-dir=.git", *args)


def checked_out_commit():
    said = git("rev-parse", "--verify", "-q", "HEAD^{commit}")
    if said.returncode != 0:
        raise Refused(f"{os.getcwd()} is not a git checkout with a commit, which verify-release checks")
    return said.stdout.strip()


def require_commit(commit, shown):
    """Refuses, naming what to fetch, when this clone lacks the commit, or has
    it on no branch of origin, the remote it was cloned from. The commit's
    signers list says who may sign: a commit fetched by its id may come from
    any fork of the repository that its host serves, and a local branch, a
    tag or another remote's branch (a contributor's fork, a pull request
    checked out) from anyone."""
    fetch = "fetch the project's branches (git fetch origin) and run verify-release again"
    if git("cat-file", "-e", f"{commit}^{{commit}}").returncode != 0:
        raise Refused(f"{shown} names commit {commit}, which this clone lacks: {fetch}")
    if not git("for-each-ref", "--contains", commit, "refs/remotes/origin").stdout:
        raise Refused(f"{shown} names commit {commit}, which is on no branch of origin, the remote this clone was "
                      f"made from, so nothing here says the project made it: {fetch}")


def read_signers(text):
    """The fingerprints that a signers list names, each with its name: SHA-256
    fingerprints in small letters without colons."""
    signers = {}
    for number, line in enumerate(text.splitlines(), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        fingerprint, name = (line.split(None, 1) + [""])[:2]
        fingerprint = fingerprint.replace(":", "").lower()
        if not re.fullmatch(r"[0-9a-f]{64}", fingerprint):
            raise Refused(f"line {number} of {SIGNERS} is no SHA-256 fingerprint: {line}")
        signers[fingerprint] = name.strip() or fingerprint
    return signers


def signers_at(commit):
    """The signers that release/signers.txt names at the commit; none when it
    has no such file."""
    said = git("show", f"{commit}:{SIGNERS}")
    return read_signers(said.stdout) if said.returncode == 0 else {}


def commit_time(commit):
    return git("log", "-1", "--format=%ct", commit).stdout.strip()


# The build, in the build root, with scripts/build-root.sh's functions.

SCRIPTS = pathlib.Path(__file__).resolve().parent


def in_build_root(source, script, *args):
    """Runs script with the build root's functions, in source, a tree of the
    commit's, whose pin file names the root; the root is made first when
    there is none. A failure is a refusal, with the script's last word."""
    said = subprocess.run(["bash", "-c", 'fail() { echo "$*" >&2; exit 1; }; source "$0/require.sh" && '
                           'source "$0/build-root.sh" && cd "$1" && script=$2 && shift 2 && make_root && eval "$script"',
                           SCRIPTS, source, script, *map(str, args)], stderr=subprocess.PIPE, text=True)
    if said.returncode != 0:
        lines = said.stderr.strip().splitlines()
        raise Refused(f"the build of the commit's tree failed: {lines[-1] if lines else 'no word why'}")


def build(commit, scratch):
    """The release folder that the commit's tree builds to, in the root of its
    pin file: returns the folder that holds it, and its name."""
    source, out = scratch / "source", scratch / "out"
    source.mkdir()
    out.mkdir()
    archive = subprocess.run(["git", "--git-dir=.git", "archive", commit], stdout=subprocess.PIPE, check=True)
    subprocess.run(["tar", "-C", source, "-xf", "-"], input=archive.stdout, check=True)
    in_build_root(source, 'build_in_root "$PWD" "$1"', out)
    built = out / "release"
    return built, next(built.iterdir()).name


def print_toolchain(source):
    """The toolchain that the commit's pin file pins, to set beside a release's
    buildinfo when the launcher differs."""
    said = run("bash", "-c", 'source "$0/build-root.sh" && cd "$1" && pinned_suite && pinned_toolchain',
               SCRIPTS, source)
    suite, *packages = said.stdout.splitlines()
    say(f"built in Debian {suite} with the toolchain that {PINS} pins:")
    for package in packages:
        name, version = package.split()
        print(f"  {name:<28} {version}", flush=True)


# Signatures.

class Signature:
    """A signature as verified: who signed (subject), the signer's
    certificate's SHA-256 fingerprint, and why it does not verify (empty when
    it does)."""

    def __init__(self, subject="", fingerprint="", why=""):
        self.subject, self.fingerprint, self.why = subject, fingerprint, why

    def __bool__(self):
        return bool(self.subject)


def fingerprint(pem):
    return hashlib.sha256(ssl.PEM_cert_to_DER_cert(pem)).hexdigest()


def certificates(pem_text):
    return re.findall(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----\n?", pem_text, re.S)


def issuer_and_serial(pem):
    said = run("openssl", "x509", "-noout", "-issuer", "-serial", "-nameopt", "compat", input=pem)
    issuer, serial = said.stdout.splitlines()
    return issuer.removeprefix("issuer="), serial.removeprefix("serial=")


def exe_signature(name, exe, trusted, against, scratch):
    """Verifies the executable's Authenticode signature and its time stamp,
    says what it found, and returns the signature (empty when unsigned)."""
    log = run("osslsigncode", "verify", "-in", exe, "-CAfile", trusted, "-TSA-CAfile", trusted)
    text = log.stdout + log.stderr
    if re.search(r"^No signature found", text, re.M):
        say(f"{name} is unsigned")
        return Signature()
    signer = re.search(r"^Signer's certificate:\n(?:.*\n)*?\s*Subject: (.*)\n\s*Issuer : (.*)\n\s*Serial : (.*)",
                       text, re.M)
    subject, issuer, serial = signer.groups() if signer else ("", "", "")
    stamp = re.search(r"^\s*Timestamp time: (.*)", text, re.M)
    stamped = f"time-stamped {stamp.group(1)}" if stamp else "not time-stamped"
    certificate = signer_certificate(exe, issuer, serial, scratch)
    signature = Signature(subject or "an unknown signer", fingerprint(certificate) if certificate else "")
    if log.returncode == 0 and re.search(r"^Timestamp Server Signature verification: failed", text, re.M):
        say(f"{name} is signed by {subject}, {stamped}; the signature verifies against {against}, but its time "
            "stamp does not, so the signature stops being valid when its certificate expires")
        signature.why = "its time stamp does not verify"
    elif log.returncode == 0:
        say(f"{name} is signed by {subject}, {stamped}; the signature verifies against {against}")
    else:
        why = re.search(r"^[ \t]*(.*(?:Error:|failed).*)", text, re.M)
        why = "the file has changed since it was signed" if "MISMATCH" in text else why.group(1) if why else ""
        say(f"{name} is signed{f' by {subject}' if subject else ''}{f', {stamped}' if stamp else ''}; "
            f"the signature does not verify against {against}: {why}")
        signature.why = why or "it does not verify"
    return signature


def signer_certificate(exe, issuer, serial, scratch):
    """The certificate in the executable's signature with that issuer and
    serial number, as PEM; empty when there is none."""
    extracted = scratch / "signature.p7"
    extracted.unlink(missing_ok=True)
    run("osslsigncode", "extract-signature", "-in", exe, "-out", extracted)
    if not extracted.exists():
        return ""
    said = run("openssl", "pkcs7", "-inform", "DER", "-in", extracted, "-print_certs")
    return next((pem for pem in certificates(said.stdout) if issuer_and_serial(pem) == (issuer, serial)), "")


def stamp_time(stamp, signed, trusted, at=None):
    """The time, in seconds since 1970, at which the RFC 3161 time stamp, a
    TimeStampResp in DER, says it saw the bytes of the file signed; None with
    the reason when the stamp does not verify against trusted."""
    check = run("openssl", "ts", "-verify", "-data", signed, "-in", stamp, "-CAfile", trusted,
                *(["-attime", at] if at else []))
    if check.returncode != 0:
        return None, openssl_error(check.stdout + check.stderr, "it does not verify")
    said = run("openssl", "ts", "-reply", "-in", stamp, "-text").stdout
    when = re.search(r"^Time stamp: (\w+ +\d+ \d+:\d+:\d+)(?:\.\d+)? (\d+) GMT$", said, re.M)
    if not when:
        return None, "it names no time"
    return calendar.timegm(time.strptime(f"{when.group(1)} {when.group(2)}", "%b %d %H:%M:%S %Y")), ""


def sums_signature(folder, trusted, against, scratch, at=None):
    """Verifies SHA256SUMS.p7s, the detached CMS signature of SHA256SUMS in
    folder, and says what it found. With SHA256SUMS.p7s.tsr beside it, an RFC
    3161 time stamp of SHA256SUMS.p7s's bytes, the signature is checked as of
    the stamp's time, so that it outlasts its certificate; at, seconds since
    1970, is the time of the check (now by default). Returns the signature,
    empty when it cannot say who signed."""
    p7s, tsr, signer = folder / "SHA256SUMS.p7s", folder / "SHA256SUMS.p7s.tsr", scratch / "sums-signer.pem"
    stamped, when = "not time-stamped", at
    if tsr.exists():
        when, why = stamp_time(tsr, p7s, trusted, at)
        if when is None:
            say(f"SHA256SUMS is signed; its time stamp, SHA256SUMS.p7s.tsr, does not verify against {against}: "
                f"{why}")
            return Signature("its signer", why="the time stamp of SHA256SUMS's signature does not verify")
        stamped = f"time-stamped {time.strftime('%b %d %H:%M:%S %Y GMT', time.gmtime(when))}"
    # -purpose any checks the chain to a trusted root, whatever the signer's
    # certificate is for: what makes the signer the maker is its fingerprint
    # in the signers list, and its extended key usage is checked below.
    check = run("openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", p7s, "-content",
                folder / "SHA256SUMS", "-CAfile", trusted, "-purpose", "any", "-signer", signer, "-out", os.devnull,
                *(["-attime", when] if when else []))
    if check.returncode != 0:
        why = openssl_error(check.stderr, "it does not verify")
        if "certificate has expired" in why:
            why = "the certificate of its signer has expired" + (
                "" if tsr.exists() else ", and no time stamp (SHA256SUMS.p7s.tsr) shows it signed before")
            say(f"SHA256SUMS is signed, {stamped}; the signature does not verify against {against}: {why}")
            return Signature("its signer", why=f"the signature of SHA256SUMS does not verify: {why}")
        say(f"SHA256SUMS is signed, {stamped}; the signature does not verify against {against}: {why}")
        return Signature("its signer", why="the signature of SHA256SUMS does not verify")
    pem = signer.read_text()
    subject = run("openssl", "x509", "-noout", "-subject", "-nameopt", "compat", input=pem).stdout.strip()
    subject = subject.removeprefix("subject=")
    signature = Signature(subject, fingerprint(pem))
    usage = run("openssl", "x509", "-noout", "-ext", "extendedKeyUsage", input=pem).stdout
    if "Code Signing" not in usage:
        say(f"SHA256SUMS is signed by {subject}, {stamped}, with a certificate that is not for code signing")
        signature.why = "the certificate that signed SHA256SUMS is not for code signing"
    else:
        say(f"SHA256SUMS is signed by {subject}, {stamped}; the signature verifies against {against}"
            + (", as of that time" if tsr.exists() else ""))
    return signature


def without_signature(exe, signature, out):
    """exe with its signature removed, in out, when it has one; else exe. out
    is missing when osslsigncode cannot remove it."""
    if not signature:
        return exe
    out.unlink(missing_ok=True)
    run("osslsigncode", "remove-signature", "-in", exe, "-out", out)
    return out


def listed(signature, signers):
    """How the verdict says that the signers list names the signature's
    certificate; empty when it does not."""
    name = signers.get(signature.fingerprint)
    return f"listed in {SIGNERS} as {name}" if name else ""


# SHA256SUMS.

def read_sums(text):
    """SHA256SUMS as sha256sum --check reads it: "SUM  NAME", "SUM *NAME" or
    "SHA256 (NAME) = SUM", a CR before the line's end left out, and a line
    that starts with a backslash with its name unescaped. Returns {name: sum};
    a line that it cannot read, or a name listed with two sums, is refused."""
    sums = {}
    for number, line in enumerate(text.split("\n"), 1):
        line = line.removesuffix("\r")
        if not line:
            continue
        if plain := re.fullmatch(r"\\?([0-9a-fA-F]{64}) [ *](.+)", line):
            sum_, name = plain.groups()
        elif tagged := re.fullmatch(r"\\?SHA256 \((.+)\) = ([0-9a-fA-F]{64})", line):
            name, sum_ = tagged.groups()
        else:
            raise Refused(f"line {number} of SHA256SUMS is not one that sha256sum --check reads")
        if line.startswith("\\"):
            name = re.sub(r"\\([\\n])", lambda escape: "\n" if escape.group(1) == "n" else "\\", name)
        if sums.setdefault(name, sum_.lower()) != sum_.lower():
            raise Refused(f"SHA256SUMS lists {name} twice, with two sums")
    return sums


# The verdict.

class Check:
    """One check of FILE, a release ZIP, the bundle or a main-setup.exe,
    against the source, in the folder scratch; at, seconds since 1970, is the
    time it is made as (now by default)."""

    def __init__(self, file, shown, root, root_shown, scratch, at=None):
        self.file, self.shown, self.scratch, self.at = file, shown, scratch, at
        self.trusted = scratch / "trusted.pem"
        self.trusted.write_text((root.read_text() if root else "") + pathlib.Path(SYSTEM_CERTIFICATES).read_text())
        self.against = f"{root_shown} and the system's certificates" if root else "the system's certificates"

    def verdict(self):
        """The verdict for FILE; raises Refused for a refusal."""
        if self.file.name.endswith(".zip"):
            self.entries, comment = read_zip(self.file, self.shown)
            self.commit = named_commit(comment, self.shown, "its ZIP comment")
            require_commit(self.commit, self.shown)
            self.where = "which its ZIP comment names"
        elif bundle := read_bundle(self.file.read_bytes()):
            return self.bundle_verdict(*bundle)
        else:
            self.entries, self.commit = None, checked_out_commit()
            self.where = "the commit checked out, since an executable names no commit"
        self.signers = signers_at(self.commit)
        self.built, self.name = build(self.commit, self.scratch)
        folder = self.built / self.name
        differs, failed = [], []
        exe = self.file
        stages = {}
        if self.entries is not None:
            # A user's download holds the maker's stages in place of the note.
            inside = {entry.removeprefix(f"{self.name}/"): data for entry, data in self.entries
                      if entry.startswith(f"{self.name}/")}
            stages = {stage: inside[stage] for stage in STAGES if stage in inside}
            if stages:
                (folder / "README.txt").unlink()
                for stage, data in stages.items():
                    (folder / stage).write_bytes(data)
            files = {path.name for path in folder.iterdir()} | (set(STAGES) if stages else set())
            expected = sorted([f"{self.name}/", *(f"{self.name}/{file}" for file in files)])
            if [entry for entry, _ in self.entries] != expected:
                differs.append("the list of entries")
            for entry, data in self.entries:
                short = entry.removeprefix(f"{self.name}/")
                if entry in expected and short and short not in ("main-setup.exe", *STAGES) and \
                        data != (folder / short).read_bytes():
                    differs.append(entry)
            if "main-setup.exe" not in inside:
                raise Refused(f"{self.shown} is not the build of commit {self.commit}: it holds no "
                              f"{self.name}/main-setup.exe")
            exe = self.scratch / "shipped.exe"
            exe.write_bytes(inside["main-setup.exe"])

        if self.launcher_differs(exe, folder):
            differs.insert(0, "main-setup.exe")
        if self.launcher.why:
            failed.append("main-setup.exe")
        if "3.exe" in stages and not self.stage3_verifies(folder / "3.exe", "SHA256SUMS"):
            failed.append("3.exe")

        if self.entries is None and not differs:
            say_working_tree()
        if differs:
            raise Refused(f"{self.shown} is not the build of commit {self.commit}: it differs in {', '.join(differs)}")
        if failed:
            raise Refused(f"{self.shown} is the build of commit {self.commit}, but the signature of "
                          f"{' and '.join(failed)} does not verify")
        if self.entries is None:
            return self.signed_by_a_listed_signer()
        sums = self.file.parent / "SHA256SUMS"
        if sums.exists() and sums.with_name("SHA256SUMS.p7s").exists():
            return self.vouched_for_by_sums()
        if not stages:
            return self.packed_by_the_commit()
        why = ("there is no SHA256SUMS beside it" if not sums.exists() else "the release is unsigned"
               if not self.launcher else "SHA256SUMS is not signed: there is no SHA256SUMS.p7s beside it")
        raise Refused(f"{self.shown} is the build of commit {self.commit}, but not vouched for: {why}")

    def launcher_differs(self, exe, folder):
        """Whether the shipped launcher exe, its signature removed, differs from
        the build's in folder; sets self.launcher to its signature."""
        self.launcher = exe_signature("main-setup.exe", exe, self.trusted, self.against, self.scratch)
        unsigned = without_signature(exe, self.launcher, self.scratch / "unsigned.exe")
        if unsigned.exists() and unsigned.read_bytes() == (folder / "main-setup.exe").read_bytes():
            return False
        print_toolchain(self.scratch / "source")
        return True

    def stage3_verifies(self, exe, vouching):
        """Says whose signature 3.exe carries, when not the launcher's signer's,
        and returns whether it verifies, if it has one; vouching is what
        vouches for its bytes."""
        stage3 = exe_signature("3.exe", exe, self.trusted, self.against, self.scratch)
        if stage3 and not stage3.why and stage3.fingerprint != self.launcher.fingerprint:
            say(f"3.exe keeps its maker's signature, by {stage3.subject}, "
                f"{listed(stage3, self.signers) or f'whom {SIGNERS} does not list'}; {vouching} vouches for its bytes")
        return not stage3.why

    def bundle_verdict(self, carried, comments):
        """A bundle: vouched for when its signature, by a signer that the list
        at the commit that it names lists, verifies; the launcher it carries is
        the commit's build, signed by a listed signer; and it is, its signature
        removed, byte for byte the bundle that the commit builds around the
        files it carries. Its signature then vouches for the stages."""
        self.commit = named_commit(comments, self.shown, "the Comments of its version information")
        require_commit(self.commit, self.shown)
        self.signers = signers_at(self.commit)
        names = f"{self.shown} names commit {self.commit}, but is not vouched for"
        bundle = exe_signature(self.file.name, self.file, self.trusted, self.against, self.scratch)
        if not bundle:
            raise Refused(f"{names}: it is unsigned")
        if bundle.why:
            raise Refused(f"{names}: its signature does not verify")
        if not listed(bundle, self.signers):
            raise Refused(f"{names}: it is signed by {bundle.subject}, whom {SIGNERS} at that commit does not list")
        self.built, self.name = build(self.commit, self.scratch)
        folder = self.built / self.name
        shipped = self.scratch / "shipped.exe"
        shipped.write_bytes(carried["main-setup.exe"])
        if self.launcher_differs(shipped, folder):
            raise Refused(f"{self.shown} is not the build of commit {self.commit}: it differs in main-setup.exe")
        if self.launcher.why:
            raise Refused(f"{names}: the signature of the main-setup.exe it carries does not verify")
        if not listed(self.launcher, self.signers):
            raise Refused(f"{names}: the main-setup.exe it carries is "
                          + (f"signed by {self.launcher.subject}, whom {SIGNERS} at that commit does not list"
                             if self.launcher else "unsigned: its signature was taken off"))
        (folder / "README.txt").unlink()
        for name, data in carried.items():
            (folder / name).write_bytes(data)
        if not self.stage3_verifies(folder / "3.exe", "the bundle's signature"):
            raise Refused(f"{names}: the signature of the 3.exe it carries does not verify")
        in_build_root(self.scratch / "source", 'build_bundle "$PWD" "$1" "$2" "$3"', self.built.parent, self.name,
                      self.commit)
        unsigned = without_signature(self.file, bundle, self.scratch / "unsigned-bundle.exe")
        if unsigned.read_bytes() != (self.built / f"{self.name}.exe").read_bytes():
            raise Refused(f"{self.shown} is not the build of commit {self.commit}: its signature removed, it is not "
                          "byte for byte the bundle that the commit builds around the files it carries")
        stages = ", ".join(f"{stage} SHA-256 {hashlib.sha256(carried[stage]).hexdigest()}" for stage in STAGES)
        return (f"{self.shown} is the build of commit {self.commit}, which its version information names "
                f"(Comments), signed by {bundle.subject}, {listed(bundle, self.signers)}, whose signature vouches for "
                f"the stages it carries: {stages}")

    def signed_by_a_listed_signer(self, how=""):
        """The commit's build, signed by a listed signer if signed at all."""
        build = f"{self.shown} is the build of commit {self.commit}, {self.where}{how}"
        if not self.launcher:
            return build
        if not listed(self.launcher, self.signers):
            raise Refused(f"{build}, but it is signed by {self.launcher.subject}, whom {SIGNERS} at that commit "
                          "does not list")
        return f"{build}, signed by {self.launcher.subject}, {listed(self.launcher, self.signers)}"

    def packed_by_the_commit(self):
        """A ZIP of the launcher alone with no signed SHA256SUMS beside it: the
        commit's build only if it is, byte for byte, the ZIP that the release
        packs of the commit's build with this launcher, signature and all."""
        (self.built / self.name / "main-setup.exe").write_bytes(self.scratch.joinpath("shipped.exe").read_bytes())
        in_build_root(self.scratch / "source", 'cd "$1" && pack "$2" "$3" "$4"', self.built, self.name,
                      commit_time(self.commit), self.commit)
        if (self.built / f"{self.name}.zip").read_bytes() != self.file.read_bytes():
            raise Refused(f"{self.shown} is not the build of commit {self.commit}: its bytes are not those of the "
                          "ZIP that the commit's build packs, and no signed SHA256SUMS beside it vouches for them")
        return self.signed_by_a_listed_signer(", byte for byte")

    def vouched_for_by_sums(self):
        """A ZIP with SHA256SUMS and its signature beside it: vouched for when
        its own bytes and each entry are as SHA256SUMS lists them, and
        SHA256SUMS and the launcher are signed by signers that the list at the
        commit names."""
        name, unvouched = self.name, []
        try:
            sums = read_sums((self.file.parent / "SHA256SUMS").read_bytes().decode("utf-8", "replace"))
        except Refused as why:
            raise Refused(f"{self.shown} is the build of commit {self.commit}, but not vouched for: {why}") from None
        got, listed_zip = hashlib.sha256(self.file.read_bytes()).hexdigest(), sums.get(f"{name}.zip")
        if got == listed_zip:
            say(f"{self.file.name} has SHA-256 {got}, as SHA256SUMS lists {name}.zip")
        else:
            say(f"{self.file.name} has SHA-256 {got}, which SHA256SUMS "
                + (f"lists for {name}.zip as {listed_zip}" if listed_zip else f"does not list as {name}.zip"))
            unvouched.append(f"its bytes are not those that SHA256SUMS lists for {name}.zip")
        for entry, data in self.entries:
            if entry.endswith("/"):
                continue
            got, short = hashlib.sha256(data).hexdigest(), entry.removeprefix(f"{name}/")
            if got == sums.get(entry):
                say(f"{short} is as SHA256SUMS lists it: SHA-256 {got}")
            else:
                say(f"{short} has SHA-256 {got}, which SHA256SUMS "
                    + (f"lists as {sums[entry]}" if entry in sums else "does not list"))
                unvouched.append(f"{short} is not as SHA256SUMS lists it")
        signer = sums_signature(self.file.parent, self.trusted, self.against, self.scratch, self.at)
        if signer.why:
            unvouched.append(signer.why)
        if not self.launcher:
            unvouched.append("main-setup.exe is unsigned, but SHA256SUMS is signed: its signature was taken off")
        unlisted = [f"{what} is signed by {who.subject}" for what, who in (("main-setup.exe", self.launcher),
                                                                           ("SHA256SUMS", signer))
                    if who and not who.why and not listed(who, self.signers)]
        if unlisted:
            unvouched.append(f"{' and '.join(unlisted)}, whom {SIGNERS} at commit {self.commit} does not list")
        if unvouched:
            raise Refused(f"{self.shown} is the build of commit {self.commit}, but not vouched for: "
                          f"{'; '.join(unvouched)}")
        return (f"{self.shown} is the build of commit {self.commit}, {self.where}, and every byte of it is as "
                f"SHA256SUMS lists it, signed by {signer.subject}, {listed(signer, self.signers)}")


def say_working_tree():
    if git("--work-tree=.", "status", "--porcelain", "--untracked-files=no").stdout:
        say("the working tree has changes not committed, which this check leaves out")


def main(shown, root_shown=None):
    """Checks the file named shown, against the root certificate named
    root_shown too, from the root of the clone that holds this script;
    returns the status."""
    file = pathlib.Path(shown).resolve()
    root = root_shown and pathlib.Path(root_shown).resolve()
    os.chdir(SCRIPTS.parent)
    with tempfile.TemporaryDirectory() as scratch:
        try:
            say(Check(file, shown, root, root_shown, pathlib.Path(scratch)).verdict())
            return 0
        except Refused as refused:
            say(refused)
        except Exception as error:  # noqa: BLE001 - the last line is a verdict, whatever went wrong
            say(f"{shown} could not be checked: {error}")
        return 1


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
