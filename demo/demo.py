"""Runs the Windows build of the launcher under Wine in a demo folder beside
the sample stages.

    demo.py BUILD OUT

BUILD is the Windows build folder, OUT the folder for the demo's prefix, its
run folder and its pictures. With a display the user answers the boxes. With
none the demo brings a virtual display, answers OK, Yes and OK itself, saves
a picture of each box and of the console at the end, and prints the console.
"""

import os
import pathlib
import shutil
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))

import harness  # noqa: E402

FONT = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc"


def prepared(build, out):
    """The prefix, made on first use, and a fresh demo folder."""
    prefix = out / "prefix"
    if not prefix.exists():
        print("making a Wine prefix for the demo ...", flush=True)
        harness.make_prefix(prefix)
    folder = out / "run"
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    shutil.copy(build / "main-setup.exe", folder)
    shutil.copy(build / "demo" / "3.exe", folder)
    for stage in ("1.bat", "2.bat"):
        shutil.copy(HERE / stage, folder)
    return prefix, folder


def interactive(prefix, folder, display):
    env = harness.wine_environment(prefix, display)
    status = subprocess.run(["wine", "main-setup.exe"], cwd=folder, env=env).returncode
    harness.end_wineserver(prefix)
    return status


def picture_of_text(lines, path):
    subprocess.run(["convert", "-background", "black", "-fill", "#c0c0c0", "-font", FONT,
                    "-pointsize", "16", "-border", "8", "-bordercolor", "black",
                    "label:" + "\n".join(lines).replace("%", "%%"), str(path)],
                   check=True, timeout=60)


def unattended(prefix, folder, out):
    with harness.virtual_display() as display_name:
        display = harness.Display(display_name)
        with harness.Run(prefix, folder, display_name) as run:
            for title, picture, key in (("Olvantis", "welcome.png", "Return"),
                                        ("Quennixv1.0正式版", "question.png", "y")):
                box = display.box(title)
                display.picture(box, out / picture)
                display.press(box, key)
                display.gone(box)
            during = run.console.showing("正在安装必要插件")
            at_end = run.console.showing("安装完毕")
            box = display.box("Olvantis")
            display.picture(box, out / "completion.png")
            display.press(box, "Return")
            status = run.status()
    picture_of_text(at_end, out / "console.png")
    print("console while stage 2 runs:", *during, sep="\n  ")
    print("console at the end:", *at_end, sep="\n  ")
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
