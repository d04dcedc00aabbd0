#!/usr/bin/env bash
# The CPU share of git commands against two busy loops of another session on the same two CPUs:
# the baseline (the commands run by a shell) and the tool, and an older build beside it.
#
#   bench/share.sh [--old PATH] [--tool-name TEXT] [--old-name TEXT] [--n N] [--busy-n N]
#                  [--steps S] [--rounds R] [--cpus A,B]
#
# Uses $SIGHTCHECK_BINARY, else build/release/sightcheck (built if missing), and the work
# directory build/bench. Prints a Markdown table; see bench/share.py for the method. Needs two
# CPUs; a few minutes with the defaults.
set -euo pipefail
cd "$(dirname "$0")/.."

tool=${SIGHTCHECK_BINARY:-build/release/sightcheck}
if [[ ! -x $tool && -z ${SIGHTCHECK_BINARY:-} ]]; then
  echo "share: building $tool" >&2
  cmake --preset release >/dev/null && cmake --build --preset release --target sightcheck >&2
fi
[[ -x $tool ]] || { echo "share: no sightcheck binary at $tool" >&2; exit 1; }
command -v taskset >/dev/null && command -v setsid >/dev/null ||
  { echo "share: taskset and setsid (util-linux) are needed" >&2; exit 1; }
exec python3 bench/share.py --tool "$tool" "$@" </dev/null
