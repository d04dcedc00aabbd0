#!/usr/bin/env bash
# The benchmark of sightcheck against git alone.
#
#   bench/run.sh --all      every case; rewrites bench/RESULTS.md and bench/results.png
#   bench/run.sh --smoke    the whole harness once at a tiny N (what bench/smoke.sh runs)
#   bench/run.sh [--only fetch-500,fake-10000] [--rounds R]   some cases, report in the work dir
#
# Options: --tool PATH (default $SIGHTCHECK_BINARY, else build/release/sightcheck, built if
# missing), --work DIR (default build/bench; fixtures there are reused between runs), --older PATH
# (an older build measured beside the tool in the same rounds) and --older-label TEXT (its name
# in the report).
set -euo pipefail
cd "$(dirname "$0")/.."

tool=${SIGHTCHECK_BINARY:-}
work=build/bench
mode=
extra=()
while [[ $# -gt 0 ]]; do
  case $1 in
  --all) mode=all; shift ;;
  --smoke) mode=smoke; shift ;;
  --tool) tool=$2; shift 2 ;;
  --work) work=$2; shift 2 ;;
  --only | --rounds) mode=${mode:-some}; extra+=("$1" "$2"); shift 2 ;;
  --older | --older-label) extra+=("$1" "$2"); shift 2 ;;
  -h | --help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) echo "run.sh: unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
done
[[ -n $mode ]] || { sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }

if [[ -z $tool ]]; then
  tool=build/release/sightcheck
  if [[ ! -x $tool ]]; then
    echo "run.sh: building $tool" >&2
    cmake --preset release >/dev/null && cmake --build --preset release --target sightcheck >&2
  fi
fi
[[ -x $tool ]] || { echo "run.sh: no sightcheck binary at $tool" >&2; exit 1; }

case $mode in
smoke) exec python3 bench/run.py --smoke --tool "$tool" </dev/null ;;
some) exec python3 bench/run.py --tool "$tool" --work "$work" "${extra[@]}" </dev/null ;;
esac

if ! command -v gnuplot >/dev/null; then
  echo "run.sh: installing gnuplot-nox for the plot" >&2
  if ! { DEBIAN_FRONTEND=noninteractive apt-get install -y -q gnuplot-nox >/dev/null ||
    { apt-get update -q >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -q gnuplot-nox >/dev/null; }; }; then
    echo "run.sh: could not install gnuplot-nox; the report will have no plot" >&2
  fi
fi
exec python3 bench/run.py --tool "$tool" --work "$work" "${extra[@]}" \
  --report bench/RESULTS.md --plot bench/results.png </dev/null
