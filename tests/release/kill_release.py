"""Kills scripts/release, by SIGKILL and by SIGTERM, at moments of a signed
release with stages: as each of its steps starts, and at random times. After
each kill build/release must be the earlier release, file for file, or the new
one, whole, and build/ must hold nothing else but the lock and, after a
SIGKILL only, folders in build/releases/ that the next release removes. The
releases alternate between two stage folders, so that the earlier and the new
one differ. Too slow for the test suite; run by hand, with the build root made.

    kill_release.py SOURCE STAGE3 [RANDOM_KILLS]
"""

import os
import pathlib
import random
import signal
import subprocess
import sys
import tempfile
import time
import zipfile

from releasing import BUILD_ROOTS, EPOCH, NAME, commit, copy_source, leftovers, list_signers, make_stages

SOURCE, STAGE3 = (pathlib.Path(arg) for arg in sys.argv[1:3])
RANDOM_KILLS = int(sys.argv[3]) if len(sys.argv) > 3 else 10
# Where the script is as a command that starts so starts, from its trace: the
# lock, the release's folder, the check of the tools, the signer's
# certificate, the kept build copied in, the signing, the ZIP, the buildinfo
# and the build root asked for it, SHA256SUMS and its signature, the folder's
# own files removed, the link made, the rename, and the trap that removes the
# earlier release.
STEPS = ["flock -n", "mktemp -d", "dpkg-query", "openssl pkcs12", "cp -R", "osslsigncode sign",
         "in_root --out quennix-setup-1.0.0.0.pack", "buildinfo", "in_root dpkg-query", "sha256sum quennix", "openssl cms -sign",
         "find /", "ln -s", "mv -T", "clean_releases"]


def make_pkcs12(pki):
    """A throwaway CA and a code-signing certificate of it, with its key, in
    pki/signer.p12 under the password in pki/password."""
    (pki / "password").write_text("kill loop\n")
    run = lambda *args: subprocess.run(["openssl", *args], cwd=pki, check=True, capture_output=True)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-subj",
        "/CN=Kill loop CA", "-days", "2", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "signer.key", "-out", "signer.csr", "-subj",
        "/CN=Quennix kill loop")
    (pki / "signer.ext").write_text("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                                    "extendedKeyUsage=codeSigning\n")
    run("x509", "-req", "-in", "signer.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days", "1",
        "-extfile", "signer.ext", "-out", "signer.pem")
    run("pkcs12", "-export", "-in", "signer.pem", "-inkey", "signer.key", "-certfile", "ca.pem", "-out",
        "signer.p12", "-passout", "file:password")


def release_files(folder):
    """The files of the release that folder (build/release) links to, or None
    when it links to none: a switch that removed the earlier release first."""
    if not folder.is_dir():
        return None
    return {str(path.relative_to(folder)): path.read_bytes() for path in folder.rglob("*") if path.is_file()}


def whole(files, stages, ca):
    """What is wrong with a release (files: name to bytes) made with stages,
    or None: its files, its stages, its ZIP, its sums and their signature,
    which must verify against ca."""
    expected = {"ANNOUNCEMENT.md", "SHA256SUMS", "SHA256SUMS.p7s", f"{NAME}.zip", f"{NAME}.exe", f"{NAME}.buildinfo",
                *(f"{NAME}/{file}" for file in ("1.bat", "2.bat", "3.exe", "main-setup.exe"))}
    if set(files) != expected:
        return f"files {sorted(files)}"
    for stage in ("1.bat", "2.bat"):
        if files[f"{NAME}/{stage}"] != (stages / stage).read_bytes():
            return f"{stage} is not the stages' own"
    with tempfile.TemporaryDirectory() as tmp:
        for name, data in files.items():
            (pathlib.Path(tmp) / name).parent.mkdir(parents=True, exist_ok=True)
            (pathlib.Path(tmp) / name).write_bytes(data)
        check = subprocess.run(["sha256sum", "--check", "--strict", "SHA256SUMS"], cwd=tmp, capture_output=True)
        if check.returncode:
            return f"SHA256SUMS: {check.stdout.decode()}"
        check = subprocess.run(["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", "SHA256SUMS.p7s",
                                "-content", "SHA256SUMS", "-CAfile", ca, "-purpose", "any", "-out", os.devnull],
                               cwd=tmp, capture_output=True)
        if check.returncode:
            return f"SHA256SUMS.p7s: {check.stderr.decode().strip()}"
        with zipfile.ZipFile(pathlib.Path(tmp) / f"{NAME}.zip") as packed:
            if {entry: packed.read(entry) for entry in packed.namelist() if not entry.endswith("/")} != \
                    {name: data for name, data in files.items() if name.startswith(f"{NAME}/")}:
                return "the ZIP differs from the folder"
    return None


def main():
    scratch = pathlib.Path(tempfile.mkdtemp())
    source, pki = scratch / "source", scratch / "pki"
    source.mkdir()
    pki.mkdir()
    copy_source(SOURCE, source)
    make_pkcs12(pki)
    # A signed release is of a commit, by a certificate that its signers list names.
    list_signers(source, pki / "signer.pem")
    commit(source)
    stages = [make_stages(scratch / "stages-a", STAGE3), make_stages(scratch / "stages-b", STAGE3)]
    (stages[1] / "2.bat").write_bytes((stages[1] / "2.bat").read_bytes().replace(b"exit", b"echo b\r\nexit", 1))
    trace = scratch / "trace"
    env = {k: v for k, v in os.environ.items() if not k.startswith("SIGN_")} | {
        "SOURCE_DATE_EPOCH": str(EPOCH), "BUILD_ROOTS": str(BUILD_ROOTS), "SIGN_PKCS12": str(pki / "signer.p12"),
        "SIGN_PASSWORD_FILE": str(pki / "password"), "PS4": "+ "}
    build = source / "build"

    def start(stage_folder):
        with open(trace, "w") as out:
            return subprocess.Popen(["bash", "-x", source / "scripts/release", stage_folder],
                                    env=env | {"BASH_XTRACEFD": str(out.fileno())}, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, pass_fds=[out.fileno()])

    for n in (0, 1):
        began = time.monotonic()
        assert start(stages[n]).wait() == 0, trace.read_text()[-2000:]
        took = time.monotonic() - began
    print(f"a whole release takes {took:.1f} s")

    kills = [(step, sig) for step in STEPS for sig in (signal.SIGKILL, signal.SIGTERM)]
    kills += [(random.uniform(0, took * 1.1), random.choice((signal.SIGKILL, signal.SIGTERM)))
              for _ in range(RANDOM_KILLS)]
    failures = 0
    for number, (moment, sig) in enumerate(kills):
        earlier = release_files(build / "release")
        now = stages[number % 2]
        process = start(now)
        began = time.monotonic()
        if isinstance(moment, str):
            while process.poll() is None and not any(line.lstrip("+ ").startswith(moment)
                                                     for line in trace.read_text(errors="replace").splitlines()
                                                     if line.startswith("+")):
                time.sleep(0.002)
        else:
            while process.poll() is None and time.monotonic() - began < moment:
                time.sleep(0.002)
        ended = process.poll() is not None
        process.send_signal(sig)
        process.wait()
        at = time.monotonic() - began
        steps = [line for line in trace.read_text(errors="replace").splitlines() if line.startswith("+")]
        last = steps[-1].lstrip("+ ")[:60] if steps else "(nothing yet)"
        after = release_files(build / "release")
        if after is None:
            outcome = "BROKEN: build/release is no release"
        elif after == earlier:
            outcome = "earlier release"
        else:
            wrong = whole(after, now, pki / "ca.pem")
            outcome = f"new release, whole" if wrong is None else f"BROKEN: {wrong}"
        left = leftovers(source) if after is not None else []
        allowed = sig == signal.SIGKILL and all(path.startswith("releases/") for path in left)
        if left and not allowed:
            outcome += f"; BROKEN: left {left}"
        elif left:
            outcome += f"; left {left}"
        failures += "BROKEN" in outcome
        label = moment if isinstance(moment, str) else f"{moment:.2f} s"
        print(f"{number + 1:2} {signal.Signals(sig).name:7} at {label:>18} ({at:5.2f} s"
              f"{', already ended' if ended else ''}), in: {last!r}: {outcome}")
        # The steps of a killed release that go on hold the lock: wait for them.
        subprocess.run(["flock", build / "releases/lock", "true"], check=True)
        # A release again, for the next kill to start from.
        if after is None:
            start(now).wait()
    final = start(stages[len(kills) % 2]).wait()
    after = release_files(build / "release")
    left = leftovers(source) if after is not None else []
    print(f"then a whole release: status {final}, left in build/: {left}")
    failures += bool(final or left or after is None or whole(after, stages[len(kills) % 2], pki / "ca.pem"))
    subprocess.run(["rm", "-rf", scratch])
    print(f"{len(kills)} kills, {failures} broken")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
