"""Measures the launcher and the bundle beside their Nullsoft peers and a
one-box program.

bench/run builds the five into build/bench/run, beside stages that end at
once, and then runs this script. The launcher and its peer run the stages
beside them; the bundle and its peer run the copies they carry, which they
unpack into a folder of their own under the temporary folder and remove
again: each run's trace must show the third stage started from there, and
no file that it wrote there may be left once the run has ended.

Every run is `wine X.exe` from that folder in the benchmark's own Wine prefix
(build/bench/prefix), with no display, so each message box returns at once
and a run goes through unattended. Each run's standard streams are a
terminal of its own (a pseudo-terminal that this script reads), so that the
launcher and the bundle have the console they always have on Windows (Wine
backs it with conhost.exe) and the peers' AllocConsole gets one the same way.
One wineserver, started persistent (`wineserver -p`) and warmed up by one run
of each program, serves every run, and hold-desktop.exe keeps Wine's desktop
process up throughout, so the figures compare the programs and not Wine's
start-up. The programs take turns round by round; the table gives medians
over the rounds, each ratio is the median of ratios between runs of one
round, and each difference the median of differences;
build/bench/runs.json keeps every run's figures.

Each round runs every program twice: once quiet (WINEDEBUG=-all), which gives
every figure but the first, and once with Wine's debug trace on, which gives
only the time to the first box, since tracing slows everything it watches.

How each figure is taken:
- size: bytes of the .exe.
- start to first box (traced run): from Wine's debug trace (+timestamp,
  millisecond ticks): from the line where the loader maps the program's .exe
  to the first line where user32 lays out a message box ("Using message box
  font").
- wall time less pauses: from spawning `wine X.exe` to its end, less the
  5,000 ms for which the launcher (the bundle's too) and the peers sleep
  (the one-box program has no pause).
- CPU: user+sys of the process tree: the program and every process it
  started, stages and consoles included (this script is their subreaper and
  collects each with wait4), with the program's own process apart; and what
  the wineserver and Wine's resident processes (desktop, services) spent
  meanwhile (from /proc, 10 ms ticks).
- processes: how many processes the run's tree had, the program's included.
- folders left: how many folders the run left in the temporary folder, each
  empty (a folder of the program's own that it could not remove).
- peak memory: peak RSS of the program's own process (ru_maxrss of wait4).
"""

import ctypes
import json
import os
import re
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
RUN = ROOT / "build/bench/run"
PREFIX = ROOT / "build/bench/prefix"
ROUNDS = 7
PROGRAMS = [  # name, executable, milliseconds it sleeps, whether it carries its stages
    ("one box", "one-box.exe", 0, False),
    ("launcher", "main-setup.exe", 5000, False),
    ("peer", "peer.exe", 5000, False),
    ("bundle", "bundle.exe", 5000, True),
    ("peer carrying its stages", "peer-carrying.exe", 5000, True),
]
# Compared in the table: each side against its peer, and the bundle against
# the launcher it carries.
RATIOS = [("launcher", "peer"), ("bundle", "peer carrying its stages")]
MEASURES = [  # label, key of run_once's figures, aims for the two ratios and for bundle − launcher
    ("size (bytes)", "size", "≤ 0.20", "≤ 1", ""),
    ("start to first box (ms)", "first box", "≤ 1", "≤ 1", "≤ 15"),
    ("wall time less pauses (ms)", "wall", "≤ 1", "≤ 1", ""),
    ("CPU, process tree (ms)", "tree cpu", "≤ 1", "≤ 1", ""),
    ("CPU, the program's own process (ms)", "own cpu", "≤ 1", "≤ 1", ""),
    ("CPU, wineserver and resident processes (ms)", "resident cpu", "≤ 1", "≤ 1", ""),
    ("processes in the run's tree", "processes", "", "", ""),
    ("folders left in the temporary folder", "folders left", "", "", ""),
    ("peak RSS of the program's process (KiB)", "peak", "", "≤ 1", ""),
]
TRACE = re.compile(r"(\d+)\.(\d{3}):([0-9a-f]+):[0-9a-f]+:trace:\w+:(.*)")
TICK_MS = 1000 / os.sysconf("SC_CLK_TCK")
PR_SET_CHILD_SUBREAPER = 36


def wine_env(debug):
    env = dict(os.environ, WINEPREFIX=str(PREFIX), WINEDLLOVERRIDES="mscoree,mshtml=", WINEDEBUG=debug)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    if "zh_CN.utf8" in subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout.split():
        env["LANG"] = "zh_CN.UTF-8"
    return env


QUIET = wine_env("-all")
TRACED = wine_env("-all,+timestamp,+pid,+loaddll,+dialog")


def children():
    """This script's children, zombies included: pid -> (state, CPU ms so far)."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path("/proc", entry, "stat").read_text()
        except OSError:  # ended meanwhile
            continue
        fields = stat[stat.rindex(")") + 2 :].split()
        if int(fields[1]) == os.getpid():
            found[int(entry)] = (fields[0], (int(fields[11]) + int(fields[12])) * TICK_MS)
    return found


def cpu_ms(usage):
    return (usage.ru_utime + usage.ru_stime) * 1000


def first_box(trace, exe):
    """The milliseconds from the program's start to its first box."""
    start = None
    for line in trace.splitlines():
        match = TRACE.match(line)
        if not match:
            continue
        ms = int(match[1]) * 1000 + int(match[2])
        mapped = re.search(r'\\\\([^\\]+)" at 0000000140000000: native$', match[4])
        if start is None:
            if mapped and mapped[1] == exe:
                start = ms
        elif "Using message box font" in match[4]:
            return {"first box": ms - start}
    sys.exit(f"{exe}: no message box in its trace")


def drained(terminal):
    """Reads everything written to the terminal whose master end this is, so
    that no write into it ever blocks; ends when the last writer has gone."""
    def read():
        try:
            while os.read(terminal, 4096):
                pass
        except OSError:  # every slave end closed
            pass
        os.close(terminal)

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    return reader


def temporary_folder():
    """What the user's temporary folder holds: its files and its folders."""
    (temporary,) = PREFIX.glob("drive_c/users/*/Temp")
    files = {path for path in temporary.rglob("*") if not path.is_dir()}
    return files, {path for path in temporary.iterdir() if path.is_dir()}


def run_once(exe, pauses_ms, carries, traced=False, warm_up=False):
    """One run of exe in a terminal of its own; returns its figures: the time
    to the first box when traced, all the others when not. The first run in
    a fresh wineserver starts Wine's services, which then stay: a warm-up run
    leaves running whatever still runs 5 s after it ended."""
    resident = {pid: cpu for pid, (state, cpu) in children().items() if state != "Z"}
    files, folders = temporary_folder()
    trace_path = RUN.parent / f"trace-{exe}.txt"
    master, slave = os.openpty()
    reader = drained(master)
    # Started from sh in the background, then collected here as its subreaper:
    # a child's peak RSS starts at its parent's RSS when it forks, and this
    # script's would hide the program's.
    start = time.monotonic()
    pid = int(subprocess.run(["sh", "-c", 'wine "$0" <"$1" >"$1" 2>"$2" & echo $!', exe, os.ttyname(slave),
                              trace_path if traced else os.devnull],
                             cwd=RUN, env=TRACED if traced else QUIET, check=True, capture_output=True,
                             text=True).stdout)
    os.close(slave)
    _, status, usage = os.wait4(pid, 0)
    wall = (time.monotonic() - start) * 1000
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{exe} ended with status {os.waitstatus_to_exitcode(status)}")
    own_cpu, peak_kib = cpu_ms(usage), usage.ru_maxrss
    tree_cpu, processes = own_cpu, 1

    # Collect the rest of the run's processes as they end (consoles and
    # Wine's desktop process outlive the program by a moment).
    deadline = time.monotonic() + (5 if warm_up else 30)
    while ended := [pid for pid, (state, _) in children().items() if pid not in resident or state == "Z"]:
        for pid in ended:
            done, _, usage = os.wait4(pid, os.WNOHANG)
            if done:
                tree_cpu += cpu_ms(usage) - resident.pop(pid, 0)
                processes += 1
        if time.monotonic() > deadline:
            if warm_up:
                break
            sys.exit(f"{exe}: processes {list(ended)} still running 30 s after it ended")
        time.sleep(0.05)
    resident_cpu = sum(cpu - resident.get(pid, 0) for pid, (_, cpu) in children().items())
    files_after, folders_after = temporary_folder()
    if files_after - files:
        sys.exit(f"{exe} left {sorted(map(str, files_after - files))}")
    if not warm_up:
        reader.join()

    if traced:
        trace = trace_path.read_text(errors="replace")
        third = re.search(r'Loaded L"(.*)\\\\3\.exe" at', trace)
        if pauses_ms and not third:
            sys.exit(f"{exe}: the third stage never ran")
        if third and ("\\\\Temp\\\\" in third[1]) != carries:
            sys.exit(f"{exe}: the third stage ran from {third[1]}")
        return first_box(trace, exe)
    return {
        "wall": wall - pauses_ms,
        "tree cpu": tree_cpu,
        "own cpu": own_cpu,
        "resident cpu": resident_cpu,
        "processes": processes,
        "folders left": len(folders_after - folders),
        "peak": peak_kib,
    }


def median(runs, mine, other, key, compare):
    """The median over the rounds of compare(mine's figure, other's figure)."""
    values = [value for a, b in zip(runs[mine], runs[other]) if (value := compare(a[key], b[key])) is not None]
    return statistics.median(values) if values else None


def main():
    if not (PREFIX / "system.reg").exists():
        subprocess.run(["wineboot", "-i"], env=QUIET, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    subprocess.run(["wineserver", "-k"], env=QUIET, stderr=subprocess.DEVNULL)  # one left from before
    if ctypes.CDLL(None).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit("cannot become the subreaper of the runs")
    subprocess.run(["wineserver", "-p"], env=QUIET, check=True)
    holder = subprocess.Popen(["wine", "hold-desktop.exe"], cwd=RUN, env=QUIET, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _, exe, pauses_ms, carries in PROGRAMS:
            run_once(exe, pauses_ms, carries, warm_up=True)
        runs = {name: [] for name, *_ in PROGRAMS}
        for round_ in range(ROUNDS):
            turn = round_ % len(PROGRAMS)
            for name, exe, pauses_ms, carries in PROGRAMS[turn:] + PROGRAMS[:turn]:
                runs[name].append(run_once(exe, pauses_ms, carries) |
                                  run_once(exe, pauses_ms, carries, traced=True) |
                                  {"size": (RUN / exe).stat().st_size})
    finally:
        subprocess.run(["wineserver", "-k"], env=QUIET)
        holder.wait()

    (RUN.parent / "runs.json").write_text(json.dumps(runs, indent=1))
    wine = subprocess.run(["wine", "--version"], env=QUIET, capture_output=True, text=True).stdout.strip()
    locale = f"LANG={TRACED['LANG']}" if "LANG" in TRACED else "no zh_CN.UTF-8 locale here"
    print(f"{wine}, no display, each run in a terminal of its own, {locale}, {len(os.sched_getaffinity(0))} CPUs; "
          f"medians of {ROUNDS} rounds; one wineserver and desktop kept running across all runs "
          "(wineserver -p, warmed up by one run of each); debug trace on only in the runs that time the first box")
    print()
    names = [name for name, *_ in PROGRAMS]
    print(f"| measure | {' | '.join(names)} | {' | '.join(f'{a} ÷ {b} | aim' for a, b in RATIOS)} "
          "| bundle − launcher | aim |")
    print(f"|---|{'---:|' * len(names)}{'---:|---|' * len(RATIOS)}---:|---|")
    for label, key, *aims in MEASURES:
        cells = [str(round(statistics.median(run[key] for run in runs[name]))) for name in names]
        for (mine, other), aim in zip(RATIOS, aims):
            ratio = median(runs, mine, other, key, lambda a, b: a / b if b else None)
            cells += [f"{ratio:.2f}" if ratio is not None else "—", aim]
        cells += [str(round(median(runs, "bundle", "launcher", key, lambda a, b: a - b))), aims[-1]]
        print(f"| {label} | {' | '.join(cells)} |")


main()
