"""Runs the Windows build of the launcher under Wine the way a user meets it:
a Wine prefix whose code pages are 936, a virtual display for its message
boxes, a real terminal (tmux) for its console, and keys pressed on its boxes.

Every wait has a bound and, when it gives up, says what it was waiting for.
"""

import contextlib
import os
import re
import select
import shlex
import shutil
import subprocess
import sys
import time

import pixels

LOCALE = "zh_CN.UTF-8"  # gives the prefix ANSI and console code page 936
COLUMNS, ROWS = 100, 30
CONSOLE_FACE = "WenQuanYi Micro Hei Mono"  # from fonts-wqy-microhei
# The face that Chinese characters missing from Tahoma are drawn with, as a
# Chinese Windows links its faces to its own CJK one. Wine 10 draws the boxes'
# captions, texts and buttons with Tahoma, whose Chinese is empty squares
# (Wine 8 draws them in a CJK face without the link).
FONT_LINKS = r"HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink"
FONT_LINK = "wqy-microhei.ttc,WenQuanYi Micro Hei"  # from fonts-wqy-microhei
# Wine's relay trace, where a run turns it on (WINEDEBUG=+relay), takes only
# these functions, and only as the launcher and the bundle call them: what a
# box's owner was, and what GetForegroundWindow returned just before, as the
# program itself saw them.
RELAY = r"HKCU\Software\Wine\Debug"
TRACED = "user32.GetForegroundWindow;user32.MessageBoxA;user32.MessageBoxW"
TRACED_FROM = "main-setup.exe;quennix-setup.exe"


class GaveUp(AssertionError):
    pass


class ReadFailed(AssertionError):
    """The probe ended with a status other than 0."""


class ForegroundLost(AssertionError):
    """GetForegroundWindow returned no window to the launcher just before a
    box, which then came up with no owner, as the launcher must make it: the
    system's moment while the console takes the activation back, so the run
    shows nothing of the launcher's owners."""


def wait_for(what, probe, timeout=120.0, every=0.05):
    """Polls probe until it returns something true and returns that."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise GaveUp(f"gave up after {timeout:g} s waiting for {what}")
        time.sleep(every)


def showing(screen, text, timeout=120.0):
    """Waits until text is on the console's screen, as screen() reads it;
    returns that screen."""
    def screen_with_text():
        lines = screen()
        return lines if any(text in line for line in lines) else None

    return wait_for(f"{text!r} on the console", screen_with_text, timeout, every=0.02)


def wine_environment(prefix, display=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("WINE", "LC_", "DISPLAY"))}
    env.update(
        WINEPREFIX=str(prefix),
        WINEDEBUG="-all",
        WINEDLLOVERRIDES="mscoree,mshtml=",  # no offer to fetch add-ons
        LANG=LOCALE,
        LC_ALL=LOCALE,
    )
    if display:
        env["DISPLAY"] = display
    return env


def end_wineserver(prefix):
    """Lets the prefix's wineserver end, so that the next run may bring its own
    display; forces it down only when it does not end on its own."""
    env = wine_environment(prefix)
    try:
        subprocess.run(["wineserver", "-w"], env=env, timeout=60)
    except subprocess.TimeoutExpired:
        subprocess.run(["wineserver", "-k"], env=env, timeout=60)


@contextlib.contextmanager
def prefix_of_its_own(prefix, copy):
    """A copy of the prefix for one scenario, removed after it: each prefix
    has a wineserver of its own, which keeps the display it was started
    with, so scenarios in prefixes of their own can run side by side."""
    shutil.rmtree(copy, ignore_errors=True)
    subprocess.run(["cp", "-a", str(prefix), str(copy)], check=True, timeout=300)
    try:
        yield copy
    finally:
        end_wineserver(copy)
        shutil.rmtree(copy, ignore_errors=True)


def make_prefix(prefix):
    """A fresh prefix. Wine draws the boxes' title bars itself (Decorated=N),
    since the terminal scenarios run no window manager to draw them; its
    console windows draw Chinese with a CJK monospace face (without one the
    cells show empty boxes), and its boxes with Tahoma linked to a CJK face;
    its relay trace takes only the calls that TRACED names, from
    the programs that TRACED_FROM names."""
    shutil.rmtree(prefix, ignore_errors=True)
    prefix.parent.mkdir(parents=True, exist_ok=True)
    env = wine_environment(prefix)
    subprocess.run(["wineboot", "-i"], env=env, check=True, timeout=600,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["wine", "reg", "add", r"HKCU\Software\Wine\X11 Driver", "/v", "Decorated",
                    "/d", "N", "/f"], env=env, check=True, timeout=300, stdout=subprocess.DEVNULL)
    subprocess.run(["wine", "reg", "add", r"HKCU\Console", "/v", "FaceName", "/d", CONSOLE_FACE,
                    "/f"], env=env, check=True, timeout=300, stdout=subprocess.DEVNULL)
    subprocess.run(["wine", "reg", "add", FONT_LINKS, "/v", "Tahoma", "/t", "REG_MULTI_SZ", "/d", FONT_LINK,
                    "/f"], env=env, check=True, timeout=300, stdout=subprocess.DEVNULL)
    for name, value in (("RelayInclude", TRACED), ("RelayFromInclude", TRACED_FROM)):
        subprocess.run(["wine", "reg", "add", RELAY, "/v", name, "/d", value, "/f"], env=env, check=True,
                       timeout=300, stdout=subprocess.DEVNULL)
    # Wine 8 draws the boxes in Chinese even without the link, so that no
    # scenario would fail there for want of it: it is read back.
    link = font_link(env)
    end_wineserver(prefix)
    if link != FONT_LINK:
        raise AssertionError(f"the prefix's font link {FONT_LINKS} Tahoma is {link!r}, not {FONT_LINK!r}")


def font_link(env):
    """Tahoma's font link as the prefix's registry holds it, or what reg query
    said when it holds none."""
    query = subprocess.run(["wine", "reg", "query", FONT_LINKS, "/v", "Tahoma"], env=env,
                           capture_output=True, timeout=300)
    said = query.stdout.decode("gbk", errors="replace")
    for line in said.splitlines():
        name, _, value = line.strip().partition("    REG_MULTI_SZ    ")
        if name == "Tahoma" and value:
            return value
    return said.strip() or query.stderr.decode("gbk", errors="replace").strip()


@contextlib.contextmanager
def virtual_display():
    """An Xvfb server on a display number of its own choosing; yields ':N'.

    -noreset: by default the server resets each time its last client
    leaves, and a client that connects meanwhile can be refused ("unable to
    open display"). The harness's own short-lived xdotool calls come and go
    all the time, and a refused connection of Wine's desktop process leaves
    the launcher with no display driver, so that its boxes fail to show."""
    read, write = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x768x24",
                               "-nolisten", "tcp", "-noreset"], pass_fds=[write],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    try:
        with os.fdopen(read) as pipe:
            number = select.select([pipe], [], [], 60)[0] and pipe.readline().strip()
        if not number:
            raise GaveUp("gave up after 60 s waiting for Xvfb to report its display number")
        yield ":" + number
    finally:
        server.terminate()
        server.wait(timeout=60)


@contextlib.contextmanager
def window_manager(display):
    """A window manager on the display, as a desktop always has one: among
    other things, it gives the focus to the window below when the focused
    one closes, as Windows does."""
    env = dict(os.environ, DISPLAY=display)
    manager = subprocess.Popen(["openbox"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def running():
        check = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=env,
                               capture_output=True, text=True, timeout=60)
        return "window id" in check.stdout

    try:
        wait_for("the window manager to start", running, timeout=60)
        yield
    finally:
        manager.terminate()
        manager.wait(timeout=60)


class Display:
    """The message boxes on one X display, found by title, answered by keys."""

    def __init__(self, display, managed=False):
        """managed: a window manager runs on the display, and gives the
        keyboard focus to the window it activates.

        xdotool's "key --window" sends each key event through the X server's
        keyboard (XTEST) while the window has the focus, and as a synthetic
        event to the window otherwise. A box closes on the press and the
        window manager moves the focus on, often before the release is sent:
        the release then goes as a synthetic event (to a window that may no
        longer exist), the server's keyboard keeps the key down, and the
        server repeats it into the window that took the focus. And a key sent
        to a box before the window manager has given it the focus goes as a
        synthetic event, which the box did not take (it stayed up). So on a
        managed display press waits for the focus and sends both events
        through the server's keyboard."""
        self.env = dict(os.environ, DISPLAY=display)
        self.managed = managed

    def _xdotool(self, *args):
        run = subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True,
                             timeout=60)
        return run.stdout.split() if run.returncode == 0 else []

    def box(self, title, timeout=120.0, ended=None):
        """The window id of the box titled exactly so, once it is up. When
        ended() comes true first, the box is not coming: the program that
        was to show it has ended."""
        def up():
            window = (self.titled(title) or [None])[-1]
            if not window and ended and ended():
                raise AssertionError(f"the program ended without showing a box titled {title!r}")
            return window

        try:
            return wait_for(f"a box titled {title!r}", up, timeout)
        except GaveUp as failure:
            raise GaveUp(f"{failure}; windows up: {self.titles()}") from None

    def titled(self, title):
        """The windows titled exactly so."""
        pattern = "^" + "".join("\\" + c if not c.isalnum() else c for c in title) + "$"
        return self._xdotool("search", "--name", pattern)

    def titles(self):
        return [" ".join(self._xdotool("getwindowname", window))
                for window in self._xdotool("search", "--name", ".")]

    def gone(self, window, timeout=120.0):
        """Waits until the box has closed."""
        wait_for(f"box {window} to close", lambda: not self._xdotool("getwindowname", window), timeout)

    def press(self, window, key):
        """Presses key on the window; returns the moment just before it was sent.

        With a window manager on the display (managed), the key goes
        through the X server's keyboard to the window once it has the
        keyboard focus, as a user's would. Without one, xdotool sends it to
        the window, through the server's keyboard when the window has the
        focus and as a synthetic event otherwise."""
        if self.managed:
            self.focus(window)
            pressed = time.monotonic()
            self._xdotool("key", key)
        else:
            pressed = time.monotonic()
            self._xdotool("key", "--window", window, key)
        return pressed

    def focus(self, window, unoffered=5.0, timeout=120.0):
        """Waits until the window has the keyboard focus. When it has not had
        it `unoffered` seconds after it came up, asks the window manager to
        activate it, as a user clicks a box that has not taken the keys, and
        says where the focus was.

        Under Wine with openbox that happens now and then to a box shown the
        moment the box before it has closed (in 11 of 50 runs on a 2-core
        machine with two busy loops beside them, in 2 of 80 idle). Wine gives
        a window the focus only when the window manager offers it
        (WM_TAKE_FOCUS), with the time of that offer, and X ignores a focus
        request older than the last focus change. Once the first box has
        closed, the window manager offers the focus to its owner, the console
        window, then to the new box, and destroys the closed box's frame,
        which the focus had reverted to. When that frame goes after the offer
        to the new box but before Wine's request, the focus goes to none and
        stays there: the window manager offers it to the owner once more,
        which Wine refuses while the owner is disabled. Seen too, once in a
        run from a clean clone: the focus on the owner for the whole wait,
        presumably since Wine's request for the owner, made while it was
        still enabled, reached the server after the one for the box (not
        traced)."""
        deadline, activated = time.monotonic() + timeout, False
        came_up = time.monotonic()
        while True:
            if self._xdotool("getwindowfocus") == [window]:
                return
            if not activated and time.monotonic() - came_up > unoffered:
                print(f"box {window} had not the focus {unoffered:g} s after it came up (it was on "
                      f"{self.focused()}); asked the window manager to activate it", file=sys.stderr)
                self._xdotool("windowactivate", window)
                activated = True
            if time.monotonic() > deadline:
                raise GaveUp(f"gave up after {timeout:g} s waiting for box {window} to have the "
                             f"keyboard focus; it is on {self.focused()}; "
                             f"windows up: {self.titles()}")
            time.sleep(0.05)

    def focused(self):
        """The name of the window that has the keyboard focus, as a list, or
        "no window"."""
        return [" ".join(self._xdotool("getwindowname", window)) or window
                for window in self._xdotool("getwindowfocus")] or "no window"

    def enter_into_focus(self, line):
        """Types the line and Return into the window that has the keyboard
        focus, as a user would."""
        self._xdotool("type", line)
        self._xdotool("key", "Return")

    def windows(self):
        """The windows on the screen, those of one pixel left out, as their
        geometry."""
        shapes = [self.geometry(window) for window in self._xdotool("search", "--onlyvisible", "--name", ".")]
        return [shape for shape in shapes if shape and shape[2:] != (1, 1)]

    def geometry(self, window):
        """(x, y, width, height) of the window on the screen; None when xdotool
        cannot tell, as when the window has just gone."""
        shape = dict(line.split("=") for line in self._xdotool("getwindowgeometry", "--shell", window))
        keys = ("X", "Y", "WIDTH", "HEIGHT")
        return tuple(int(shape[key]) for key in keys) if all(key in shape for key in keys) else None

    def screenshot(self, path):
        """Saves a picture of the screen's windows (the console window with
        whatever is over it); returns its area (x, y, width, height), or None
        when no window was found. xdotool's search ends with an X error, and
        finds nothing, when a window goes while it looks, as one does between
        two boxes on a busy machine."""
        windows = self.windows()
        if not windows:
            return None
        left, top = max(0, min(x for x, _, _, _ in windows)), max(0, min(y for _, y, _, _ in windows))
        right, bottom = max(x + w for x, _, w, _ in windows), max(y + h for _, y, _, h in windows)
        subprocess.run(["import", "-window", "root", "-crop", f"{right - left}x{bottom - top}+{left}+{top}",
                        "+repage", str(path)], env=self.env, check=True, timeout=60)
        return left, top, right - left, bottom - top

    def pictured(self, path, texts, window=None, timeout=30.0):
        """Saves a screenshot (see screenshot) in which the texts read back
        from the pixels of the window (of the whole picture without one), as
        pixels.check reads them; returns what was read and how much of it was
        right. A box is up a moment before it has been drawn, so screenshots
        are taken until one reads back, for at most timeout seconds, and then
        the last one's reading is the failure."""
        failures = []

        def read_back():
            area = self.screenshot(path)
            shape = self.geometry(window) if window else area
            if not area or not shape:
                failures.append(GaveUp(f"no window on the screen, or not window {window}, to picture in {path}"))
                return None
            x, y, w, h = shape
            try:
                return pixels.check(path, (x - area[0], y - area[1], w, h), *texts)
            except pixels.Misdrawn as failure:
                failures.append(failure)

        try:
            return wait_for(f"{texts} drawn in {path}", read_back, timeout, every=0.5)
        except GaveUp:
            raise failures[-1] from None


class Console:
    """A terminal of its own (a tmux server on its own socket) in which one
    command runs. A shell stays in the pane after the command, so that its
    screen is left as the command left it (a dead pane's is not)."""

    def __init__(self, name, env):
        self.tmux = ["tmux", "-L", name, "-f", os.devnull]
        self.env = env

    def start(self, command, cwd, status):
        """Runs the shell command line in cwd; its exit status goes to the file status."""
        line = f"{command}; echo $? > {shlex.quote(str(status))}; exec sleep infinity"
        subprocess.run([*self.tmux, "new-session", "-d", "-x", str(COLUMNS), "-y", str(ROWS),
                        "-c", str(cwd), line], env=self.env, check=True, timeout=60)

    def screen(self):
        """The screen's lines, blanks at their ends and blank lines at the end
        dropped; a line the terminal wrapped is one line."""
        run = subprocess.run([*self.tmux, "capture-pane", "-p", "-J"], env=self.env,
                             capture_output=True, timeout=60)
        lines = [line.rstrip() for line in run.stdout.decode("utf-8", "replace").splitlines()]
        while lines and not lines[-1]:
            lines.pop()
        return lines

    def showing(self, text, timeout=120.0):
        return showing(self.screen, text, timeout)

    def close(self):
        subprocess.run([*self.tmux, "kill-server"], env=self.env, timeout=60,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Run:
    """One run of the launcher under Wine, in its own console and scratch folder."""

    def __init__(self, prefix, folder, display=None, command="wine main-setup.exe"):
        self.folder = folder
        self.status_file = folder / ".status"
        self.console = Console(f"launcher-{os.getpid()}-{time.monotonic_ns()}",
                               wine_environment(prefix, display))
        self.prefix = prefix
        self.console.start(command, folder, self.status_file)

    def status(self, timeout=120.0):
        """The launcher's exit status, once it has ended."""
        def written():
            return self.status_file.exists() and self.status_file.read_text().strip()

        return int(wait_for("the launcher to end", written, timeout))

    def __enter__(self):
        return self

    def __exit__(self, failure, *_):
        if failure:
            print("the launcher's console when the scenario failed:", *self.console.screen(),
                  sep="\n  ", file=sys.stderr)
        self.console.close()
        end_wineserver(self.prefix)


class Probe:
    """The launcher's boxes and console as a Windows program beside it sees
    them, through probe.exe (see probe.cpp)."""

    def __init__(self, exe, env):
        self.command = ["wine", str(exe)]
        # Wine's own errors too, so that a probe that Wine ends says why.
        self.env = env | {"WINEDEBUG": "-all,err+all"}
        self.read_took = []  # seconds each reading of the screen took

    def _run(self, *args):
        run = subprocess.run([*self.command, *args], env=self.env, capture_output=True, timeout=120)
        if run.returncode:
            raise ReadFailed(f"probe {' '.join(args)} ended with status {run.returncode}: "
                             f"{run.stderr.decode(errors='replace').strip() or 'no message'}; "
                             f"it wrote {run.stdout.decode(errors='replace').strip()[-200:]!r}")
        return run.stdout.decode("utf-8").splitlines()

    def screen(self, pid=None):
        """The console screen's lines, read through the console."""
        began = time.monotonic()
        lines = self._run("screen", *([str(pid)] if pid else []))
        self.read_took.append(time.monotonic() - began)
        while lines and not lines[-1]:
            lines.pop()
        return lines

    def consoles(self):
        """How many console windows are up."""
        return int(self._run("consoles")[0].split()[1])

    def console_in_front(self):
        """Whether the launcher's console window is in the foreground."""
        seen = self._run("foreground")[0].split()
        return seen[1] == seen[3]

    @contextlib.contextmanager
    def box(self, title):
        """Yields, once the box is up, its owner and the console window as
        hexadecimal handles, and whether that window is enabled; on leaving,
        waits until the box has closed and puts in the dict yielded "enabled
        after", whether the console window was enabled again then, and "next
        box", whether the next box owned by it came up first."""
        probe = subprocess.Popen([*self.command, "box", title], env=self.env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            up = self._line(probe, f"the probe to find the box {title!r}").split()
            seen = {"owner": up[1], "console": up[3], "enabled": up[5] == "1"}
            yield seen
            after = self._line(probe, f"the probe to see the box {title!r} close").split()
            seen["next box"] = after[1:] == ["next", "box"]
            seen["enabled after"] = after[1:] == ["enabled", "1"]
        finally:
            probe.kill()
            probe.wait(timeout=60)

    @staticmethod
    def _line(process, what):
        """The process's next line of output, within 120 s; when it ends
        first, says with what status and message."""
        if not select.select([process.stdout], [], [], 120)[0]:
            raise GaveUp(f"gave up after 120 s waiting for {what}")
        line = process.stdout.readline().decode()
        if not line:
            status = process.wait(timeout=60)
            message = process.stderr and process.stderr.read().decode(errors="replace").strip()
            raise GaveUp(f"gave up waiting for {what}: it ended with status {status}: "
                         f"{message or 'no message'}")
        return line


# A line of Wine's relay trace of a traced call: the thread, Call or Ret, the
# function, its arguments and, for Ret, what it returned.
TRACE_LINE = re.compile(r"(?:[0-9a-f]+:)*?([0-9a-f]+):(Call|Ret) +user32\.(GetForegroundWindow|MessageBox[AW])"
                        r"\((.*)\)(?: retval=([0-9a-f]+))? ret=[0-9a-f]+")
# A string argument as the trace writes it: "..." or L"...", with C escapes.
TRACED_STRING = re.compile(r'L?"((?:[^"\\]|\\.)*)"')


def traced_text(escaped, wide):
    """The text of a string argument of the trace: its escapes \\xNN (a
    byte of a narrow string, in code page 936) or \\NNNN (a character of a
    wide one) and \\n, \\r, \\t, \\\\ and \\" undone."""
    named = {"n": "\n", "r": "\r", "t": "\t"}
    out = bytearray()
    for part in re.split(r"(\\x[0-9a-f]{2}|\\[0-9a-f]{4}|\\.)", escaped):
        if part.startswith("\\x") and len(part) == 4 and not wide:
            out.append(int(part[2:], 16))
        elif part.startswith("\\") and len(part) == 5:
            out += chr(int(part[1:], 16)).encode("gbk")
        elif part.startswith("\\") and len(part) == 2:
            out += named.get(part[1], part[1]).encode("ascii")
        else:
            out += part.encode("gbk")
    return out.decode("gbk", errors="replace")


def box_calls(trace):
    """Each MessageBoxA or MessageBoxW call in Wine's relay trace (text), in
    order: its thread, caption, owner, what GetForegroundWindow returned to
    that thread last since its box before (None when it was not called
    meanwhile), what it returned (None while it is up) and the call of the
    thread's box before. Window handles are compared in their 32 bits, which
    are the handle on 64-bit Windows too, and the box's result as the int it
    is, whatever width the trace writes them in."""
    def handle(hexadecimal):
        return int(hexadecimal, 16) & 0xFFFFFFFF

    def result(hexadecimal):
        value = handle(hexadecimal)
        return value - (1 << 32) if value >> 31 else value

    calls, fetched, last = [], {}, {}
    for line in trace.splitlines():
        traced = TRACE_LINE.fullmatch(line.strip())
        if not traced:
            continue
        thread, kind, function, args, returned = traced.groups()
        if function == "GetForegroundWindow" and kind == "Ret":
            fetched[thread] = handle(returned)
        elif function.startswith("MessageBox") and kind == "Call":
            strings = TRACED_STRING.findall(args)
            call = {"thread": thread, "owner": handle(args.split(",", 1)[0]),
                    "caption": traced_text(strings[1], function.endswith("W")) if len(strings) > 1 else None,
                    "fetched": fetched.pop(thread, None), "returned": None, "before": last.get(thread)}
            calls.append(call)
            last[thread] = call
        elif function.startswith("MessageBox") and kind == "Ret" and thread in last:
            last[thread]["returned"] = result(returned)
    return calls


def install_windows_start(prefix, start):
    """Puts start, START as Windows documents it (start.cpp), in the prefix's
    system folder, where a WindowRun runs it in place of Wine's own."""
    shutil.copy(start, prefix / "drive_c" / "windows" / "system32" / "start.exe")


class WindowRun:
    """One run of the launcher in Wine's console window on the virtual
    display, opened as from Explorer (probe open waits for the new console
    window to be in the foreground, as a user finds it, before it starts the
    launcher there), with Windows START in the prefix. A probe holds the
    console from the start, so that it can still be read once the launcher
    has ended."""

    def __init__(self, prefix, folder, display, probe, program="main-setup.exe", env=()):
        """program: what is opened, in folder; env: variables set for it."""
        self.prefix = prefix
        env = wine_environment(prefix, display) | dict(env)
        env["WINEDLLOVERRIDES"] += ";start.exe=n"  # the prefix's start.exe, not Wine's own
        self.probe = Probe(probe, env)
        # Wine's relay trace of the programs opened goes to the Unix standard
        # error that each inherits, that of wineconsole here.
        self.trace = folder / "calls.log"
        # What Wine and the probes say on standard error, for a failed scenario to show.
        with open(folder / "wine.log", "ab") as log, open(self.trace, "ab") as trace:
            self.process = subprocess.Popen(["wineconsole", "probe.exe", "open", program], cwd=folder,
                                            env=env | {"WINEDEBUG": "-all,+relay"}, stdout=subprocess.DEVNULL,
                                            stderr=trace)
            self.holder = subprocess.Popen([*self.probe.command, "hold"], env=self.probe.env,
                                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log)
        try:
            self.holder_pid = int(Probe._line(self.holder, "the probe to hold the console").split()[1])
        except GaveUp as failure:
            # Says what the display held, then ends this run's Wine processes.
            screen = Display(display)
            state = self.process.poll()
            said = (f"{failure}; wineconsole {'runs' if state is None else f'ended with status {state}'}, "
                    f"the focus is on {screen.focused()}, windows up: {screen.titles()}")
            self.holder.kill()
            end_wineserver(prefix)
            raise GaveUp(said) from None

    def screen(self):
        return self.probe.screen(self.holder_pid)

    def box_call(self, title):
        """The call of MessageBox that shows the box titled so, which is up
        now (see box_calls); None when the trace holds no such call."""
        calls = [call for call in box_calls(self.trace.read_text(errors="replace"))
                 if call["caption"] == title and call["returned"] is None]
        return calls[-1] if calls else None

    def showing(self, text, timeout=120.0):
        """Waits, as showing() does, until the text is on the screen. A
        reading that fails counts as one that lacks the text, and is said on
        standard error: on a busy machine one reading ended with status 1 and
        no word while the launcher went on through every stage (once in 50
        runs of the console-window scenarios with two busy loops beside them,
        between stage 2's output and the clearing; the cause is not known)."""
        def screen():
            try:
                return self.screen()
            except ReadFailed as failure:
                print(f"reading the console failed, read again: {failure}", file=sys.stderr)
                return []

        return showing(screen, text, timeout)

    def ended(self):
        """Whether the launcher has ended."""
        return self.process.poll() is not None

    def status(self, timeout=120.0):
        """The launcher's exit status, once it has ended."""
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise GaveUp(f"gave up after {timeout:g} s waiting for the launcher to end") from None

    def __enter__(self):
        return self

    def __exit__(self, failure, *_):
        if failure:
            print("the launcher's console when the scenario failed:", *self.screen(),
                  sep="\n  ", file=sys.stderr)
        self.holder.stdin.close()
        self.holder.wait(timeout=60)
        end_wineserver(self.prefix)
