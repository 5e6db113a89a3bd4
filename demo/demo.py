"""Runs the Windows build of the launcher under Wine in a demo folder beside
the sample stages, as a user of a Chinese Windows meets it: opened in a
console window of its own, with START behaving as on Windows (the test
fixture start.exe in the demo's prefix), so that stage 1 opens a console
window of its own and stage 2 writes into the launcher's.

    demo.py BUILD OUT

BUILD is the Windows build folder, OUT the folder for the demo's prefix, its
run folder and its pictures. With a display the user answers the boxes. With
none the demo brings a virtual display with a window manager, answers OK, Yes
and OK itself, saves a screenshot of the console window with each box over
it and one while stage 2 runs, and prints what the console showed.
"""

import os
import pathlib
import re
import shutil
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))

import harness  # noqa: E402
from scenarios import (COMPLETION_CAPTION, COMPLETION_TEXT, CONFIGURING, PREPARING,  # noqa: E402
                       QUESTION_CAPTION, QUESTION_TEXT, STAGE_1, STAGE_2, WELCOME_CAPTION,
                       WELCOME_TEXT)

STAGE_2_LINE = "Sample stage 2: the plug-ins would be installed here."  # what demo/2.bat writes


def prepared(build, out):
    """The prefix, made on first use, with Windows START, and a fresh demo folder."""
    prefix = out / "prefix"
    if not prefix.exists():
        print("making a Wine prefix for the demo ...", flush=True)
        harness.make_prefix(prefix)
    harness.install_windows_start(prefix, build / "demo" / "start.exe")
    # The folder a user unpacked the release into, as Windows names it: the
    # release's name, which CMake's package configuration gives.
    name = re.search(r'^set\(CPACK_PACKAGE_FILE_NAME "(.*)"\)$', (build / "CPackConfig.cmake").read_text(), re.M)[1]
    folder = prefix / "drive_c" / name
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    for item in (build / "main-setup.exe", build / "demo" / "3.exe", build / "demo" / "probe.exe",
                 HERE / "1.bat", HERE / "2.bat"):
        shutil.copy(item, folder)
    return prefix, folder


def interactive(prefix, folder, display):
    (folder / "pictured-2").touch()  # nothing to picture: stage 2 need not wait
    with harness.WindowRun(prefix, folder, display, folder / "probe.exe") as run:
        status = run.status(timeout=3600)
    return status


def unattended(prefix, folder, out):
    with harness.virtual_display() as display_name, harness.window_manager(display_name):
        display = harness.Display(display_name, managed=True)
        with harness.WindowRun(prefix, folder, display_name, folder / "probe.exe") as run:
            read = {}
            for caption, text, picture, key in ((WELCOME_CAPTION, WELCOME_TEXT, "welcome.png", "Return"),
                                                (QUESTION_CAPTION, QUESTION_TEXT, "question.png", "y")):
                box = display.box(caption)
                read[picture] = display.pictured(out / picture, (caption, text), box)
                display.press(box, key)
                display.gone(box)
            during = run.showing(STAGE_2_LINE)
            read["console.png"] = display.pictured(out / "console.png",
                                                   (PREPARING, CONFIGURING + STAGE_1, STAGE_2))
            (folder / "pictured-2").touch()
            at_end = run.showing("安装完毕")
            box = display.box(COMPLETION_CAPTION)
            read["completion.png"] = display.pictured(out / "completion.png",
                                                      (COMPLETION_CAPTION, COMPLETION_TEXT), box)
            display.press(box, "Return")
            status = run.status()
    print("console while stage 2 runs:", *during, sep="\n  ")
    print("console at the end:", *at_end, sep="\n  ")
    print("read back from the pictures (tesseract):")
    for picture, (seen, counts) in read.items():
        print(f"  {picture}: {counts}: {seen!r}")
    print(f"\nexit status {status}; pictures in {out}: welcome.png question.png completion.png"
          " console.png")
    return status


def main(build, out):
    build, out = pathlib.Path(build).resolve(), pathlib.Path(out).resolve()
    prefix, folder = prepared(build, out)
    display = os.environ.get("DISPLAY")
    return interactive(prefix, folder, display) if display else unattended(prefix, folder, out)


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
