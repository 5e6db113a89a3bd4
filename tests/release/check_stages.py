"""Runs scripts/release on a copy of the source with the maker's stages, and
with stage folders that break a run on Windows, each in one way.

    check_stages.py SOURCE STAGE3
"""

import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

from releasing import EPOCH, NAME, building_afresh, copy_source, leftovers, make_stages, run_release

SOURCE, STAGE3 = (pathlib.Path(arg) for arg in sys.argv[1:3])
# What every release says, whatever its stages.
ROUTINE = ("release: unsigned, since", "release: build/release/")

BOM = "begins with a byte-order mark, which cmd.exe reads as part of its first command: save it without one"
NO_EXIT = ("has no line that runs exit: without one, or with exit /b, the interpreter that START opened with /K "
           "stays at its prompt, and the launcher waits for it")
NOT_A_PROGRAM = "release: 3.exe is not a Windows program for x86 or x64, which START cannot start"
UTF8 = "reads as UTF-8, but cmd.exe reads it in the console's code page, 936: save it as GBK"
LF = "has lines that end in LF alone, where cmd.exe can miss a label of goto or call: save it with CR LF"


def batch(*lines, end="\r\n", encoding="gbk"):
    return "".join(line + end for line in lines).encode(encoding)


def pe_field(offset, value):
    """A change to 3.exe: the 16-bit field at offset in its PE header set
    (value), or with value's bits set (a function of the field)."""

    def change(data):
        header = int.from_bytes(data[60:64], "little") + offset
        field = int.from_bytes(data[header:header + 2], "little")
        data[header:header + 2] = (value(field) if callable(value) else value).to_bytes(2, "little")

    return change


class Stages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.root = pathlib.Path(cls.scratch.name)
        cls.source = cls.root / "source"
        cls.source.mkdir()
        copy_source(SOURCE, cls.source)
        cls.stages = make_stages(cls.root / "stages", STAGE3)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def released(self):
        folder = self.source / "build/release"
        return {path.relative_to(folder): path.read_bytes() for path in folder.rglob("*") if path.is_file()}

    def said(self, run):
        return [line for line in (run.stdout + run.stderr).splitlines()
                if line.startswith("release:") and not line.startswith(ROUTINE)]

    def test_stage_folders(self):
        """Each row a stage folder changed one way (file: bytes, None to remove
        it, or a function of the bytes), and what the release says of it: a
        refusal leaves the earlier release as it was, a warning lets it go on."""
        two = (self.stages / "2.bat").read_bytes()
        cases = [
            ("1.bat missing", {"1.bat": None}, 1, ["release: 1.bat is not in {stages}"]),
            ("3.exe a folder", {"3.exe": "folder"}, 1, ["release: 3.exe in {stages} is not a regular file"]),
            ("UTF-8 byte-order mark", {"1.bat": lambda data: b"\xef\xbb\xbf" + data}, 1, [f"release: 1.bat {BOM}"]),
            ("UTF-16 byte-order mark", {"2.bat": "\ufeff@echo off\r\nexit\r\n".encode("utf-16-le")}, 1,
             [f"release: 2.bat {BOM}"]),
            ("exit /b", {"2.bat": two.replace(b"\r\nexit\r\n", b"\r\nexit /b\r\n")}, 1,
             [f"release: 2.bat {NO_EXIT}"]),
            ("exit/b", {"2.bat": two.replace(b"\r\nexit\r\n", b"\r\nexit/B 0\r\n")}, 1, [f"release: 2.bat {NO_EXIT}"]),
            ("no exit", {"1.bat": batch("@echo off", "echo 1 start>>stages.log")}, 1, [f"release: 1.bat {NO_EXIT}"]),
            ("exit only as text", {"1.bat": batch("@echo off", "rem exit", "echo exit")}, 1,
             [f"release: 1.bat {NO_EXIT}"]),
            ("exit /b after &", {"1.bat": batch("@echo off", "echo leaving & exit /b 0")}, 1,
             [f"release: 1.bat {NO_EXIT}"]),
            ("3.exe an MSI", {"3.exe": b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1" + bytes(4096)}, 1, [NOT_A_PROGRAM]),
            ("3.exe a ZIP", {"3.exe": b"PK\x03\x04" + bytes(26)}, 1, [NOT_A_PROGRAM]),
            ("3.exe without the MZ", {"3.exe": lambda data: b"XX" + data[2:]}, 1, [NOT_A_PROGRAM]),
            ("3.exe a 16-bit program (NE)", {"3.exe": pe_field(0, int.from_bytes(b"NE", "little"))}, 1,
             [NOT_A_PROGRAM]),
            ("3.exe for ARM64", {"3.exe": pe_field(4, 0xAA64)}, 1, [NOT_A_PROGRAM]),
            ("3.exe a DLL", {"3.exe": pe_field(22, lambda field: field | 0x2000)}, 1, [NOT_A_PROGRAM]),
            ("exit with a code, in capitals, after @", {"1.bat": batch("@echo off", "  @EXIT 3")}, 0, []),
            ("exit /b, then exit", {"2.bat": batch("@echo off", "exit /b 0", "exit")}, 0, []),
            ("exit after &", {"1.bat": batch("@echo off", "echo done & exit")}, 0, []),
            ("exit with a code, redirected", {"1.bat": batch("@echo off", "exit 0 >nul")}, 0, []),
            ("@EXIT", {"2.bat": batch("@echo off", "@EXIT")}, 0, []),
            ("exit in a block", {"1.bat": batch("@echo off", "if 1==1 (", "  exit", ")")}, 0, []),
            ("exit after the condition of an if, or else", {"2.bat": batch("if errorlevel 1 (exit 1) else exit")},
             0, []),
            # A payload packed after the code, as self-extracting batch files do.
            ("several MB, exit at the top", {"1.bat": batch("@echo off", "exit", *["QUVOUgo=" * 9] * 50000)},
             0, []),
            ("capital R and N", {"2.bat": batch("@ECHO ON", "echo PYTHON RUNNING >NUL", "NR", "EXIT")}, 0, []),
            ("3.exe for x86", {"3.exe": pe_field(4, 0x014C)}, 0, []),
            ("Chinese as GBK", {"1.bat": batch("@echo off", "echo 正在安装", "exit")}, 0, []),
            ("Chinese as UTF-8", {"1.bat": batch("@echo off", "echo 正在安装", "exit", encoding="utf-8")}, 0,
             [f"release: 1.bat {UTF8}"]),
            ("LF-only line ends", {"2.bat": two.replace(b"\r\n", b"\n")}, 0, [f"release: 2.bat {LF}"]),
            ("one line ending in LF", {"1.bat": batch("@echo off") + b"exit\n"}, 0, [f"release: 1.bat {LF}"]),
            ("an empty line ending in LF", {"1.bat": batch("@echo off", "exit") + b"\n"}, 0,
             [f"release: 1.bat {LF}"]),
            ("several MB of LF-only lines", {"2.bat": batch("@echo off", "exit", *["QUVOUgo=" * 9] * 50000, end="\n")},
             0, [f"release: 2.bat {LF}"]),
            ("no line end at the end", {"1.bat": batch("@echo off") + b"exit"}, 0, []),
            ("chcp in 2.bat", {"2.bat": batch("@echo off", "chcp 65001 >nul", "exit")}, 0,
             ["release: 2.bat runs chcp 65001 with no chcp 936 after it, which changes the code page of the "
              "launcher's later texts"]),
            ("chcp in 2.bat, set back", {"2.bat": batch("@echo off", "chcp 65001", "@chcp 936 >nul", "exit")}, 0, []),
            ("chcp in 1.bat", {"1.bat": batch("@echo off", "chcp 65001", "exit")}, 0, []),
        ]
        self.assertEqual(run_release(self.source).returncode, 0)
        for number, (case, changes, status, said) in enumerate(cases):
            with self.subTest(case):
                stages = self.root / f"stages {number}"
                shutil.copytree(self.stages, stages)
                for stage, change in changes.items():
                    if change is None:
                        (stages / stage).unlink()
                    elif change == "folder":
                        (stages / stage).unlink()
                        (stages / stage).mkdir()
                    elif callable(change):
                        data = bytearray((stages / stage).read_bytes())
                        changed = change(data)
                        (stages / stage).write_bytes(data if changed is None else changed)
                    else:
                        (stages / stage).write_bytes(change)
                before = self.released()
                run = run_release(self.source, stages)
                self.assertEqual((run.returncode, self.said(run)),
                                 (status, [line.format(stages=stages) for line in said]), run.stderr)
                if status:
                    self.assertEqual(self.released(), before)
                    self.assertEqual(leftovers(self.source), [])
                else:
                    folder = self.source / "build/release" / NAME
                    for stage in ("1.bat", "2.bat", "3.exe"):
                        self.assertEqual((folder / stage).read_bytes(), (stages / stage).read_bytes())

    def test_a_failed_step_of_the_buildinfo_stops_the_release(self):
        """Each step that asks the build root, failing (unshare, which enters
        it, fails for that step alone), stops the release with one line."""
        shim = self.root / "failing-unshare"
        shim.mkdir(exist_ok=True)
        (shim / "unshare").write_text(f'#!/bin/sh\ncase "$*" in *"$FAIL_ON"*) exit 1 ;; esac\n'
                                      f'exec {shutil.which("unshare")} "$@"\n')
        (shim / "unshare").chmod(0o755)
        self.assertEqual(run_release(self.source, self.stages).returncode, 0)
        for step, error in [("--print-architecture", "the build root cannot tell its architecture"),
                            ("os-release", "the build root cannot tell its Debian release"),
                            ("dpkg-query", "the build root cannot list its packages")]:
            with self.subTest(step):
                before = self.released()
                run = run_release(self.source, self.stages, FAIL_ON=step, PATH=f"{shim}:{os.environ['PATH']}")
                self.assertEqual((run.returncode, self.said(run)), (1, [f"release: {error}"]), run.stderr)
                self.assertEqual(self.released(), before)
                self.assertEqual(leftovers(self.source), [])

    def test_a_release_waits_for_the_one_running(self):
        """While another holds the lock, a release makes nothing in build/;
        then it removes what a killed release left there, and goes on."""
        build = self.source / "build"
        self.assertEqual(run_release(self.source).returncode, 0)
        killed = build / "releases/killed"
        (killed / "release").mkdir(parents=True)
        (killed / "release/SHA256SUMS").write_text("half\n")
        held = self.root / "held"
        held.unlink(missing_ok=True)
        holder = subprocess.Popen(["flock", "releases/lock", "sh", "-c",
                                   f"touch '{held}' && sleep 2 && ls releases && readlink release"],
                                  cwd=build, stdout=subprocess.PIPE, text=True)
        while not held.exists():
            time.sleep(0.05)
        link = os.readlink(build / "release")
        seen = sorted(["lock", "killed", link.split("/")[1], link])
        run = run_release(self.source, self.stages)
        self.assertEqual(sorted(holder.communicate()[0].split()), seen)
        self.assertEqual((run.returncode, self.said(run)),
                         (0, ["release: another release is running in build/: waiting for it to end"]), run.stderr)
        self.assertEqual(leftovers(self.source), [])

    def test_a_switch_that_fails_or_is_killed_keeps_the_earlier_release(self):
        """The rename that puts a release in build/release failing, and the
        release killed just before it (an mv that does so when asked to move
        anything to build/release): the earlier release, one without stages,
        stays whole and in place, and what is left the next release removes."""
        shim = self.root / "switch-mv"
        shim.mkdir(exist_ok=True)
        (shim / "mv").write_text('#!/bin/bash\n'
                                 '[ "${@: -1}" != build/release ] || case $SWITCH in\n'
                                 'fails) exit 1 ;;\n'
                                 'killed) kill -KILL $PPID; exit 1 ;;\n'
                                 'esac\n'
                                 f'exec {shutil.which("mv")} "$@"\n')
        (shim / "mv").chmod(0o755)
        for switch in ("fails", "killed"):
            with self.subTest(switch):
                self.assertEqual(run_release(self.source).returncode, 0)
                before = self.released()
                run = run_release(self.source, self.stages, SWITCH=switch, PATH=f"{shim}:{os.environ['PATH']}")
                self.assertEqual(run.returncode, 1 if switch == "fails" else -signal.SIGKILL, run.stderr)
                self.assertEqual(self.released(), before)
                # A killed release leaves its own folder, which no link names.
                left = leftovers(self.source)
                self.assertEqual([path.split("/")[0] for path in left], ["releases"] * (switch == "killed"), left)
        run = run_release(self.source)
        self.assertEqual((run.returncode, leftovers(self.source)), (0, []), run.stderr)

    def test_no_such_stage_folder(self):
        run = run_release(self.source, self.root / "missing")
        self.assertEqual((run.returncode, self.said(run)), (1, [f"release: no folder {self.root / 'missing'}"]))

    def test_without_stages(self):
        """The launcher and the maker's note, as before, and a line that says
        what is missing."""
        run = run_release(self.source)
        self.assertEqual((run.returncode, self.said(run)),
                         (0, ["release: no stages, so this release holds the launcher alone and is not yet a "
                              "download for users"]))
        with zipfile.ZipFile(self.source / "build/release" / f"{NAME}.zip") as packed:
            self.assertEqual(packed.namelist(), [f"{NAME}/", f"{NAME}/README.txt", f"{NAME}/main-setup.exe"])

    def test_two_releases_give_the_same_download(self):
        """The second a few seconds later, built afresh, with the stages copied
        afresh (other times, other modes), in another time zone and under
        another umask."""
        folder = self.source / "build/release"
        first = run_release(self.source, self.stages)
        self.assertEqual((first.returncode, self.said(first)), (0, []), first.stderr)
        sums = (folder / "SHA256SUMS").read_text()
        time.sleep(2)
        again = self.root / "stages again"
        shutil.copytree(self.stages, again, copy_function=shutil.copy)
        for stage in again.iterdir():
            stage.chmod(0o700)
        second = run_release(self.source, again, umask=0o077, TZ="Asia/Shanghai",
                             BUILD_ROOTS=str(building_afresh(self.root / "again-roots")))
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertEqual((folder / "SHA256SUMS").read_text(), sums)
        self.assertEqual(sums.split()[1::2], [f"{NAME}/{stage}" for stage in ("1.bat", "2.bat", "3.exe",
                                                                            "main-setup.exe")] +
                         [f"{NAME}.zip", f"{NAME}.exe", f"{NAME}.buildinfo"])
        when = time.gmtime(EPOCH)[:6]
        with zipfile.ZipFile(folder / f"{NAME}.zip") as packed:
            self.assertEqual([(entry.filename, entry.date_time, oct(entry.external_attr >> 16))
                              for entry in packed.infolist()],
                             [(f"{NAME}/", when, "0o40755"), (f"{NAME}/1.bat", when, "0o100644"),
                              (f"{NAME}/2.bat", when, "0o100644"), (f"{NAME}/3.exe", when, "0o100755"),
                              (f"{NAME}/main-setup.exe", when, "0o100755")])
            self.assertEqual(packed.read(f"{NAME}/3.exe"), STAGE3.read_bytes())
        check = subprocess.run(["sha256sum", "--check", "SHA256SUMS"], cwd=folder, capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
