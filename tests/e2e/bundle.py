"""End-to-end scenarios of the bundle, the one program that carries the
launcher and its stages: opened in a console window of its own from a folder
that holds nothing else (but the probe), in the setting of console_window.py.
The user's temporary folder is a folder of the scenario's own (TEMP and TMP in
the prefix's HKCU\\Environment, which Wine takes over the Unix environment's).
The stage fixtures (bundle/) note each event with their working directory in
stages.log in the scenario's folder, and START its reports in start.log there,
since the bundle removes its own folder, and only when it holds nothing else.

Wine does not enforce a folder's security descriptor: that the folder lets
nobody else in is proved by the host unit tests (bundle_test.cpp), with the
descriptor it is made with.

    bundle.py list
        names the scenarios
    bundle.py NAME PREFIX BUNDLE SCRATCH PROBE START PLANTED
        runs one scenario in a scratch folder of its own under SCRATCH;
        PLANTED is a DLL that notes in planted-ran that it was loaded
"""

import pathlib
import re
import shutil
import sys

import console_window
import harness
from console_window import COMPLETION, QUESTION, WELCOME, answer_over_console, expect_installed
from scenarios import ALL_STAGES, CANCELLED, COMPLETION_CAPTION, QUESTION_CAPTION, WELCOME_CAPTION

CARRIED = ["1.bat", "2.bat", "3.exe", "main-setup.exe"]
# The bytes after the image of the large 3.exe (tests/e2e/CMakeLists.txt).
LARGE = 128 << 20
FOLDER_NAME = re.compile("quennix-setup-[0-9a-f]{32}")
# What Wine's FormatMessageW says, in the prefix's Chinese, for the error of a
# temporary folder that does not exist (ERROR_PATH_NOT_FOUND).
PATH_NOT_FOUND = "系统找不到指定的路径。"


def windows_path(path):
    return "Z:" + str(path).replace("/", "\\")


class Setting(console_window.Setting):
    """The scenario's setting, with the user's temporary folder in the
    scenario's folder."""

    def __init__(self, prefix, folder, display, probe):
        super().__init__(prefix, folder, display, probe)
        self.use_temp(folder / "temp")
        self.temp.mkdir()

    def use_temp(self, temp):
        """Makes temp the user's temporary folder. Wine takes TEMP and TMP
        from the registry (HKCU\\Environment), not from the Unix environment;
        they are written into the prefix's user.reg, before any Wine process
        of the prefix runs to read it. (`wine reg add`, run beside other
        scenarios on a busy machine, once ended with status 1.)"""
        self.temp = temp
        registry = self.prefix / "user.reg"
        value = windows_path(temp).replace("\\", "\\\\")
        text, count = re.subn(r'^"(TEMP|TMP)"=".*"$', lambda line: f'"{line.group(1)}"="{value}"',
                              registry.read_text(), flags=re.MULTILINE)
        assert count == 2, f"{registry} holds {count} of TEMP and TMP"
        registry.write_text(text)

    def launch(self, read_2="read-2", env=()):
        """A run of the bundle, whose stage 2 waits for the file read_2 in the
        scenario's folder, with these variables too."""
        return harness.WindowRun(self.prefix, self.folder, self.display_name, self.probe, "quennix-setup.exe",
                                 {"STAGES_LOG": windows_path(self.folder / "stages.log"),
                                  "START_LOG": windows_path(self.folder / "start.log"),
                                  "READ_2": windows_path(self.folder / read_2)} | dict(env))

    def notes(self):
        """(event, working directory) of each stage fixture's note, in order."""
        log = self.folder / "stages.log"
        lines = log.read_text().splitlines() if log.exists() else []
        return [(" ".join(line.split(" ", 2)[:2]), line.split(" ", 2)[2]) for line in lines]

    def stages(self):
        return [event for event, _ in self.notes()]

    def unpacked(self, count=1):
        """The bundles' folders in the temporary folder, once there are
        count of them, each holding the carried files and nothing else."""
        folders = harness.wait_for(f"{count} folder(s) in the temporary folder",
                                   lambda: len(list(self.temp.iterdir())) == count and list(self.temp.iterdir()))
        for folder in folders:
            assert FOLDER_NAME.fullmatch(folder.name), folders
            assert sorted(item.name for item in folder.iterdir()) == CARRIED, list(folder.iterdir())
        return sorted(folders)

    def left_in_temp(self):
        return sorted(item.name for item in self.temp.iterdir())


# The scenarios

def yes(setting):
    """The typical run: the launcher's run as from its own folder, each stage
    run in the bundle's folder, which is gone once the bundle has ended."""
    with setting.launch() as run:
        answer_over_console(setting, run, WELCOME, "Return", next_box=True)
        [folder] = setting.unpacked()
        answer_over_console(setting, run, QUESTION, "y")
        expect_installed(setting, run)
    assert {where for _, where in setting.notes()} == {windows_path(folder)}, setting.notes()
    assert setting.left_in_temp() == []


def no(setting):
    with setting.launch() as run:
        answer_over_console(setting, run, WELCOME, "Return", next_box=True)
        setting.unpacked()
        answer_over_console(setting, run, QUESTION, "n")
        assert run.status() == 0
        screen = run.showing(CANCELLED)
        assert screen == [CANCELLED], screen
    assert setting.stages() == []
    assert setting.left_in_temp() == []


def planted_dll(setting):
    """A bcrypt.dll of another's beside the bundle, as a page can leave one in
    the downloads: it is never loaded, and the run goes on. Wine takes its
    own built-in DLLs before any other; told to take a native one first, as
    Windows does for a DLL that is not one of its known ones, it looks in the
    program's folder first, as Windows documents. There a bundle that links
    bcrypt.dll loads the planted one before anything runs."""
    shutil.copy(setting.folder / "planted-bcrypt.dll", setting.folder / "bcrypt.dll")
    native_first = harness.wine_environment(setting.prefix)["WINEDLLOVERRIDES"] + ";bcrypt=n,b"
    with setting.launch(env={"WINEDLLOVERRIDES": native_first}) as run:
        answer_over_console(setting, run, WELCOME, "Return", next_box=True)
        setting.unpacked()
        answer_over_console(setting, run, QUESTION, "n")
        assert run.status() == 0
    assert not (setting.folder / "planted-ran").exists(), "the bcrypt.dll beside the bundle was loaded"
    assert setting.left_in_temp() == []


def no_temporary_folder(setting):
    """A temporary folder that does not exist: the launcher's boxes come as
    ever, since the unpacking goes on meanwhile; once the user says yes, one
    box says that the set-up could not be unpacked, and why, and nothing
    runs. (The scenarios run as root, which every folder lets in: a folder
    that exists cannot stand for one the user may not write.)"""
    setting.use_temp(setting.folder / "no-such-folder")
    with setting.launch() as run:
        answer_over_console(setting, run, WELCOME, "Return", next_box=True)
        answer_over_console(setting, run, QUESTION, "y", next_box=True)
        answer_over_console(setting, run, (WELCOME_CAPTION, "无法解压安装程序：\n" + PATH_NOT_FOUND,
                                           "unpacking-failed.png"), "Return")
        assert run.status() == 1
    assert setting.stages() == []
    assert not setting.temp.exists()


def first_box_while_unpacking(setting):
    """A bundle whose 3.exe takes long to unpack (LARGE bytes after its
    image): its first box is up before 3.exe is written whole, and stage 1
    still runs from the unpacked folder, once every file is in place."""
    def unpacked_whole():
        return [folder for folder in setting.temp.iterdir()
                if (folder / "3.exe").exists() and (folder / "3.exe").stat().st_size > LARGE]

    with setting.launch() as run:
        setting.display.box(WELCOME_CAPTION)
        assert not unpacked_whole(), "3.exe unpacked whole before the first box"
        answer_over_console(setting, run, WELCOME, "Return", next_box=True)
        answer_over_console(setting, run, QUESTION, "y")
        [folder] = harness.wait_for("3.exe unpacked whole", unpacked_whole)
        expect_installed(setting, run)
    assert {where for _, where in setting.notes()} == {windows_path(folder)}, setting.notes()
    assert setting.left_in_temp() == []


def two_at_once(setting):
    """Two bundles opened one after the other, both running at once: each
    unpacks into a folder of its own, and both run through to their end.
    Each holds in stage 2 until told, so that both are in their stages at
    once and no box of one comes up while a box of the other is answered: a
    key goes to the window with the focus, which a box that comes up takes,
    so two boxes up at once on a busy machine took each other's keys."""
    def answer(title, key):
        box = setting.display.box(title)
        setting.display.press(box, key)
        setting.display.gone(box)

    def in_stage_2(runs):
        harness.wait_for(f"{runs} run(s) in stage 2", lambda: setting.stages().count("2 start") == runs)

    with setting.launch("read-2-first") as first:
        answer(WELCOME_CAPTION, "Return")
        answer(QUESTION_CAPTION, "y")
        in_stage_2(1)
        with setting.launch("read-2-second") as second:
            answer(WELCOME_CAPTION, "Return")
            answer(QUESTION_CAPTION, "y")
            in_stage_2(2)
            folders = setting.unpacked(2)
            for run, read_2 in ((first, "read-2-first"), (second, "read-2-second")):
                (setting.folder / read_2).touch()
                answer(COMPLETION_CAPTION, "Return")
                assert run.status() == 0
            # Each run's end waits for every Wine process of the prefix, the
            # first run's probe holding its console too.
            first.holder.stdin.close()
    notes = setting.notes()
    for folder in folders:
        assert [event for event, where in notes if where == windows_path(folder)] == ALL_STAGES, notes
    assert len(notes) == 2 * len(ALL_STAGES), notes
    assert setting.left_in_temp() == []


SCENARIOS = {
    "bundle-yes": yes,
    "bundle-no": no,
    "bundle-no-temporary-folder": no_temporary_folder,
    "bundle-beside-a-planted-dll": planted_dll,
    "bundle-two-at-once": two_at_once,
    "bundle-first-box-while-unpacking": first_box_while_unpacking,
}


def run_scenario(name, prefix, bundle, scratch, probe, start, planted):
    folder = pathlib.Path(scratch) / name
    files = [(bundle, "quennix-setup.exe"), (probe, "probe.exe"), (planted, "planted-bcrypt.dll")]
    console_window.retried(lambda: console_window.attempt(SCENARIOS[name], pathlib.Path(prefix), folder, start,
                                                          Setting, files), "the bundle")


def main(args):
    if args[0] == "list":
        print(";".join(SCENARIOS))
    else:
        run_scenario(*args)


if __name__ == "__main__":
    main(sys.argv[1:])
