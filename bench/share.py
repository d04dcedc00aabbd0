#!/usr/bin/env python3
"""The CPU share that git commands get against busy programs of another session.

Called by bench/share.sh. Two busy loops run in a session of their own, pinned to two CPUs. Then,
pinned to the same two CPUs and each in a new session of its own, the baseline (bench/baseline.sh,
the same commands run by a shell, 16 at a time) and one or two builds of the tool take turns, on
two workloads: real git on a -fetch=false fixture (commands of a few milliseconds each), and
bench/busy-git, a stand-in that keeps a CPU busy for some 30 ms per command, as git status does
in a big working tree. For each run the share is the CPU of the run's whole process tree divided
by that and the CPU the loops got meanwhile. Where the kernel schedules by session (autogroup),
each session gets an equal part of the CPUs, so a tool whose commands each start a session takes
more than the same commands run by hand.
"""

import argparse
import os
import platform
import shutil
import signal
import statistics
import subprocess
import sys
import time

# The benchmark's fixture and environment; no bytecode left in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run as bench  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")
LOOP = "while :; do :; done"


def log(*parts):
    print("share:", *parts, file=sys.stderr, flush=True)


def cpu_of(pid, children=False):
    """User and system CPU of a process in seconds; with children, also of those it reaped."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])
    if children:
        ticks += int(fields[13]) + int(fields[14])
    return ticks / TICK


class Loops:
    """Two busy loops in a session of their own, pinned to the CPUs."""

    def __init__(self, cpus):
        script = f"sh -c '{LOOP}' & echo $!; sh -c '{LOOP}' & echo $!; wait"
        self.leader = subprocess.Popen(["taskset", "-c", cpus, "setsid", "sh", "-c", script],
                                       stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.pids = [int(self.leader.stdout.readline()) for _ in range(2)]

    def cpu(self):
        return sum(cpu_of(pid) for pid in self.pids)

    def stop(self):
        os.killpg(os.getpgid(self.leader.pid), signal.SIGKILL)
        self.leader.wait()


def pinned(cpus, argv):
    # taskset, then setsid, then the program: the started pid is the program's own.
    return ["taskset", "-c", cpus, "setsid"] + argv


def run_baseline(cpus, repos, env, loops):
    argv = pinned(cpus, ["/bin/bash", os.path.join(bench.HERE, "baseline.sh"), "--fetch=false",
                         repos])
    before = loops.cpu()
    start = time.monotonic()
    p = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    wall = time.monotonic() - start
    if p.returncode != 0:
        raise bench.Failure("the baseline failed")
    tree = usage.ru_utime + usage.ru_stime
    return {"wall": wall, "tree": tree, "loops": loops.cpu() - before}


def run_tool(tool, cpus, repos, env, loops, logfile):
    """Measured up to the review prompt, when every git command has been reaped; then stopped."""
    argv = pinned(cpus, [tool, "-gui", "true", "-fetch=false", "-outfile", bench.NO_JOURNAL])
    env = dict(env, CDPATH=repos)
    before = loops.cpu()
    start = time.monotonic()
    p = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE)
    got = None
    pending = b""
    with open(logfile, "wb") as out:
        while True:
            chunk = os.read(p.stderr.fileno(), 1 << 16)
            if not chunk:
                break
            out.write(chunk)
            lines = (pending + chunk).split(b"\n")
            pending = lines.pop()
            if got is None and any(prompt in line for line in lines for prompt in bench.PROMPTS):
                got = {"wall": time.monotonic() - start, "tree": cpu_of(p.pid, children=True),
                       "loops": loops.cpu() - before}
                p.send_signal(signal.SIGTERM)
    p.wait()
    if got is None:
        raise bench.Failure(f"no review prompt from {tool}, see {logfile}")
    return got


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--tool", required=True)
    ap.add_argument("--old", help="an older build, measured in the same rounds")
    ap.add_argument("--tool-name", default="tool", help="the tool's name in the table")
    ap.add_argument("--old-name", default="older build", help="the older build's name")
    ap.add_argument("--n", type=int, default=300, help="real repositories (default 300)")
    ap.add_argument("--busy-n", type=int, default=50,
                    help="repositories for busy-git (default 50)")
    ap.add_argument("--steps", type=int, default=20000,
                    help="busy-git's loop steps per command (default 20,000)")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--cpus", help="two CPUs, e.g. 2,3 (default: the first two we may use)")
    ap.add_argument("--work", default="build/bench")
    args = ap.parse_args()

    allowed = sorted(os.sched_getaffinity(0))
    cpus = args.cpus or ",".join(str(c) for c in allowed[:2])
    if len(cpus.split(",")) != 2:
        raise bench.Failure("two CPUs are needed")
    with open("/proc/sys/kernel/sched_autogroup_enabled") as f:
        autogroup = f.read().strip()
    work = os.path.abspath(args.work)
    bench.prepare_work(work)
    busybin = os.path.join(work, "busybin")
    os.makedirs(busybin, exist_ok=True)
    shutil.copy(os.path.join(bench.HERE, "busy-git"), os.path.join(busybin, "git"))
    os.chmod(os.path.join(busybin, "git"), 0o755)
    real = bench.make_fixture(work, bench.Case(args.n, "nofetch", args.rounds))
    fake = bench.make_fixture(work, bench.Case(args.busy_n, "fake", args.rounds))
    real_env = bench.environment(work, fake=False)
    busy_env = dict(real_env, PATH=busybin + ":" + real_env["PATH"],
                    SIGHTCHECK_BENCH_STEPS=str(args.steps))
    repos = bench.copy_repos(real, os.path.join(work, "run", f"share-{args.n}"))
    workloads = {
        f"real git, N = {args.n}": (repos, real_env),
        f"busy-git ({args.steps} steps), N = {args.busy_n}": (os.path.join(fake, "repos"),
                                                            busy_env),
    }
    sides = {"baseline": None, "tool": os.path.abspath(args.tool)}
    if args.old:
        sides["old"] = os.path.abspath(args.old)
    logfile = os.path.join(work, "logs", "share.stderr")

    loops = Loops(cpus)
    results = {}
    try:
        for workload, (where, env) in workloads.items():
            # Settles the page cache and the copied indexes.
            run_baseline(cpus, where, env, loops)
            rounds = results[workload] = []
            for i in range(args.rounds):
                order = list(sides) if i % 2 == 0 else list(reversed(sides))
                got = {}
                for side in order:
                    if side == "baseline":
                        got[side] = run_baseline(cpus, where, env, loops)
                    else:
                        got[side] = run_tool(sides[side], cpus, where, env, loops, logfile)
                    r = got[side]
                    r["share"] = r["tree"] / (r["tree"] + r["loops"])
                rounds.append(got)
                log(f"{workload}, round {i + 1}/{args.rounds}: " + "; ".join(
                    f"{side} {100 * got[side]['share']:.1f} % in {got[side]['wall']:.2f} s"
                    for side in sides))
    finally:
        loops.stop()
        shutil.rmtree(repos, ignore_errors=True)

    def cell(rounds, side, key, scale=1.0, digits=1):
        values = [r[side][key] * scale for r in rounds]
        m = statistics.median(values)
        return f"{m:.{digits}f} ({min(values):.{digits}f}–{max(values):.{digits}f})"

    print(f"CPUs {cpus} of {os.cpu_count()}, sched_autogroup_enabled {autogroup}, kernel "
          f"{platform.release()}, {args.rounds} rounds; median (range)")
    print()
    print("| workload | run | CPU share against two busy loops | its tree's CPU, s | the loops' "
          "CPU meanwhile, s | wall time, s |")
    print("|---|---|---:|---:|---:|---:|")
    names = {"baseline": "baseline (the commands run by a shell)", "tool": args.tool_name,
             "old": args.old_name}
    for workload, rounds in results.items():
        for side in sides:
            print(f"| {workload} | {names[side]} | {cell(rounds, side, 'share', 100)} % | "
                  f"{cell(rounds, side, 'tree', digits=2)} | {cell(rounds, side, 'loops', digits=2)}"
                  f" | {cell(rounds, side, 'wall', digits=2)} |")


if __name__ == "__main__":
    try:
        main()
    except (bench.Failure, subprocess.CalledProcessError) as e:
        print(f"share: {e}", file=sys.stderr)
        sys.exit(1)
