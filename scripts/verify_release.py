"""The rules of scripts/verify-release, each a function of its own, run from the
root of a clone of the source:

    python3 scripts/verify_release.py FILE [ROOT.pem]

FILE is a release ZIP, a bundle (told by its resources, whatever it is called)
or a main-setup.exe. Each step prints what it found in lines that start with
"verify-release:"; the last line is the verdict, and the status is 0 only when
FILE is the build of its commit and, for a ZIP with its signed SHA256SUMS
beside it or a bundle, vouched for by a signer that this clone's
release/signers.txt names.
"""

import calendar
import hashlib
import os
import pathlib
import re
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import zipfile
import zlib

import pefile

import signers

SYSTEM_CERTIFICATES = "/etc/ssl/certs/ca-certificates.crt"
PINS = "release/build-root.txt"
SIGNERS = signers.SIGNERS
STAGES = ("1.bat", "2.bat", "3.exe")
# What a bundle carries, as its resources 1 to 4.
CARRIED = ("main-setup.exe", *STAGES)


class Refused(Exception):
    """FILE cannot be vouched for, for the reason that is the exception's text:
    the verdict, without the "verify-release: " before it."""


def printable(text):
    """text with each character that a terminal would not print as itself (a
    CR, an escape, a line separator...) written as Python escapes it, so that
    text from the download cannot forge or rewrite a line."""
    return "".join(char if char.isprintable() else repr(char)[1:-1] for char in str(text))


def say(line):
    print(printable(f"verify-release: {line}"), flush=True)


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
    """Refuses, naming what to fetch, when this clone lacks the commit. It may
    come from any ref, or be fetched by its id: what vouches for a download
    is a signer that this clone's list names, never the commit itself."""
    if git("cat-file", "-e", f"{commit}^{{commit}}").returncode != 0:
        raise Refused(f"{shown} names commit {commit}, which this clone lacks: fetch it (git fetch origin "
                      f"{commit}, or the project's branches) and run verify-release again")


def clone_signers():
    """The signers that release/signers.txt of this clone lists, as its working
    tree holds it, through the reader that scripts/release reads it with, and
    how a verdict names that list: this clone's commit, and whether the file
    differs from that commit's, whatever git's index says of it."""
    path = pathlib.Path(SIGNERS)
    data = path.read_bytes() if path.exists() else b""
    try:
        found = signers.read(data)
    except signers.Refused as refused:
        raise Refused(f"this clone's {refused}, so it vouches for no one: mend it, or update the clone") from None
    head = checked_out_commit()
    committed = subprocess.run(["git", "--git-dir=.git", "cat-file", "blob", f"{head}:{SIGNERS}"],
                               capture_output=True)
    changed = committed.returncode != 0 or committed.stdout != data
    return found, (f"{SIGNERS} of this clone (with changes not committed to commit {head})" if changed
                   else f"{SIGNERS} of this clone at commit {head}")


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
        print(printable(f"  {name:<28} {version}"), flush=True)


# Signatures.

class Signature:
    """A signature as verified: who signed (subject), the signer's
    certificate's SHA-256 fingerprint, and why it does not verify (empty when
    it does)."""

    def __init__(self, subject="", fingerprint="", why=""):
        self.subject, self.fingerprint, self.why = subject, fingerprint, why
        # What of the program's certificate table the signature does not cover.
        self.beyond = ""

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


def listed(signature, trust):
    """How the verdict says that the clone's list names the signature's
    certificate; empty when it does not."""
    name = trust.signers.get(signature.fingerprint)
    return f"listed as {name} in {trust.list}" if name else ""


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


# The certificate table.

def certificate_table(data):
    """Where the certificate table of the program data starts, and its size."""
    image = pefile.PE(data=data, fast_load=True)
    table = image.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]]
    return table.VirtualAddress, table.Size


def beyond_signature(data):
    """Why the certificate table of the signed program data holds bytes that
    its signature does not: anything but one WIN_CERTIFICATE entry of a
    signature (PKCS#7 SignedData in DER) and the zero bytes that pad it to 8,
    at the file's end. Empty when it holds none."""
    start, size = certificate_table(data)
    if not size:
        return ""
    if start + size != len(data):
        return "bytes follow the certificate table"
    length, _, kind = struct.unpack_from("<IHH", data, start) if size >= 8 else (0, 0, 0)
    signature = data[start + 8:start + max(length, 8)]
    if kind != 2 or len(signature) < 4 or signature[0] != 0x30:
        return "the certificate table holds no signature first"
    if signature[1] < 0x80:
        der = 2 + signature[1]
    else:
        digits = signature[1] & 0x7f
        der = 2 + digits + int.from_bytes(signature[2:2 + digits], "big") if 0 < digits <= 4 else len(data)
    if 8 + der > length or (8 + der + 7) // 8 * 8 != size or data[start + 8 + der:start + size].strip(b"\0"):
        return "the certificate table holds bytes beyond the signature"
    return ""


# The unauthenticated attributes that a signature may hold: its RFC 3161 time
# stamp, or a countersignature (RFC 2985), the two forms of a time stamp that
# osslsigncode verifies. Anything else, a second signature nested
# (1.3.6.1.4.1.311.2.4.1) among them, is bytes that no signature covers.
TIME_STAMPS = {"1.3.6.1.4.1.311.3.3.1", "1.2.840.113549.1.9.6"}


def der_item(data, start, end):
    """The DER item at data[start:end], as (tag, start, end) of its content."""
    if end - start < 2 or data[start] & 0x1f == 0x1f:
        raise ValueError("a tag that DER signatures do not use")
    tag, length, start = data[start], data[start + 1], start + 2
    if length & 0x80:
        digits = length & 0x7f
        if not 0 < digits <= 4 or start + digits > end:
            raise ValueError("a length that DER does not write")
        length, start = int.from_bytes(data[start:start + digits], "big"), start + digits
    if start + length > end:
        raise ValueError("an item longer than what holds it")
    return tag, start, start + length


def der_items(data, start, end):
    """The DER items that fill data[start:end] exactly, in order."""
    items = []
    while start < end:
        items.append(der_item(data, start, end))
        start = items[-1][2]
    return items


def oid(data):
    numbers, value = [], 0
    for byte in data:
        value = value << 7 | byte & 0x7f
        if not byte & 0x80:
            numbers.append(value)
            value = 0
    first = min(numbers[0] // 40, 2) if numbers else 0
    return ".".join(map(str, [first, numbers[0] - 40 * first, *numbers[1:]])) if numbers else ""


def signer_infos(data, item):
    """The SignerInfos of the ContentInfo of SignedData that item is."""
    content_info = der_items(data, item[1], item[2])
    signed_data = der_items(data, *der_items(data, content_info[1][1], content_info[1][2])[0][1:])
    last = signed_data[-1]
    if last[0] != 0x31:
        raise ValueError("no SignerInfos last")
    return der_items(data, last[1], last[2])


def unsigned_attributes(data, signer_info, allowed):
    """Why the SignerInfo holds an unauthenticated attribute that is not one of
    allowed, once with one value, or one that an allowed one holds; empty
    when it holds none."""
    fields = der_items(data, signer_info[1], signer_info[2])
    seen = set()
    for attribute in der_items(data, fields[-1][1], fields[-1][2]) if fields[-1][0] == 0xa1 else []:
        kind, values = der_items(data, attribute[1], attribute[2])
        name, value = oid(data[kind[1]:kind[2]]), der_items(data, values[1], values[2])
        if name == "1.3.6.1.4.1.311.2.4.1":
            return "the signature holds a second signature, nested"
        if name not in allowed or name in seen or len(value) != 1:
            return f"the signature holds an unauthenticated attribute {name}"
        seen.add(name)
        # A time stamp's own SignerInfo holds nothing unauthenticated.
        inner = signer_infos(data, value[0]) if name == "1.3.6.1.4.1.311.3.3.1" else value
        if why := next(filter(None, (unsigned_attributes(data, each, set()) for each in inner)), ""):
            return why
    return ""


def inside_signature(data):
    """Why the signature in the certificate table of the signed program data,
    whose bytes beyond_signature found to be one DER item alone, holds more
    than one signer and its time stamp; empty when it does not."""
    start, _ = certificate_table(data)
    try:
        signature = der_item(data, start + 8, start + struct.unpack_from("<I", data, start)[0])
        signers = signer_infos(data, signature)
        if len(signers) != 1:
            return f"the signature holds {len(signers)} signers"
        return unsigned_attributes(data, signers[0], TIME_STAMPS)
    except (ValueError, IndexError):
        return "the signature is no SignedData that can be read"


def checked_program(name, exe, trust, own=True):
    """The Authenticode signature of the program exe, as verified, with its
    time stamp; one whose certificate table holds more than the signature
    does not verify, nor, when the program is the release's own (not a
    maker's 3.exe, which may carry a second signature of its maker's), one
    whose signature holds more than one signer and its time stamp."""
    signature = exe_signature(name, exe, trust.trusted, trust.against, trust.scratch)
    data = exe.read_bytes()
    beyond = beyond_signature(data)
    if not beyond and signature and own:
        beyond = inside_signature(data)
    if beyond:
        say(f"in {name}, {beyond}, which no signature covers")
        signature = signature or Signature("an unknown signer")
        signature.why, signature.beyond = signature.why or beyond, beyond
    return signature


def vouched(what, signature, trust):
    """Why the signature does not vouch for what: unsigned, not verified, or
    by a certificate that the clone's list does not name; empty when it
    vouches."""
    if not signature:
        return f"{what} is unsigned"
    if signature.beyond:
        return f"in {what}, {signature.beyond}, which no signature covers"
    if signature.why:
        return f"the signature of {what} does not verify"
    if not listed(signature, trust):
        return f"{what} is signed by {signature.subject}, whom {trust.list} does not list"
    return ""


# Step 1: what the file is.

def what_it_is(file, shown):
    """A download told by its content, whatever it is called: "bundle", with
    the files it carries and its Comments; "launcher"; or "zip", with its
    entries and comment. The launcher under any name but main-setup.exe (a
    browser's " (1)" aside) is refused: a user would take it for the bundle."""
    data = file.read_bytes()
    if data[:2] == b"MZ":
        try:
            pefile.PE(data=data, fast_load=True)
        except pefile.PEFormatError:
            raise Refused(f"{shown} is no Windows program that can be read") from None
        if bundle := read_bundle(data):
            return "bundle", bundle
        if not re.fullmatch(r"main-setup(?: \(\d+\))?\.exe", file.name):
            raise Refused(f"{shown} is the launcher, main-setup.exe, under another name: it carries no stages, "
                          "but would pass for the bundle, so it is refused; a launcher is checked as main-setup.exe")
        return "launcher", None
    if zipfile.is_zipfile(file):
        return "zip", read_zip(file, shown)
    raise Refused(f"{shown} is no release ZIP, bundle or main-setup.exe")


# Step 2: the signatures, the signers and SHA256SUMS, before any build.

LAUNCHER_ALONE = ("the launcher alone: it runs whatever 1.bat, 2.bat and 3.exe lie in the folder it is opened "
                  "from, and nothing vouches for those")


def zip_folder(entries, shown, commit):
    """The release folder's name, the first entry's, and its files by name."""
    first = entries[0][0] if entries else ""
    if not re.fullmatch(r"[^/]+/", first):
        raise Refused(f"{shown} is not the build of commit {commit}: it holds no release folder first")
    inside = {entry.removeprefix(first): data for entry, data in entries if entry.startswith(first)}
    if "main-setup.exe" not in inside:
        raise Refused(f"{shown} is not the build of commit {commit}: it holds no {first}main-setup.exe")
    return first[:-1], inside


def signed_zip(file, shown, entries, commit, trust):
    """The ZIP's signatures: its launcher's and 3.exe's, and with stages, or
    with SHA256SUMS and SHA256SUMS.p7s beside it, SHA256SUMS's and the sums
    of its bytes and entries. Returns the release folder's files, the
    launcher's signature and what the verdict says vouches for them (None
    for the rebuild alone)."""
    name, inside = zip_folder(entries, shown, commit)
    names = f"{shown} names commit {commit}, but is not vouched for"
    launcher = checked_program("main-setup.exe", write(trust.scratch / "shipped.exe", inside["main-setup.exe"]),
                               trust)
    stages = [stage for stage in STAGES if stage in inside]
    if "3.exe" in stages:
        stage3 = checked_program("3.exe", write(trust.scratch / "3.exe", inside["3.exe"]), trust, own=False)
        if stage3.why:
            raise Refused(f"{names}: the signature of 3.exe does not verify")
        if stage3 and stage3.fingerprint != launcher.fingerprint:
            say(f"3.exe keeps its maker's signature, by {stage3.subject}, "
                f"{listed(stage3, trust) or f'whom {trust.list} does not list'}; SHA256SUMS vouches for its bytes")
    sums = file.parent / "SHA256SUMS"
    if sums.exists() and sums.with_name("SHA256SUMS.p7s").exists():
        return inside, launcher, sums_vouch(file, name, entries, launcher, names, trust)
    if stages:
        why = ("there is no SHA256SUMS beside it" if not sums.exists() else "the release is unsigned"
               if not launcher else "SHA256SUMS is not signed: there is no SHA256SUMS.p7s beside it")
        raise Refused(f"{names}: {why}")
    if launcher and (why := vouched("main-setup.exe", launcher, trust)):
        raise Refused(f"{names}: {why}")
    # Unsigned, nothing vouches for it: only the commit checked out may be
    # built for it, as for a bare launcher, since the user runs that tree's
    # code anyway; any other, a pull request's among them, is anyone's.
    if not launcher and commit != (head := checked_out_commit()):
        raise Refused(f"{names}: main-setup.exe is unsigned, and an unsigned launcher is checked only against the "
                      f"commit checked out, {head}")
    return inside, launcher, None


def sums_vouch(file, name, entries, launcher, names, trust):
    """SHA256SUMS beside the ZIP and its signature: they vouch when the ZIP's
    own bytes and each entry are as it lists them, and it and the launcher
    are signed by signers that the clone's list names. Returns how the
    verdict says so."""
    try:
        sums = read_sums((file.parent / "SHA256SUMS").read_bytes().decode("utf-8", "replace"))
    except Refused as why:
        raise Refused(f"{names}: {why}") from None
    unvouched = []
    got, listed_zip = hashlib.sha256(file.read_bytes()).hexdigest(), sums.get(f"{name}.zip")
    if got == listed_zip:
        say(f"{file.name} has SHA-256 {got}, as SHA256SUMS lists {name}.zip")
    else:
        say(f"{file.name} has SHA-256 {got}, which SHA256SUMS "
            + (f"lists for {name}.zip as {listed_zip}" if listed_zip else f"does not list as {name}.zip"))
        unvouched.append(f"its bytes are not those that SHA256SUMS lists for {name}.zip")
    for entry, data in entries:
        if entry.endswith("/"):
            continue
        got, short = hashlib.sha256(data).hexdigest(), entry.removeprefix(f"{name}/")
        if got == sums.get(entry):
            say(f"{short} is as SHA256SUMS lists it: SHA-256 {got}")
        else:
            say(f"{short} has SHA-256 {got}, which SHA256SUMS "
                + (f"lists as {sums[entry]}" if entry in sums else "does not list"))
            unvouched.append(f"{short} is not as SHA256SUMS lists it")
    signer = sums_signature(file.parent, trust.trusted, trust.against, trust.scratch)
    if signer.why:
        unvouched.append(signer.why)
    if not launcher:
        unvouched.append("main-setup.exe is unsigned, but SHA256SUMS is signed: its signature was taken off")
    elif launcher.why:
        unvouched.append(vouched("main-setup.exe", launcher, trust))
    unlisted = [f"{what} is signed by {who.subject}" for what, who in (("main-setup.exe", launcher),
                                                                       ("SHA256SUMS", signer))
                if who and not who.why and not listed(who, trust)]
    if unlisted:
        unvouched.append(f"{' and '.join(unlisted)}, whom {trust.list} does not list")
    if unvouched:
        raise Refused(f"{names}: {'; '.join(unvouched)}")
    return f"every byte of it is as SHA256SUMS lists it, signed by {signer.subject}, {listed(signer, trust)}"


def signed_bundle(file, shown, carried, commit, trust):
    """The bundle's signature, and the launcher and 3.exe it carries: each
    must verify, and the bundle and the launcher be signed by signers that
    the clone's list names. Returns the bundle's and the launcher's
    signatures."""
    names = f"{shown} names commit {commit}, but is not vouched for"
    bundle = checked_program(file.name, file, trust)
    if why := vouched("the bundle", bundle, trust):
        raise Refused(f"{names}: {why}")
    launcher = checked_program("main-setup.exe", write(trust.scratch / "shipped.exe", carried["main-setup.exe"]),
                               trust)
    if why := vouched("the main-setup.exe it carries", launcher, trust):
        raise Refused(f"{names}: {why}")
    if checked_program("3.exe", write(trust.scratch / "3.exe", carried["3.exe"]), trust, own=False).why:
        raise Refused(f"{names}: the signature of the 3.exe it carries does not verify")
    return bundle, launcher


def write(path, data):
    path.write_bytes(data)
    return path


# Step 3: the rebuild, only once all of the above has passed.

def launcher_differs(exe, signature, folder, scratch):
    """Whether the shipped launcher exe, its signature removed, differs from
    the build's in folder; when it does, the toolchain is printed."""
    unsigned = without_signature(exe, signature, scratch / "unsigned.exe")
    if unsigned.exists() and unsigned.read_bytes() == (folder / "main-setup.exe").read_bytes():
        return False
    print_toolchain(scratch / "source")
    return True


def rebuilt_zip(shown, entries, commit, inside, launcher, scratch):
    """Refuses the ZIP unless its entries are those of the commit's build, with
    the stages in place of the note, and its launcher the build's; a ZIP of
    the launcher alone that no signed SHA256SUMS vouches for must also be,
    byte for byte, the ZIP that the build packs with it."""
    built, built_name = build(commit, scratch)
    folder = built / built_name
    stages = {stage: inside[stage] for stage in STAGES if stage in inside}
    if stages:
        (folder / "README.txt").unlink()
    files = {path.name for path in folder.iterdir()} | set(stages)
    expected = sorted([f"{built_name}/", *(f"{built_name}/{each}" for each in files)])
    differs = [] if [entry for entry, _ in entries] == expected else ["the list of entries"]
    # The launcher is compared without its signature, and the stages are the
    # maker's, which the signatures checked before vouch for.
    differs += [entry for entry, data in entries if entry in expected and entry.split("/", 1)[1] not in ("", *CARRIED)
                and data != (folder / entry.split("/", 1)[1]).read_bytes()]
    if launcher_differs(scratch / "shipped.exe", launcher, folder, scratch):
        differs.insert(0, "main-setup.exe")
    if differs:
        raise Refused(f"{shown} is not the build of commit {commit}: it differs in {', '.join(differs)}")
    return built, built_name


def packed_by_the_commit(file, shown, commit, built, name, scratch):
    """Refuses a ZIP of the launcher alone that is not, byte for byte, the ZIP
    that the release packs of the commit's build with this launcher."""
    (built / name / "main-setup.exe").write_bytes((scratch / "shipped.exe").read_bytes())
    in_build_root(scratch / "source", 'cd "$1" && pack "$2" "$3" "$4"', built, name, commit_time(commit), commit)
    if (built / f"{name}.zip").read_bytes() != file.read_bytes():
        raise Refused(f"{shown} is not the build of commit {commit}: its bytes are not those of the ZIP that the "
                      "commit's build packs, and no signed SHA256SUMS beside it vouches for them")


def rebuilt_bundle(file, shown, carried, commit, bundle, launcher, trust):
    """Refuses the bundle unless the launcher it carries is the commit's build
    and it is, its signature removed, byte for byte the bundle that the
    commit builds around the files it carries."""
    scratch = trust.scratch
    built, name = build(commit, scratch)
    folder = built / name
    if launcher_differs(scratch / "shipped.exe", launcher, folder, scratch):
        raise Refused(f"{shown} is not the build of commit {commit}: it differs in main-setup.exe")
    (folder / "README.txt").unlink()
    for carried_name, data in carried.items():
        (folder / carried_name).write_bytes(data)
    in_build_root(scratch / "source", 'build_bundle "$PWD" "$1" "$2" "$3"', built.parent, name, commit)
    unsigned = without_signature(file, bundle, scratch / "unsigned-bundle.exe")
    if unsigned.read_bytes() != (built / f"{name}.exe").read_bytes():
        raise Refused(f"{shown} is not the build of commit {commit}: its signature removed, it is not byte for "
                      "byte the bundle that the commit builds around the files it carries")


# A newer release.

VERSION_TAG = re.compile(r"v(\d+(?:\.\d+)*)")


def version_at(commit):
    """The version, as numbers, that project() in CMakeLists.txt sets at commit;
    None for none."""
    lists = git("show", f"{commit}:CMakeLists.txt").stdout
    found = re.search(r"^project\(main-setup VERSION (\d+(?:\.\d+)*) ", lists, re.M)
    return found and tuple(map(int, found[1].split(".")))


def newer_release(commit):
    """How a verdict names the newest version above commit's that origin has
    tagged, as this clone last fetched it: a tag v<version> in refs/tags, where
    git fetches origin's tags, whose commit is on one of origin's branches as
    last fetched (refs/remotes/origin/), so that a tag made here or fetched
    from another remote, on a commit of its own, is left out. Empty when there
    is none; nothing here asks the network."""
    version = version_at(commit)
    branches = git("for-each-ref", "--format=%(refname)", "refs/remotes/origin/").stdout.split()
    if not version or not branches:
        return ""
    tags = git("for-each-ref", "--format=%(refname:strip=2)", *(f"--merged={branch}" for branch in branches),
               "refs/tags/v*").stdout.split()
    newer = [(numbers, tag) for tag in tags if (found := VERSION_TAG.fullmatch(tag))
             and (numbers := tuple(map(int, found[1].split(".")))) > version]
    if not newer:
        return ""
    tag = max(newer)[1]
    return (f"; but it is an older release: origin, as this clone last fetched it, has the newer {tag[1:]}, "
            f"tagged {tag}, which may mend faults of this one")


# The verdicts.

def signed_by(signature, trust):
    return f", signed by {signature.subject}, {listed(signature, trust)}" if signature else ""


def zip_verdict(file, shown, entries, comment, trust):
    commit = named_commit(comment, shown, "its ZIP comment")
    require_commit(commit, shown)
    inside, launcher, by_sums = signed_zip(file, shown, entries, commit, trust)
    built, name = rebuilt_zip(shown, entries, commit, inside, launcher, trust.scratch)
    alone = "" if any(stage in inside for stage in STAGES) else f"; {LAUNCHER_ALONE}"
    named = f"{shown} is the build of commit {commit}, which its ZIP comment names"
    if by_sums:
        return f"{named}, and {by_sums}{alone}{newer_release(commit)}"
    packed_by_the_commit(file, shown, commit, built, name, trust.scratch)
    return f"{named}, byte for byte{signed_by(launcher, trust)}{alone}{newer_release(commit)}"


def bundle_verdict(file, shown, carried, comments, trust):
    commit = named_commit(comments, shown, "the Comments of its version information")
    require_commit(commit, shown)
    bundle, launcher = signed_bundle(file, shown, carried, commit, trust)
    rebuilt_bundle(file, shown, carried, commit, bundle, launcher, trust)
    stages = ", ".join(f"{stage} SHA-256 {hashlib.sha256(carried[stage]).hexdigest()}" for stage in STAGES)
    return (f"{shown} is the build of commit {commit}, which its version information names (Comments)"
            f"{signed_by(bundle, trust)}, whose signature vouches for the stages it carries: {stages}"
            f"{newer_release(commit)}")


def launcher_verdict(file, shown, trust):
    commit = checked_out_commit()
    launcher = checked_program("main-setup.exe", file, trust)
    if launcher and (why := vouched("main-setup.exe", launcher, trust)):
        raise Refused(f"{shown} names no commit, so it is checked against commit {commit}, the one checked out, "
                      f"but is not vouched for: {why}")
    built, name = build(commit, trust.scratch)
    if launcher_differs(file, launcher, built / name, trust.scratch):
        raise Refused(f"{shown} is not the build of commit {commit}: it differs in main-setup.exe")
    say_working_tree()
    return (f"{shown} is the build of commit {commit}, the commit checked out, since an executable names no "
            f"commit{signed_by(launcher, trust)}; {LAUNCHER_ALONE}{newer_release(commit)}")


class Trust:
    """What a check trusts: the roots, in the file trusted and as said
    (against), and the signers that the clone's list names, and how the
    verdict names that list; with its scratch folder."""

    def __init__(self, root, root_shown, scratch):
        self.scratch = scratch
        self.trusted = scratch / "trusted.pem"
        self.trusted.write_text((root.read_text() if root else "") + pathlib.Path(SYSTEM_CERTIFICATES).read_text())
        self.against = f"{root_shown} and the system's certificates" if root else "the system's certificates"
        self.signers, self.list = clone_signers()


def verdict(file, shown, root, root_shown, scratch):
    """The steps in their order: what the file is, the list, then each kind's
    signatures before its rebuild. Returns the verdict; raises Refused."""
    kind, content = what_it_is(file, shown)
    trust = Trust(root, root_shown, scratch)
    if kind == "zip":
        return zip_verdict(file, shown, *content, trust)
    if kind == "bundle":
        return bundle_verdict(file, shown, *content, trust)
    return launcher_verdict(file, shown, trust)


def say_working_tree():
    if git("--work-tree=.", "status", "--porcelain", "--untracked-files=no").stdout:
        say("the working tree has changes not committed, which this check leaves out")


def main(shown, root_shown=None):
    """Checks the file named shown, against the root certificate named
    root_shown too, from the root of the clone that holds this script;
    returns the status."""
    file = pathlib.Path(shown).resolve()
    root = root_shown and pathlib.Path(root_shown).resolve()
    # Every git call, and the build's, reads objects as they are: a replace
    # ref in the clone (git replace) would make the named commit's tree, as
    # git archive gives it, another's.
    os.environ["GIT_NO_REPLACE_OBJECTS"] = "1"
    os.chdir(SCRIPTS.parent)
    with tempfile.TemporaryDirectory() as scratch:
        try:
            say(verdict(file, shown, root, root_shown, pathlib.Path(scratch)))
            return 0
        except Refused as refused:
            say(refused)
        except Exception as error:  # noqa: BLE001 - the last line is a verdict, whatever went wrong
            say(f"{shown} could not be checked: {error}")
        return 1


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
