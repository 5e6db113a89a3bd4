"""End-to-end scenarios in the setting a Windows user meets: the launcher
opened in a console window of its own on the virtual display, its boxes owned
by that window, and START as Windows documents it (start.cpp, installed into
the test prefix only), so that stage 1 gets a console window of its own and
stage 2 runs in the launcher's; stage 3 is a GUI program without a window.
A window manager runs on the display, as on a desktop. The boxes and the
console are read through Win32 by probe.exe (probe.cpp).

    console_window.py list
        names the scenarios
    console_window.py NAME PREFIX LAUNCHER STAGE3 SCRATCH PROBE START
        runs one scenario in a scratch folder of its own under SCRATCH
"""

import pathlib
import shutil
import sys
import tempfile
import zipfile

import harness
import scenarios
from scenarios import (CANCELLED, COMPLETED, COMPLETION_CAPTION, COMPLETION_TEXT, CONFIGURING, PREPARING,
                       QUESTION_CAPTION, QUESTION_TEXT, STAGE_1, STAGE_2, STAGE_3, WELCOME_CAPTION,
                       WELCOME_TEXT, ALL_STAGES)

FIXTURES = pathlib.Path(__file__).resolve().parent / "console-window"
SOURCE = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE / "tests/release"))
from releasing import copy_source, make_stages, run_release  # noqa: E402
STAGE_2_OUTPUT = ["plug-in A installed", "plug-in B installed"]  # what 2.bat writes
# Each box: its caption, its text and the picture of it left in the scenario's folder.
WELCOME = (WELCOME_CAPTION, WELCOME_TEXT, "welcome.png")
QUESTION = (QUESTION_CAPTION, QUESTION_TEXT, "question.png")
COMPLETION = (COMPLETION_CAPTION, COMPLETION_TEXT, "completion.png")


class Setting(scenarios.Setting):
    """The scenario's setting, with a window manager on its display and the
    probe beside the launcher."""

    def __init__(self, prefix, folder, display, probe):
        super().__init__(prefix, folder, display)
        self.display = harness.Display(display, managed=True)
        self.probe = probe

    def launch(self):
        return harness.WindowRun(self.prefix, self.folder, self.display_name, self.probe)


def owned_as_fetched(title, call, seen):
    """The box is owned by the window that GetForegroundWindow returned to
    the program just before it, as Wine's relay trace of the program's own
    calls tells (call, see harness.box_calls), and Win32 agrees (seen, what
    the probe found); that window is the console window. No window there is
    the system's moment, which proves nothing (harness.ForegroundLost)."""
    assert call, f"box {title!r} is up, but the trace holds no call of MessageBox that shows it"
    before = call["before"]
    assert call["fetched"] is not None or not before or before["returned"] > 0, \
        f"box {title!r} came up again with owner {call['owner']:x}, after the box with owner {before['owner']:x} " \
        f"failed (MessageBox returned {before['returned']})"
    assert call["fetched"] is not None, \
        f"box {title!r}: the program did not call GetForegroundWindow for it, none since " \
        + ("the box before it" if before else "it started")
    assert call["owner"] == call["fetched"], \
        f"box {title!r} was given owner {call['owner']:x}, not the window {call['fetched']:x} that " \
        "GetForegroundWindow returned just before it"
    assert int(seen["owner"], 16) == call["owner"], \
        f"box {title!r} was given owner {call['owner']:x}, but Win32 says its owner is {seen['owner']}"
    if call["fetched"] == 0:
        raise harness.ForegroundLost(f"GetForegroundWindow returned no window just before box {title!r}, which "
                                     "came up with no owner")
    assert call["owner"] == int(seen["console"], 16), \
        f"box {title!r} is owned by window {call['owner']:x}, the foreground window then, not the console window " \
        f"{seen['console']}"


def answer_over_console(setting, run, shown, key, next_box=False):
    """The box is owned by the launcher's console window (owned_as_fetched),
    which is disabled while the box is up and enabled again once it has
    gone; with next_box, unless the next box, shown at once, has disabled it
    again before the probe looked. Its caption and text read back from its
    pixels."""
    title, text, picture = shown
    box = setting.display.box(title)
    _, counts = setting.display.pictured(setting.folder / picture, (title, text), box)
    print(f"box {title!r} read back from {picture}: {counts}")
    with run.probe.box(title) as seen:
        call = run.box_call(title)
        setting.display.press(box, key)
    print(f"box {title!r}: {seen}; the program's call: {call}")
    owned_as_fetched(title, call, seen)
    assert not seen["enabled"], f"console window enabled while box {title!r} is up"
    assert seen["enabled after"] or next_box and seen["next box"], \
        f"console window still disabled after box {title!r}: {seen}"


def expect_stage_1_in_a_console_of_its_own(setting, run):
    def second_console_window():
        if "1 end" in setting.stages():
            raise AssertionError("stage 1 ended without a console window of its own")
        return "1 start" in setting.stages() and run.probe.consoles() == 2

    harness.wait_for("a second console window while stage 1 runs", second_console_window)


def expect_installed(setting, run):
    """Stage 1 in a console of its own; stage 2's output in the launcher's
    console right after the stage 2 text, until the clearing, which waits for
    that reading (2.bat waits for read-2), wipes it and leaves only the stage 3
    text and the completion line."""
    expect_stage_1_in_a_console_of_its_own(setting, run)
    during_stage_2 = run.showing(STAGE_2_OUTPUT[-1])
    (setting.folder / "read-2").touch()
    assert during_stage_2 == [PREPARING.strip(), CONFIGURING + STAGE_1,
                              STAGE_2.strip() + STAGE_2_OUTPUT[0], *STAGE_2_OUTPUT[1:]], during_stage_2
    at_completion = run.showing(COMPLETED.strip())
    assert at_completion == [STAGE_3, COMPLETED.strip()], at_completion
    answer_over_console(setting, run, COMPLETION, "Return")
    assert run.status() == 0
    assert setting.stages() == ALL_STAGES, setting.stages()


# The scenarios

def yes(setting):
    with setting.launch() as run:
        answer_over_console(setting, run, WELCOME, "Return", next_box=True)
        answer_over_console(setting, run, QUESTION, "y")
        expect_installed(setting, run)
        print(f"reading the console took {min(run.probe.read_took):.2f} to "
              f"{max(run.probe.read_took):.2f} s ({len(run.probe.read_took)} readings)")


def no(setting):
    with setting.launch() as run:
        answer_over_console(setting, run, WELCOME, "Return", next_box=True)
        answer_over_console(setting, run, QUESTION, "n")
        assert run.status() == 0
        screen = run.showing(CANCELLED)
        assert screen == [CANCELLED], screen
        assert setting.stages() == []


def batch_without_exit(setting):
    """2.bat without exit: its interpreter (cmd /K) stays at its prompt in the
    launcher's console, and the launcher waits, until the user types exit."""
    shutil.copy(FIXTURES / "2-without-exit.bat", setting.folder / "2.bat")
    with setting.launch() as run:
        answer_over_console(setting, run, WELCOME, "Return", next_box=True)
        answer_over_console(setting, run, QUESTION, "y")
        expect_stage_1_in_a_console_of_its_own(setting, run)
        harness.wait_for("stage 2 to end", lambda: "2 end" in setting.stages())
        prompt = "Z:" + str(setting.folder).replace("/", "\\") + ">"
        at_prompt = run.showing(prompt)
        assert at_prompt[:4] == [PREPARING.strip(), CONFIGURING + STAGE_1,
                                 STAGE_2.strip() + STAGE_2_OUTPUT[0], *STAGE_2_OUTPUT[1:]], at_prompt
        assert at_prompt[-1] == prompt and "3 start" not in setting.stages(), at_prompt
        harness.wait_for("the launcher's console window to be in the foreground, to type exit into",
                         run.probe.console_in_front)
        setting.display.enter_into_focus("exit")
        at_completion = run.showing(COMPLETED.strip())
        assert at_completion == [STAGE_3, COMPLETED.strip()], at_completion
        answer_over_console(setting, run, COMPLETION, "Return")
        assert run.status() == 0
        assert setting.stages() == ALL_STAGES, setting.stages()


def no_stage_files(setting):
    """No stage file beside the launcher: START reports each one it cannot
    find (where Windows shows its "cannot find" box) and returns, so the
    launcher goes on to its completion line and box, and ends with status 0."""
    for stage in ("1.bat", "2.bat", "3.exe"):
        (setting.folder / stage).unlink()
    with setting.launch() as run:
        answer_over_console(setting, run, WELCOME, "Return", next_box=True)
        answer_over_console(setting, run, QUESTION, "y")
        at_completion = run.showing(COMPLETED.strip())
        assert at_completion == [STAGE_3 + "start: cannot find 3.exe", "", COMPLETED.strip()], at_completion
        answer_over_console(setting, run, COMPLETION, "Return")
        assert run.status() == 0
    reports = [line.split("  ")[-1] for line in (setting.folder / "start.log").read_text().splitlines()]
    assert reports == ["cannot find 1.bat", "cannot find 2.bat", "cannot find 3.exe"], reports


def escape_on_completion(setting):
    """Escape closes the completion box, and the launcher ends with status 0
    and no second box. Wine's message box ends a box closed with Escape, x or
    Alt+F4 with IDCANCEL, an OK box's too, where Windows documents IDOK for
    Escape: so only under Wine does this tell a box closed by the user from
    one that failed to show. A box with the completion caption that comes up
    after the Escape fails the scenario at once."""
    (setting.folder / "read-2").touch()  # stage 2's console is not read here
    with setting.launch() as run:
        answer_over_console(setting, run, WELCOME, "Return", next_box=True)
        answer_over_console(setting, run, QUESTION, "y")
        setting.display.box(COMPLETION_CAPTION)
        shown = set(setting.display.titled(COMPLETION_CAPTION))
        answer_over_console(setting, run, COMPLETION, "Escape")

        def ended():
            again = set(setting.display.titled(COMPLETION_CAPTION)) - shown
            if again:
                raise AssertionError(f"the completion box came again after Escape closed it: "
                                     f"windows {sorted(again)} titled {COMPLETION_CAPTION!r}")
            return run.ended()

        harness.wait_for("the launcher to end after Escape on its completion box", ended)
        assert run.status() == 0
        assert setting.stages() == ALL_STAGES, setting.stages()


def released_zip(setting):
    """What a user downloads: scripts/release, on a copy of the source, packs
    the stages beside the launcher; the user unpacks the ZIP and opens the
    launcher in the folder it holds, which has only what the ZIP has (and the
    probe)."""
    with tempfile.TemporaryDirectory() as scratch:
        source, stages = pathlib.Path(scratch) / "source", pathlib.Path(scratch) / "stages"
        source.mkdir()
        copy_source(SOURCE, source)
        release = run_release(source, make_stages(stages, setting.folder / "3.exe", FIXTURES))
        assert release.returncode == 0, release.stderr
        download = next((source / "build/release").glob("*.zip"))
        unpacked = setting.folder / "Downloads"
        with zipfile.ZipFile(download) as packed:
            packed.extractall(unpacked)
            folder = unpacked / packed.namelist()[0]
    assert sorted(path.name for path in folder.iterdir()) == ["1.bat", "2.bat", "3.exe", "main-setup.exe"]
    shutil.copy(setting.probe, folder)
    yes(Setting(setting.prefix, folder, setting.display_name, folder / "probe.exe"))


SCENARIOS = {
    "console-window-yes": yes,
    "console-window-no": no,
    "console-window-batch-without-exit": batch_without_exit,
    "console-window-no-stage-files": no_stage_files,
    "console-window-escape-on-completion": escape_on_completion,
    "console-window-released-zip": released_zip,
}


def run_scenario(name, prefix, launcher, stage3, scratch, probe, start):
    folder = pathlib.Path(scratch) / name
    stages = [(FIXTURES / stage, stage) for stage in ("1.bat", "2.bat")]
    retried(lambda: attempt(SCENARIOS[name], pathlib.Path(prefix), folder, start, Setting,
                            [(launcher, "main-setup.exe"), (stage3, "3.exe"), (probe, "probe.exe"), *stages]),
            "the launcher")


def retried(attempt, what):
    """Runs the attempt once more when GetForegroundWindow returned no window
    just before a box (harness.ForegroundLost), at most three times in all:
    such a run is no pass, and the third fails."""
    for number in range(1, 4):
        try:
            return attempt()
        except harness.ForegroundLost as lost:
            if number == 3:
                raise
            print(f"attempt {number} proves nothing of {what}, so it runs again: {lost}", file=sys.stderr)


def attempt(scenario, prefix, folder, start, setting, files):
    """One run of the scenario in a fresh folder holding files ((file, name
    there) pairs), in a copy of the prefix with START as Windows documents
    it, on a display of its own with a window manager, in the setting (a
    class of Setting's); the stages' and Wine's logs said when it fails."""
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    for item, name_there in files:
        shutil.copy(item, folder / name_there)
    try:
        with harness.prefix_of_its_own(prefix, folder.with_name(f"{folder.name}.prefix")) as own, \
                harness.virtual_display() as display, harness.window_manager(display):
            harness.install_windows_start(own, start)
            scenario(setting(own, folder, display, folder / "probe.exe"))
    except BaseException:
        for log in ("stages.log", "start.log", "wine.log"):
            if (folder / log).exists():
                print(f"{log} when the scenario failed:", *(folder / log).read_text().splitlines(),
                      sep="\n  ", file=sys.stderr)
        raise


def main(args):
    if args[0] == "list":
        print(";".join(SCENARIOS))
    else:
        run_scenario(*args)


if __name__ == "__main__":
    main(sys.argv[1:])
