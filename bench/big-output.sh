#!/usr/bin/env bash
# Peak memory of the tool for one repository whose fetch prints a big text.
#
#   bench/big-output.sh [MIB]     (default 100)
#
# A stand-in git prints MIB MiB of reference-update lines (they hold "..") on fetch and names a
# remote under "bramblecote", so the text is classified as fetched, chosen for the entry and
# appended to a journal file. The tool's own peak RSS (VmHWM, its threads, not its children)
# comes from bench/rusage.c, preloaded. Uses $SIGHTCHECK_BINARY, else build/release/sightcheck.
set -euo pipefail
cd "$(dirname "$0")/.."

mib=${1:-100}
tool=${SIGHTCHECK_BINARY:-build/release/sightcheck}
[[ -x $tool ]] || { echo "big-output: no sightcheck binary at $tool" >&2; exit 1; }
tool=$(cd "$(dirname "$tool")" && pwd)/$(basename "$tool")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/repo/.git"
cc -O2 -shared -fPIC -o "$work/rusage.so" bench/rusage.c

cat >"$work/bin/git" <<EOF
#!/bin/sh
case \$1 in
config) exit 1 ;;
remote) printf 'origin\t/srv/bramblecote/project.git (fetch)\n' ;;
fetch) yes ' 1abb190..a2b35a9  master     -> origin/master' | head -c $((mib * 1048576)) ;;
rev-list) printf '>a2b35a9c0e6d4f1e8b7a6c5d4e3f2a1b0c9d8e7f\n' ;;
esac
exit 0
EOF
chmod +x "$work/bin/git"
: >"$work/journal.md"

PATH="$work/bin:$PATH" BRAMBLE_REVIEW_LOG="$work/journal.md" \
  SIGHTCHECK_BENCH_RUSAGE="$work/rusage.out" LD_PRELOAD="$work/rusage.so" \
  "$tool" -gui true "$work/repo" </dev/null 2>"$work/log" >/dev/null

written=$(stat -c %s "$work/journal.md")
read -r _ _ _ _ peak <"$work/rusage.out"
awk -v mib="$mib" -v peak="$peak" -v written="$written" 'BEGIN {
  printf "fetch output %d MiB, entry %.1f MiB, peak RSS %.1f MiB (%.2f x the output)\n",
    mib, written / 1048576, peak / 1024, peak / 1024 / mib
}'
