"""End-to-end scenarios: the shipped launcher under Wine, as a user of a
Chinese (code page 936) Windows meets it.

    scenarios.py prefix PREFIX
        makes the Wine prefix that the scenarios share
    scenarios.py list
        names the scenarios
    scenarios.py NAME PREFIX LAUNCHER STAGE3 SCRATCH
        runs one scenario in a scratch folder of its own under SCRATCH
"""

import contextlib
import pathlib
import shutil
import sys
import time

import harness

HERE = pathlib.Path(__file__).resolve().parent

WELCOME_CAPTION = "Olvantis"
QUESTION_CAPTION = "Quennixv1.0正式版"
COMPLETION_CAPTION = "Olvantis"
WELCOME_TEXT = "欢迎安装Olvantis的Quennix\n本工具完全免费，请勿用于商业用途"
QUESTION_TEXT = "是否确认安装?\n安装时请保证网络通畅"
COMPLETION_TEXT = "安装完毕"

PREPARING = "正在准备安装环境\n"
CONFIGURING = "正在配置环境"
STAGE_1 = "正在下载并安装python"
STAGE_2 = "\n正在安装必要插件"
STAGE_3 = "正在准备安装主程序"
COMPLETED = "\n安装完毕"
CANCELLED = "取消安装"

ALL_STAGES = ["1 start", "1 end", "2 start", "2 end", "3 start", "3 end"]

# How long Wine may take to close a box after its key: with no window manager
# on the display, its X11 driver waits up to 2 s for one to withdraw the box's
# window (wait_for_withdrawn_state) before it lets the box return.
BOX_CLOSING = 2.0


class Setting:
    """What one scenario has around it: the Wine prefix, its scratch folder
    holding the launcher (and the stage fixtures unless left out), and the
    virtual display, if any."""

    def __init__(self, prefix, folder, display):
        self.prefix = prefix
        self.folder = folder
        self.display = harness.Display(display) if display else None
        self.display_name = display

    def launch(self, command="wine main-setup.exe"):
        return harness.Run(self.prefix, self.folder, self.display_name, command)

    def stages(self):
        """The stage fixtures' notes, in the order they were made."""
        log = self.folder / "stages.log"
        return log.read_text().split("\n")[:-1] if log.exists() else []

    def files(self):
        """The folder's files: each stage fixture copies the output file, if
        there is one, before its first note, which tells a stage that never
        ran from one whose note was lost."""
        return sorted(item.name for item in self.folder.iterdir())


# Answering the boxes

def answer_welcome(setting, key="Return"):
    box = setting.display.box(WELCOME_CAPTION)
    setting.display.press(box, key)
    setting.display.gone(box)


def answer_question(setting, key):
    """Answers the question; returns when the key was pressed, a moment before
    the launcher went on."""
    box = setting.display.box(QUESTION_CAPTION)
    pressed = setting.display.press(box, key)
    setting.display.gone(box)
    return pressed


def dismiss_completion(setting, run, stages=ALL_STAGES):
    """Dismisses the completion box once it is up, after the stages named
    have run to their end.

    The launcher gives the box the foreground window as its owner. Stage 3's
    fixture is a console program, so START gives it a console window of its
    own, in the foreground while it runs, which its conhost takes down a
    moment after 3.exe has ended. When the launcher fetches that window just
    before it goes, the box's window cannot be made (Wine's trace: "error
    1400 creating window", an invalid owner) and MessageBoxA fails; the
    launcher then shows the box without an owner. A launcher that ends
    without the box fails here at once."""
    box = setting.display.box(COMPLETION_CAPTION, ended=run.status_file.exists)
    assert not run.status_file.exists(), "the launcher ended with its completion box still up"
    assert setting.stages() == stages, \
        f"with the completion box up: {setting.stages()}; in the folder: {setting.files()}"
    setting.display.press(box, "Return")

    # The box found may be one that came up with that console window as its
    # owner and went with it, before the key: the launcher then shows it again
    # with no owner, and that one is answered too, as a user answers the box
    # they see. (That a box the user closed does not come again is checked in
    # e2e.console-window-escape-on-completion and the host tests.)
    def ended_or_again():
        again = [window for window in setting.display.titled(COMPLETION_CAPTION) if window != box]
        return "ended" if run.status_file.exists() else again[-1] if again else None

    try:
        again = harness.wait_for("the launcher to end after its completion box, or the box to come again",
                                 ended_or_again)
    except harness.GaveUp as failure:
        up = "still up" if box in setting.display.titled(COMPLETION_CAPTION) else "gone"
        raise harness.GaveUp(f"{failure}; box {box} is {up}, windows up: {setting.display.titles()}") from None
    if again != "ended":
        print(f"the completion box {box} went before its key; it came again as {again}", file=sys.stderr)
        setting.display.press(again, "Return")


def expect_installed(setting, run):
    """The whole installation: the stages in order, each after the one before
    has ended; the texts on the console, line by line, until it is cleared
    before stage 3, and after that only the stage 3 text and the completion
    line; the completion box; status 0 once it is dismissed."""
    before_clearing = run.console.showing(STAGE_2.strip())
    assert before_clearing == [PREPARING.strip(), CONFIGURING + STAGE_1, STAGE_2.strip()], \
        before_clearing
    screen = run.console.showing(COMPLETED.strip())
    dismiss_completion(setting, run)
    assert run.status() == 0
    assert screen == [STAGE_3, COMPLETED.strip()], screen


# The scenarios

def yes(setting):
    with setting.launch() as run:
        answer_welcome(setting)
        answer_question(setting, "y")
        expect_installed(setting, run)


def enter_chooses_yes(setting):
    with setting.launch() as run:
        answer_welcome(setting)
        answer_question(setting, "Return")
        expect_installed(setting, run)


def no(setting):
    with setting.launch() as run:
        answer_welcome(setting)
        pressed = answer_question(setting, "n")
        assert run.status() == 0
        ended = time.monotonic() - pressed
        screen = run.console.showing(CANCELLED)
        assert screen == [CANCELLED], screen
        assert setting.stages() == []
        assert ended < BOX_CLOSING + 1.0, \
            f"the launcher ended {ended:.1f} s after No was pressed: a pause was taken"


def escape_on_welcome_leads_to_question(setting):
    with setting.launch() as run:
        answer_welcome(setting, "Escape")
        answer_question(setting, "n")
        assert run.status() == 0
        screen = run.console.showing(CANCELLED)
        assert screen == [CANCELLED], screen


def no_stage_files(setting):
    for stage in ("1.bat", "2.bat", "3.exe"):
        (setting.folder / stage).unlink()
    with setting.launch() as run:
        answer_welcome(setting)
        answer_question(setting, "y")
        screen = run.console.showing(COMPLETED.strip())
        dismiss_completion(setting, run, stages=[])
        assert run.status() == 0
        assert screen[0].startswith(STAGE_3) and screen[-1] == COMPLETED.strip(), screen


def no_display(setting):
    with setting.launch() as run:
        assert run.status() == 0
        assert setting.stages() == ALL_STAGES, setting.stages()
        screen = run.console.showing(COMPLETED.strip())
        assert screen[0] == STAGE_3 and screen[-1] == COMPLETED.strip(), screen


def output_redirected_to_file(setting):
    """Standard output a file: the texts, byte for byte in GBK, each written
    before the stage that follows it starts (each stage fixture keeps a copy
    of the file as it finds it); after the clearing, as Wine's cmd leaves it."""
    output = setting.folder / "output"

    def written_when(stage):
        return (setting.folder / f"output-at-{stage}").read_bytes()

    with setting.launch("wine main-setup.exe > output") as run:
        answer_welcome(setting)
        answer_question(setting, "y")
        dismiss_completion(setting, run)
        assert run.status() == 0
    texts = PREPARING + CONFIGURING + STAGE_1
    assert written_when(1) == texts.encode("gbk")
    texts += STAGE_2
    assert written_when(2) == texts.encode("gbk")
    # From here on the bytes are Wine's, not Windows': the launcher's `cls`
    # comes between, and Wine's cmd clears only a console, writing nothing to
    # a file. Windows' cmd writes a form feed (0x0C) in place of clearing when
    # its standard output is not a console, so there the file holds a 0x0C
    # before the stage 3 text.
    texts += STAGE_3
    assert written_when(3) == texts.encode("gbk")
    assert output.read_bytes() == (texts + COMPLETED).encode("gbk")


def folder_with_blanks_and_chinese(setting):
    """Started by its full path from its own folder, whose name has blanks and
    Chinese characters; the stages are found through the working directory."""
    odd = setting.folder / "Quennix 安装 程序"
    odd.mkdir()
    for item in ("main-setup.exe", "1.bat", "2.bat", "3.exe"):
        shutil.move(setting.folder / item, odd / item)
    setting.folder = odd
    with setting.launch(f"wine '{odd}/main-setup.exe'") as run:
        answer_welcome(setting)
        answer_question(setting, "y")
        expect_installed(setting, run)


def pauses_are_taken(setting):
    """Each gap is taken at its widest, from the last look at the screen that
    still lacked the earlier text to the first look that showed the later one,
    so that a slow look cannot shorten a pause that was taken, while a pause
    left out still shows as a gap of a few looks."""

    def on_screen(text, not_before):
        """(lacking, showing): when the last capture of the screen that lacked
        text began (not_before, if the first one showed it), and when the
        first capture that showed it ended."""
        lacking = not_before

        def showing():
            nonlocal lacking
            began = time.monotonic()
            if any(text in line for line in run.console.screen()):
                return time.monotonic()
            lacking = began

        shown = harness.wait_for(f"{text!r} on the console", showing, every=0.02)
        return lacking, shown

    with setting.launch() as run:
        answer_welcome(setting)
        answered = answer_question(setting, "y")
        before_preparing, _ = on_screen(PREPARING.strip(), answered)
        before_configuring, configuring_shown = on_screen(CONFIGURING, before_preparing)
        _, stage_1_shown = on_screen(STAGE_1, before_configuring)
        dismiss_completion(setting, run)
        assert run.status() == 0
    first, second = configuring_shown - before_preparing, stage_1_shown - before_configuring
    assert first >= 1.9, f"at most {first:.2f} s from preparing to configuring"
    assert second >= 2.9, f"at most {second:.2f} s from configuring to stage 1"


# name: (scenario, whether it has a display)
SCENARIOS = {
    "yes": (yes, True),
    "enter-chooses-yes": (enter_chooses_yes, True),
    "no": (no, True),
    "escape-on-welcome": (escape_on_welcome_leads_to_question, True),
    "no-stage-files": (no_stage_files, True),
    "no-display": (no_display, False),
    "output-to-file": (output_redirected_to_file, True),
    "odd-folder": (folder_with_blanks_and_chinese, True),
    "pauses": (pauses_are_taken, True),
}


def run_scenario(name, prefix, launcher, stage3, scratch):
    scenario, with_display = SCENARIOS[name]
    folder = pathlib.Path(scratch) / name
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    shutil.copy(launcher, folder / "main-setup.exe")
    shutil.copy(stage3, folder / "3.exe")
    for stage in ("1.bat", "2.bat"):
        shutil.copy(HERE / stage, folder / stage)
    display = harness.virtual_display() if with_display else contextlib.nullcontext()
    with harness.prefix_of_its_own(pathlib.Path(prefix), pathlib.Path(scratch) / f"{name}.prefix") as own, \
            display as name_of_display:
        scenario(Setting(own, folder, name_of_display))


def main(args):
    if args[0] == "prefix":
        harness.make_prefix(pathlib.Path(args[1]))
    elif args[0] == "list":
        print(";".join(SCENARIOS))
    else:
        run_scenario(*args)


if __name__ == "__main__":
    main(sys.argv[1:])
