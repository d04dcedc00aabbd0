#!/usr/bin/env python3
"""Measures sightcheck against the baseline of git alone (bench/baseline.sh), side by side.

Called by bench/run.sh and bench/smoke.sh; see bench/RESULTS.md for the method. Each round runs
the baseline and the tool on the same fixture, in alternating order, and ratios are taken within
the round, so that drift of a shared machine hits both sides alike.
"""

import argparse
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
WORK_MARKER = ".sightcheck-bench-work"
NO_JOURNAL = "SIGHTCHECK_BENCH_NO_JOURNAL"  # an unset variable: the entry goes to stdout
PROMPTS = (b"Press <ENTER> to initiate the review process", b"Nothing to review at this time.")
SUMMARIES = {
    "erred": b"Repositories with git errors",
    "messy": b"Repositories with uncommitted changes",
    "ahead": b"Repositories ahead of origin master",
    "behind": b"Repositories behind origin master",
    "fetched": b"Repositories with new content since the last review",
    "journal": b"Repositories to be included in the final report",
    "skipped": b"Repositories that were skipped",
    "reviewed": b"Repositories to be reviewed",
}
MODES = {"nofetch": "real git, -fetch=false", "fetch": "real git, fetch", "fake": "fake git"}


class Failure(Exception):
    pass


class Helpers:
    def __init__(self, preload, launch, tree_record, own_record):
        self.preload, self.launch = preload, launch
        self.tree_record, self.own_record = tree_record, own_record


class Case:
    def __init__(self, n, mode, rounds):
        self.n, self.mode, self.rounds = n, mode, rounds
        self.label = f"{mode}-{n}"


def full_cases(rounds):
    cases = []
    for n in (100, 500, 2000):
        for mode in ("nofetch", "fetch"):
            cases.append(Case(n, mode, rounds or (3 if n >= 2000 else 5)))
    for n in (1000, 10000):
        cases.append(Case(n, "fake", rounds or 5))
    return cases


def smoke_cases():
    return [Case(12, "nofetch", 1), Case(12, "fetch", 1), Case(12, "fake", 1)]


def log(*parts):
    print("run:", *parts, file=sys.stderr, flush=True)


def prepare_work(work):
    """The work directory must be new, empty or one of ours; nothing else in it is touched."""
    if os.path.lexists(work):
        if not os.path.isdir(work) or os.path.islink(work):
            raise Failure(f"refusing work directory {work}: it exists and is not a directory")
        if not os.access(work, os.W_OK | os.X_OK):
            raise Failure(f"refusing work directory {work}: it is not writable")
        if not os.path.exists(os.path.join(work, WORK_MARKER)) and os.listdir(work):
            raise Failure(f"refusing work directory {work}: not empty and not made by the benchmark")
    else:
        try:
            os.makedirs(work)
        except OSError as e:
            raise Failure(f"refusing work directory {work}: {e.strerror}")
    try:
        with open(os.path.join(work, WORK_MARKER), "w") as f:
            f.write("sightcheck benchmark work directory\n")
    except OSError as e:
        raise Failure(f"refusing work directory {work}: {e.strerror}")
    for sub in ("home/.config", "fakebin", "run", "logs"):
        os.makedirs(os.path.join(work, sub), exist_ok=True)
    shutil.copy(os.path.join(HERE, "fake-git"), os.path.join(work, "fakebin", "git"))
    os.chmod(os.path.join(work, "fakebin", "git"), 0o755)
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        raise Failure("a C compiler (cc) is needed to build bench/rusage.c and bench/launch.c")
    helpers = Helpers(os.path.join(work, "rusage.so"), os.path.join(work, "launch"),
                      os.path.join(work, "launch.out"), os.path.join(work, "rusage.out"))
    subprocess.run([cc, "-O2", "-shared", "-fPIC", "-o", helpers.preload,
                    os.path.join(HERE, "rusage.c")], check=True)
    subprocess.run([cc, "-O2", "-o", helpers.launch, os.path.join(HERE, "launch.c")], check=True)
    return helpers


def make_fixture(work, case):
    kind = "fake" if case.mode == "fake" else "git"
    root = os.path.join(work, "fixtures", f"{kind}-{case.n}")
    os.makedirs(os.path.dirname(root), exist_ok=True)
    argv = [os.path.join(HERE, "make-fixture.sh")] + (["--fake"] if kind == "fake" else [])
    subprocess.run(argv + [str(case.n), root], check=True)
    return root


def environment(work, fake):
    """Hermetic git on both sides: no user or system configuration."""
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": os.path.join(work, "home"),
        "XDG_CONFIG_HOME": os.path.join(work, "home", ".config"),
        "GIT_CONFIG_NOSYSTEM": "1",
        "LC_ALL": "C",
        # Sanitizer builds refuse a preloaded library ahead of their runtime otherwise.
        "ASAN_OPTIONS": "verify_asan_link_order=0:detect_leaks=0",
    }
    if "TZ" in os.environ:
        env["TZ"] = os.environ["TZ"]
    if fake:
        env["PATH"] = os.path.join(work, "fakebin") + ":" + env["PATH"]
    return env


def copy_repos(fixture, dest):
    if os.path.lexists(dest):
        shutil.rmtree(dest)
    subprocess.run(["cp", "-a", os.path.join(fixture, "repos"), dest], check=True)
    return dest


def spawn(helpers, argv, env, stdin, stdout, stderr):
    if os.path.exists(helpers.tree_record):
        os.remove(helpers.tree_record)
    argv = [helpers.launch, helpers.tree_record] + argv
    actions = [(os.POSIX_SPAWN_DUP2, stdin, 0), (os.POSIX_SPAWN_DUP2, stdout, 1),
               (os.POSIX_SPAWN_DUP2, stderr, 2)]
    return os.posix_spawn(argv[0], argv, env, file_actions=actions)


def reap(helpers, pid):
    """Exit code, and CPU and peak RSS of the whole tree as the launcher saw them."""
    _, status = os.waitpid(pid, 0)
    try:
        with open(helpers.tree_record) as f:
            user, system, rss = f.read().split()
    except (OSError, ValueError):
        raise Failure("the launcher wrote no record")
    return os.waitstatus_to_exitcode(status), float(user) + float(system), int(rss)


def run_baseline(helpers, repos, case, env, errfile, lanes=False):
    argv = ["/bin/bash", os.path.join(HERE, "baseline.sh")]
    argv += ["--fetch=false"] if case.mode == "nofetch" else []
    argv += ["--lanes"] if lanes else []
    argv += [repos]
    null = os.open(os.devnull, os.O_RDWR | os.O_CLOEXEC)
    err = os.open(errfile, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o644)
    try:
        start = time.monotonic()
        pid = spawn(helpers, argv, env, null, null, err)
        code, cpu, rss = reap(helpers, pid)
        wall = time.monotonic() - start
    finally:
        os.close(null)
        os.close(err)
    if code != 0 or os.path.getsize(errfile):
        raise Failure(f"the baseline failed, see {errfile}")
    # The tree's peak RSS is that of its largest process.
    return {"wall": wall, "cpu": cpu, "rss_kib": rss}


def run_tool(tool, helpers, repos, case, env, logfile):
    record = helpers.own_record
    if os.path.exists(record):
        os.remove(record)
    env = dict(env, CDPATH=repos, SIGHTCHECK_BENCH_PRELOAD=helpers.preload,
               SIGHTCHECK_BENCH_RUSAGE=record)
    argv = [tool, "-gui", "true", "-outfile", NO_JOURNAL]
    argv += ["-fetch=false"] if case.mode == "nofetch" else []
    null = os.open(os.devnull, os.O_RDWR | os.O_CLOEXEC)
    r, w = os.pipe()
    analysis = None
    pending = b""
    try:
        start = time.monotonic()
        pid = spawn(helpers, argv, env, null, null, w)
        os.close(w)
        w = -1
        with open(logfile, "wb") as out:
            while True:
                chunk = os.read(r, 1 << 16)
                arrived = time.monotonic()
                if not chunk:
                    break
                out.write(chunk)
                if analysis is None:
                    lines = (pending + chunk).split(b"\n")
                    pending = lines.pop()
                    if any(p in line for line in lines for p in PROMPTS):
                        analysis = arrived - start
        code, cpu, _ = reap(helpers, pid)
        wall = time.monotonic() - start
    finally:
        os.close(null)
        os.close(r)
        if w >= 0:
            os.close(w)
    if code != 0:
        raise Failure(f"the tool ended with {code}, see {logfile}")
    if analysis is None:
        raise Failure(f"no review prompt from the tool, see {logfile}")
    try:
        with open(record) as f:
            own_u, own_s, kid_u, kid_s, own_rss = f.read().split()
    except (OSError, ValueError):
        raise Failure("the preloaded rusage.so wrote no record (did the tool end through exit?)")
    own, children = float(own_u) + float(own_s), float(kid_u) + float(kid_s)
    return {"analysis": analysis, "wall": wall, "own_cpu": own, "children_cpu": children,
            "cpu": cpu, "rss_kib": int(own_rss)}


def expected_counts(fixture, mode):
    kinds = {}
    with open(os.path.join(fixture, "kinds.txt")) as f:
        for line in f:
            _, kind, org = line.split()
            kinds.setdefault(kind, []).append(org)
    count = lambda k: len(kinds.get(k, []))
    fetch = mode == "fetch"
    stale = count("stale") if fetch else 0
    stale_org = kinds.get("stale", []).count("bramblecote") if fetch else 0
    c = {"erred": count("failing"), "messy": count("messy"), "ahead": count("ahead"),
         "behind": count("behind") + stale, "fetched": stale, "journal": stale_org,
         "skipped": count("skip")}
    c["reviewed"] = c["erred"] + c["messy"] + c["ahead"] + c["behind"]
    return c


def seen_counts(logfile):
    with open(logfile, "rb") as f:
        text = f.read()
    seen = {}
    for key, words in SUMMARIES.items():
        m = re.search(re.escape(words) + rb": (\d+)\n", text)
        if m:
            seen[key] = int(m.group(1))
    if not seen and b"Nothing to review at this time." in text:
        seen = {k: 0 for k in SUMMARIES if k != "skipped"}
    return seen


def check_counts(case, fixture, logfile):
    """The tool's summaries must show the fixture's mix, or the numbers measure something else."""
    if case.mode == "fake":
        want = {k: 0 for k in SUMMARIES if k != "skipped"}
    else:
        want = expected_counts(fixture, case.mode)
    seen = seen_counts(logfile)
    wrong = [f"{k} {seen.get(k)} instead of {v}" for k, v in want.items() if seen.get(k) != v]
    with open(logfile, "rb") as f:
        analyzing = f"Analyzing {case.n} git repositories...".encode() in f.read()
    if not analyzing:
        wrong.append(f"no line 'Analyzing {case.n} git repositories...'")
    return wrong


def measure_case(case, tool, helpers, work, strict, warmup, older=None):
    fixture = make_fixture(work, case)
    env = environment(work, case.mode == "fake")
    run_dir = os.path.join(work, "run")
    logs = os.path.join(work, "logs")
    shared = None
    if case.mode == "fake":
        shared = os.path.join(fixture, "repos")
    elif case.mode == "nofetch":
        shared = copy_repos(fixture, os.path.join(run_dir, f"{case.label}"))

    def repos_for(side):
        # A fetching run needs content still to fetch: a fresh copy each time, made off the clock.
        if shared is not None:
            return shared
        return copy_repos(fixture, os.path.join(run_dir, f"{case.label}-{side}"))

    load_before = os.getloadavg()[0]
    if warmup:
        # Settles the page cache and the copied indexes, so the first timed run is not special.
        run_baseline(helpers, repos_for("baseline"), case, env, os.path.join(logs, "baseline.err"))
    rounds = []
    for i in range(case.rounds):
        order = ("baseline", "lanes", "tool") + (("older",) if older else ())
        got = {}
        for side in order if i % 2 == 0 else reversed(order):
            repos = repos_for(side)
            if side in ("baseline", "lanes"):
                got[side] = run_baseline(helpers, repos, case, env,
                                         os.path.join(logs, "baseline.err"), side == "lanes")
            else:
                logfile = os.path.join(logs, f"{case.label}.{side}.stderr")
                got[side] = run_tool(tool if side == "tool" else older, helpers, repos, case, env,
                                     logfile)
                wrong = check_counts(case, fixture, logfile)
                if wrong:
                    message = f"{case.label}: the tool's summaries differ from the fixture: " + \
                              "; ".join(wrong)
                    if strict:
                        raise Failure(message)
                    log("warning:", message)
        t, b = got["tool"], got["baseline"]
        got["ratio"] = {
            "analysis": t["analysis"] / b["wall"],
            "analysis_lanes": t["analysis"] / got["lanes"]["wall"],
            "wall": t["wall"] / b["wall"],
            "own_share": t["own_cpu"] / t["children_cpu"] if t["children_cpu"] else float("inf"),
            "cpu": (t["own_cpu"] + t["children_cpu"]) / b["cpu"],
            "rss": t["rss_kib"] / b["rss_kib"],
        }
        if older:
            o = got["older"]
            got["ratio"]["own_vs_older"] = t["own_cpu"] / o["own_cpu"]
            got["ratio"]["rss_vs_older"] = t["rss_kib"] / o["rss_kib"]
            got["ratio"]["analysis_vs_older"] = t["analysis"] / o["analysis"]
        rounds.append(got)
        log(f"{case.label} round {i + 1}/{case.rounds}: analysis {t['analysis']:.3f}s "
            f"baseline {b['wall']:.3f}s ratio {got['ratio']['analysis']:.3f} (lanes "
            f"{got['lanes']['wall']:.3f}s, {got['ratio']['analysis_lanes']:.3f}); own CPU "
            f"{100 * got['ratio']['own_share']:.2f}% of children; RSS {t['rss_kib']} KiB" +
            (f"; older build: own CPU {got['older']['own_cpu']:.3f}s, RSS "
             f"{got['older']['rss_kib']} KiB" if older else ""))
    load = (load_before, os.getloadavg()[0])
    for side in ("baseline", "lanes", "tool", "older", ""):
        path = os.path.join(run_dir, f"{case.label}-{side}" if side else case.label)
        if os.path.isdir(path):
            shutil.rmtree(path)
    return {"n": case.n, "mode": case.mode, "label": case.label, "rounds": rounds, "load": load}


def machine():
    info = {"nproc": len(os.sched_getaffinity(0)), "kernel": platform.release()}
    try:
        with open("/proc/meminfo") as f:
            kib = int(re.search(r"MemTotal:\s+(\d+)", f.read()).group(1))
            info["memory"] = f"{kib / 1024 / 1024:.1f} GiB"
    except (OSError, AttributeError):
        info["memory"] = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            info["cpu"] = re.search(r"model name\s*:\s*(.*)", f.read()).group(1).strip()
    except (OSError, AttributeError):
        info["cpu"] = "unknown"
    git = subprocess.run(["git", "--version"], capture_output=True, text=True)
    info["git"] = git.stdout.strip()
    return info


def med(rounds, *path):
    values = []
    for r in rounds:
        v = r
        for p in path:
            v = v[p]
        values.append(v)
    return statistics.median(values), min(values), max(values)


def fmt_s(rounds, *path):
    m, lo, hi = med(rounds, *path)
    return f"{m:.3f} ({lo:.3f}–{hi:.3f})" if len(rounds) > 1 else f"{m:.3f}"


def fmt_ratio(rounds, *path, pct=False):
    m, lo, hi = med(rounds, *path)
    if pct:
        return f"{100 * m:.2f} % ({100 * lo:.2f}–{100 * hi:.2f})" if len(rounds) > 1 else \
            f"{100 * m:.2f} %"
    return f"{m:.3f} ({lo:.3f}–{hi:.3f})" if len(rounds) > 1 else f"{m:.3f}"


def fmt_us(values):
    """Seconds as microseconds: the median with the range."""
    m = statistics.median(values)
    if len(values) == 1:
        return f"{1e6 * m:.1f} µs"
    return f"{1e6 * m:.1f} µs ({1e6 * min(values):.1f}–{1e6 * max(values):.1f})"


def targets(results):
    rows = []
    for c in results:
        r = c["rounds"]
        if c["mode"] != "fake" and c["n"] >= 500:
            m = med(r, "ratio", "analysis")[0]
            rows.append((f"analysis wall time ≤ 1.05 × baseline, {c['label']}", f"{m:.3f}",
                         m <= 1.05))
            if "analysis_lanes" in r[0]["ratio"]:
                m = med(r, "ratio", "analysis_lanes")[0]
                rows.append((f"the same against the lanes baseline, {c['label']}", f"{m:.3f}",
                             m <= 1.05))
    for c in results:
        if c["mode"] != "fake":
            m = med(c["rounds"], "ratio", "own_share")[0]
            rows.append((f"own CPU ≤ 3 % of children's, {c['label']}", f"{100 * m:.2f} %",
                         m <= 0.03))
    for c in results:
        if c["mode"] == "fake" and c["n"] == 10000:
            m = med(c["rounds"], "tool", "rss_kib")[0]
            rows.append(("peak RSS ≤ 12 MiB at N = 10,000, fake git", f"{m / 1024:.2f} MiB",
                         m <= 12 * 1024))
    return rows


def growth(results):
    """Per-repository own CPU and RSS across the fake-git sizes: flat means linear."""
    fake = sorted((c for c in results if c["mode"] == "fake"), key=lambda c: c["n"])
    lines = []
    for c in fake:
        own = med(c["rounds"], "tool", "own_cpu")[0]
        rss = med(c["rounds"], "tool", "rss_kib")[0]
        lines.append(f"| {c['n']} | {1e6 * own / c['n']:.1f} µs | {rss / 1024:.2f} MiB |")
    return lines


def write_plot(results, work, png):
    gnuplot = shutil.which("gnuplot")
    if gnuplot is None:
        log("gnuplot not found: no plot")
        return False
    data = os.path.join(work, "plot.dat")
    with open(data, "w") as f:
        for mode in MODES:
            f.write(f"# {mode}\n")
            for c in sorted((c for c in results if c["mode"] == mode), key=lambda c: c["n"]):
                r = c["rounds"]
                f.write(f"{c['n']} {med(r, 'tool', 'analysis')[0]} {med(r, 'baseline', 'wall')[0]} "
                        f"{med(r, 'tool', 'rss_kib')[0] / 1024} "
                        f"{med(r, 'baseline', 'rss_kib')[0] / 1024}\n")
            f.write("\n\n")
    script = f"""
set terminal png size 1200,480 font ",10"
set output "{png}"
set multiplot layout 1,2
set logscale xy
set grid
set key top left
set xlabel "repositories (N)"
set ylabel "wall time of the analysis, s"
set title "Wall time: tool (to the review prompt) and baseline"
plot "{data}" index 0 using 1:2 with linespoints lc 1 pt 7 title "tool, -fetch=false", \\
     "" index 0 using 1:3 with linespoints lc 1 pt 6 dt 2 title "baseline, --dry-run", \\
     "" index 1 using 1:2 with linespoints lc 2 pt 5 title "tool, fetch", \\
     "" index 1 using 1:3 with linespoints lc 2 pt 4 dt 2 title "baseline, fetch", \\
     "" index 2 using 1:2 with linespoints lc 3 pt 9 title "tool, fake git", \\
     "" index 2 using 1:3 with linespoints lc 3 pt 8 dt 2 title "baseline, fake git"
unset logscale y
set yrange [0:*]
set ylabel "peak resident memory, MiB"
set title "Peak RSS: tool alone, and the largest process of the baseline"
plot "{data}" index 0 using 1:4 with linespoints lc 1 pt 7 title "tool, -fetch=false", \\
     "" index 1 using 1:4 with linespoints lc 2 pt 5 title "tool, fetch", \\
     "" index 2 using 1:4 with linespoints lc 3 pt 9 title "tool, fake git", \\
     "" index 0 using 1:5 with linespoints lc 1 pt 6 dt 2 title "baseline (largest process), --dry-run", \\
     "" index 1 using 1:5 with linespoints lc 2 pt 4 dt 2 title "baseline (largest process), fetch", \\
     "" index 2 using 1:5 with linespoints lc 3 pt 8 dt 2 title "baseline (largest process), fake git"
unset multiplot
"""
    subprocess.run([gnuplot], input=script, text=True, check=True)
    return True


def write_report(results, info, out, png_name, command):
    lines = [
        "# Benchmark: sightcheck against git alone",
        "",
        f"Regenerate with `{command}` (about a quarter of an hour on the machine below).",
        "",
        "## Method",
        "",
        "- **Fixture** (`bench/make-fixture.sh N ROOT`): N working copies, each with its own local "
        "bare origin, built once per N from one template per state and copied. The mix per 1,000: "
        "900 clean, 30 behind with new commits on the origin still to fetch, 15 behind an "
        "already fetched `origin/master`, 15 ahead, 20 with a modified file and untracked files, "
        "10 with `review.skip` true, 10 failing (an origin with no `master`); every fifth "
        "repository of each state has its origin under a directory named `bramblecote`.",
        "- **Baseline** (`bench/baseline.sh`): the tool's five git command lines in each "
        "repository (the skip probe, then unless skipped `git remote -v`, `git status "
        "--porcelain -uall`, `git fetch` or `git fetch --dry-run`, `git rev-list --left-right "
        "master...origin/master`), one `sh` per repository, 16 at a time through `xargs -P16`, "
        "output to the null device. The one `sh` per repository is the only thing it adds; the "
        "*lanes* baseline (`baseline.sh --lanes`) saves even that by dealing the repositories "
        "out to 16 long-lived `sh` loops (repository i to loop i mod 16), at the price of a "
        "fixed share of work per loop.",
        "- **Tool**: `sightcheck -gui true -outfile SIGHTCHECK_BENCH_NO_JOURNAL` (an unset "
        "variable, so the entry goes to standard output, which is the null device), roots from "
        "`CDPATH`, standard input from the null device, standard error read through a pipe and "
        "time-stamped as it arrives. *Analysis* is the time from the start to the line "
        "\"Press <ENTER> to initiate the review process ...\" or \"Nothing to review at this "
        "time.\"; *whole run* ends when the process has been reaped and includes the 250 ms "
        "pause after each of the GUI starts.",
        "- **CPU and memory**: `wait4` on a process reports it together with every child it "
        "reaped, so the tool's own share is taken from inside: `bench/rusage.c`, preloaded, "
        "writes `getrusage(RUSAGE_SELF)` (all threads; user + system CPU, peak RSS) and "
        "`getrusage(RUSAGE_CHILDREN)` (every git and GUI process) at exit and removes itself "
        "from the environment of the children. The baseline's CPU is the whole tree; its memory "
        "is the largest single process in it.",
        "- **Rounds**: baseline, lanes baseline and tool, in this order in odd rounds and the "
        "reverse in even ones; every ratio "
        "is taken within a round, and the tables give the median with the range (min–max) in "
        "brackets. Each fetching run, on either side, gets a fresh copy of the fixture (copied "
        "off the clock) so that there is content to fetch; the `-fetch=false` runs share one "
        "copy. One untimed baseline run warms each case up.",
        "- **Fake git** (`bench/fake-git`, a `/bin/sh` script put on `PATH` as `git`): fixed "
        "output, every repository clean, no repository read; it isolates what the tool itself "
        "costs per repository.",
        "- All git runs are hermetic: `HOME` in the work directory, `GIT_CONFIG_NOSYSTEM=1`, "
        "`LC_ALL=C`.",
        "",
        "## Machine",
        "",
        f"- nproc: {info['nproc']}; memory: {info['memory']}; CPU: {info['cpu']}",
        f"- kernel {info['kernel']}; {info['git']}; run on {info['date']}",
        "",
        "## Results",
        "",
        "Times in seconds. Median (range) over the rounds.",
        "",
        "| case | N | rounds | analysis, tool | baseline | analysis ÷ baseline | lanes baseline | "
        "analysis ÷ lanes | whole run, tool | whole run ÷ baseline | load average (before, "
        "after) |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for c in results:
        r = c["rounds"]
        if "lanes" in r[0]:
            lanes = f"{fmt_s(r, 'lanes', 'wall')} | {fmt_ratio(r, 'ratio', 'analysis_lanes')}"
        else:
            lanes = "– | –"
        lines.append(f"| {MODES[c['mode']]} | {c['n']} | {len(r)} | {fmt_s(r, 'tool', 'analysis')} "
                     f"| {fmt_s(r, 'baseline', 'wall')} | {fmt_ratio(r, 'ratio', 'analysis')} | "
                     f"{lanes} | "
                     f"{fmt_s(r, 'tool', 'wall')} | {fmt_ratio(r, 'ratio', 'wall')} | "
                     f"{c['load'][0]:.1f}, {c['load'][1]:.1f} |")
    lines += [
        "",
        "CPU (user + system) in seconds, memory in MiB.",
        "",
        "| case | N | tool's own CPU | its children's CPU | own ÷ children | tool + children ÷ "
        "baseline | tool's peak RSS | baseline's largest RSS |",
        "|---|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for c in results:
        r = c["rounds"]
        rss = med(r, "tool", "rss_kib")
        brss = med(r, "baseline", "rss_kib")
        lines.append(f"| {MODES[c['mode']]} | {c['n']} | {fmt_s(r, 'tool', 'own_cpu')} | "
                     f"{fmt_s(r, 'tool', 'children_cpu')} | "
                     f"{fmt_ratio(r, 'ratio', 'own_share', pct=True)} | "
                     f"{fmt_ratio(r, 'ratio', 'cpu')} | {rss[0] / 1024:.2f} | "
                     f"{brss[0] / 1024:.2f} |")
    grow = growth(results)
    if grow:
        lines += ["", "Growth with the fake git: the tool's own CPU per repository and its peak "
                  "RSS.", "", "| N | own CPU per repository | peak RSS |", "|---:|---:|---:|"]
        lines += grow
    compared = [c for c in results if "older" in c["rounds"][0]]
    if compared:
        lines += ["", f"Beside an older build in the same rounds ({info.get('older', 'older build')}"
                  "), which takes its turn after the tool in odd rounds and before it in even "
                  "ones; the ratios are taken within each round.", "",
                  "| case | N | own CPU per repository, tool | older build | tool ÷ older | "
                  "analysis, tool ÷ older | peak RSS, tool, MiB | older build, MiB |",
                  "|---|---:|---:|---:|---:|---:|---:|---:|"]
        for c in compared:
            r = c["rounds"]
            per_repo = lambda side: fmt_us([x[side]["own_cpu"] / c["n"] for x in r])
            lines.append(f"| {MODES[c['mode']]} | {c['n']} | {per_repo('tool')} | "
                         f"{per_repo('older')} | {fmt_ratio(r, 'ratio', 'own_vs_older')} | "
                         f"{fmt_ratio(r, 'ratio', 'analysis_vs_older')} | "
                         f"{med(r, 'tool', 'rss_kib')[0] / 1024:.2f} | "
                         f"{med(r, 'older', 'rss_kib')[0] / 1024:.2f} |")
    lines += ["", "## Targets", "", "| target | measured (median) | met |", "|---|---:|:---:|"]
    for name, value, ok in targets(results):
        lines.append(f"| {name} | {value} | {'yes' if ok else '**no**'} |")
    if png_name:
        lines += ["", "## Plot", "", f"![wall time and memory against N]({png_name})"]
    notes = os.path.join(HERE, "notes.md")  # the profile, written by hand from bench/profile.sh
    if os.path.exists(notes):
        with open(notes) as f:
            lines += ["", f.read().rstrip("\n")]
    lines.append("")
    with open(out, "w") as f:
        f.write("\n".join(lines))


def report_saved(args):
    by_label, info = {}, None
    for path in args.from_json:
        with open(path) as f:
            saved = json.load(f)
        info = info or saved["machine"]
        for c in saved["results"]:
            by_label[c["label"]] = c
    order = [c.label for c in full_cases(0)]
    results = sorted(by_label.values(),
                     key=lambda c: order.index(c["label"]) if c["label"] in order else len(order))
    work = tempfile.mkdtemp(prefix="sightcheck-bench-report.")
    try:
        png = None
        if args.plot and write_plot(results, work, os.path.abspath(args.plot)):
            png = os.path.basename(args.plot)
        write_report(results, info, args.report or "RESULTS.md", png, args.command)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--tool")
    ap.add_argument("--work", help="work directory (default: a temporary one, removed after)")
    ap.add_argument("--smoke", action="store_true", help="tiny N, one round, strict checks")
    ap.add_argument("--rounds", type=int, default=0)
    ap.add_argument("--only", help="comma-separated case labels, e.g. fetch-500,fake-10000")
    ap.add_argument("--report", help="write the Markdown report here")
    ap.add_argument("--plot", help="write the PNG plot here (needs gnuplot)")
    ap.add_argument("--command", default="bench/run.sh --all")
    ap.add_argument("--older", help="an older build of the tool, measured in the same rounds")
    ap.add_argument("--older-label", help="what the report calls the older build")
    ap.add_argument("--from-json", nargs="+", metavar="RESULTS_JSON",
                    help="measure nothing: report on saved results (a later file's case replaces "
                    "an earlier one's)")
    args = ap.parse_args()
    if args.from_json:
        report_saved(args)
        return

    # Paths from the command line are meant from here, not from the run directory.
    args.plot = args.plot and os.path.abspath(args.plot)
    args.report = args.report and os.path.abspath(args.report)
    tool = os.path.abspath(args.tool or "build/release/sightcheck")
    if not os.access(tool, os.X_OK):
        raise Failure(f"no tool binary at {args.tool}")
    older = args.older and os.path.abspath(args.older)
    if older and not os.access(older, os.X_OK):
        raise Failure(f"no older binary at {args.older}")
    temporary = args.work is None
    work = tempfile.mkdtemp(prefix="sightcheck-bench.") if temporary else \
        os.path.abspath(args.work)
    try:
        helpers = prepare_work(work)
        os.chdir(os.path.join(work, "run"))  # no file named like the journal variable here
        cases = smoke_cases() if args.smoke else full_cases(args.rounds)
        if args.only:
            wanted = set(args.only.split(","))
            cases = [c for c in cases if c.label in wanted]
        results = []
        for case in cases:
            log(f"{case.label}: {case.rounds} rounds")
            results.append(measure_case(case, tool, helpers, work, strict=args.smoke,
                                        warmup=not args.smoke, older=older))
        info = machine()
        info["date"] = time.strftime("%Y-%m-%d")
        if older:
            info["older"] = args.older_label or os.path.basename(older)
        with open(os.path.join(work, "results.json"), "w") as f:
            json.dump({"machine": info, "results": results}, f, indent=1)
        png = None
        if args.plot and write_plot(results, work, os.path.abspath(args.plot)):
            png = os.path.basename(args.plot)
        report = args.report or os.path.join(work, "RESULTS.md")
        write_report(results, info, report, png, args.command)
        for name, value, ok in targets(results):
            log(f"{'met' if ok else 'MISSED'}: {name}: {value}")
    finally:
        if temporary:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    try:
        main()
    except (Failure, subprocess.CalledProcessError) as e:
        print(f"run: {e}", file=sys.stderr)
        sys.exit(1)
