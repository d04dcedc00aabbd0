#!/usr/bin/env bash
# Where the tool's own CPU goes: one run under perf on a fixture, counting only the samples of the
# tool's own threads (not of git), grouped by the call they sit under, then the commonest kernel
# stacks below the largest group.
#
#   bench/profile.sh [--fetch] [N]      (default: N = 500, -fetch=false)
#
# Uses build/release/sightcheck (or $SIGHTCHECK_BINARY) and the work directory build/bench.
set -euo pipefail
cd "$(dirname "$0")/.."

fetch=-fetch=false
if [[ ${1:-} == --fetch ]]; then fetch=-fetch=true; shift; fi
n=${1:-500}
tool=$(realpath "${SIGHTCHECK_BINARY:-build/release/sightcheck}")
command -v perf >/dev/null || { echo "profile: perf is not installed" >&2; exit 1; }
[[ -x $tool ]] || { echo "profile: no sightcheck at $tool" >&2; exit 1; }

work=$(realpath -m build/bench)
if [[ -d $work && ! -f $work/.sightcheck-bench-work && -n "$(ls -A "$work")" ]]; then
  echo "profile: refusing $work: not empty and not a benchmark work directory" >&2
  exit 1
fi
mkdir -p "$work/home" "$work/run"
touch "$work/.sightcheck-bench-work"
bench/make-fixture.sh "$n" "$work/fixtures/git-$n"
repos=$work/run/profile-$n
rm -rf "$repos"
cp -a "$work/fixtures/git-$n/repos" "$repos"

run() {
  env -i PATH="$PATH" HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" GIT_CONFIG_NOSYSTEM=1 \
    LC_ALL=C CDPATH="$repos" "$@" "$tool" -gui true "$fetch" -outfile SIGHTCHECK_BENCH_NO_JOURNAL \
    </dev/null >/dev/null 2>"$work/run/profile.stderr"
}
run # settles the copied indexes and the page cache
data=$work/perf.data
run perf record -q -e cpu-clock -c 100000 -g -o "$data" --
rm -rf "$repos"

pid=$(perf script -i "$data" -F comm,pid 2>/dev/null | awk '$1 == "sightcheck" {c[$2]++}
  END {for (p in c) if (c[p] > best) {best = c[p]; top = p}; print top}')
echo "tool process $pid; its samples (0.1 ms of CPU each) by the call they sit under:"
perf script -i "$data" --pid "$pid" -F ip,sym 2>/dev/null | awk '
  function group(s) {
    if (s ~ /waitid|wait4|waitpid/) return "wait for a child (waitid, waitpid)"
    if (s ~ /munmap/) return "munmap (posix_spawn frees the child stack)"
    if (s ~ /clone/) return "clone (starting a child)"
    if (s ~ /^__?mmap|mmap64/) return "mmap"
    if (s ~ /pipe2/) return "pipe2"
    if (s ~ /__libc_read|^__read$|^read$/) return "read (child output)"
    if (s ~ /__libc_write|^__write$/) return "write (console log)"
    if (s ~ /stat/) return "stat (PATH lookup, directory checks)"
    if (s ~ /futex|lll_lock|pthread_mutex|pthread_cond/) return "futex (locks, queues)"
    if (s ~ /malloc|_int_free|cfree|sysmalloc|alloc_new_heap/) return "malloc and free"
    if (s ~ /__close|^close$/) return "close"
    if (s ~ /open/) return "open"
    return ""
  }
  NF == 0 { if (n) { total++; found = 0; for (i = 1; i <= n && !found; i++) { g = group(frame[i]); if (g != "") { count[g]++; found = 1 } }
            if (!found) count["other"]++ } n = 0; next }
  { frame[++n] = $NF }
  END { for (g in count) printf "%7.2f%%  %s\n", 100 * count[g] / total, g; printf "%7d samples\n", total }' |
  sort -rn
echo
echo "commonest stacks (innermost first, five frames) in the tool process:"
perf script -i "$data" --pid "$pid" -F ip,sym 2>/dev/null | awk '
  NF == 0 { if (s != "") print s; s = ""; d = 0; next }
  { if (d++ < 5) s = s (s == "" ? "" : " < ") $NF }' | sort | uniq -c | sort -rn | head -12
