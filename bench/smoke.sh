#!/usr/bin/env bash
# Keeps the benchmark harness from rotting: builds tiny fixtures, runs the baseline and the tool
# once on each case and checks that the tool saw the fixture's mix. Seconds; times are not judged.
# Uses $SIGHTCHECK_BINARY, else the first sightcheck built under build/.
set -euo pipefail
cd "$(dirname "$0")/.."

tool=${SIGHTCHECK_BINARY:-}
if [[ -z $tool ]]; then
  for preset in release debug asan tsan; do
    if [[ -x build/$preset/sightcheck ]]; then tool=build/$preset/sightcheck; break; fi
  done
fi
[[ -n $tool && -x $tool ]] || { echo "smoke: no sightcheck built under build/ (or set SIGHTCHECK_BINARY)" >&2; exit 1; }

# A fresh CI machine may lack the runner's interpreter or the C compiler for its helpers.
need=()
command -v python3 >/dev/null || need+=(python3)
command -v cc >/dev/null || need+=(gcc)
if ((${#need[@]})); then
  [[ ${CI:-} == true ]] || { echo "smoke: please install ${need[*]}" >&2; exit 1; }
  sudo=()
  ((EUID == 0)) || sudo=(sudo -n)
  echo "smoke: installing ${need[*]}" >&2
  "${sudo[@]}" apt-get install -y -q --no-install-recommends "${need[@]}" >/dev/null ||
    { "${sudo[@]}" apt-get update -q >/dev/null &&
      "${sudo[@]}" apt-get install -y -q --no-install-recommends "${need[@]}" >/dev/null; }
fi

# The generator refuses a directory it did not make, and leaves it as it was.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/foreign" && echo keep >"$scratch/foreign/file"
if bench/make-fixture.sh 3 "$scratch/foreign" 2>"$scratch/err"; then
  echo "smoke: make-fixture.sh accepted a foreign non-empty directory" >&2
  exit 1
fi
grep -q 'not made by make-fixture.sh' "$scratch/err" && [[ $(ls -A "$scratch/foreign") == file ]] || {
  echo "smoke: make-fixture.sh did not refuse the foreign directory cleanly" >&2
  exit 1
}

bench/run.sh --smoke --tool "$tool"

# The spawn micro-benchmark builds and runs, with a terminal of its own and without.
cc -O2 -Wall -Wextra -Werror -o "$scratch/spawn-cost" bench/spawn-cost.c
for terminal in --terminal ""; do
  "$scratch/spawn-cost" --rounds 1 --batch 3 $terminal >"$scratch/spawn-cost.out"
  for way in session group plain; do
    grep -q "^$way " "$scratch/spawn-cost.out" ||
      { echo "smoke: spawn-cost printed no line for $way" >&2; exit 1; }
  done
done
echo "smoke: benchmark harness ok" >&2
