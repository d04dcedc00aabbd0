#!/usr/bin/env bash
# The cost of git alone: the tool's five git command lines in every repository directly under
# REPOS, 16 repositories at a time, output thrown away, nothing else.
#
#   bench/baseline.sh [--fetch=false] [--lanes] REPOS
#
# Default: xargs -P16 starts one short sh per repository, as the tool gives each repository to one
# worker: the skip probe first, the other four only when it does not say true, the fetch before
# the rev-list. --lanes deals the repositories out to 16 long-lived sh loops instead (repository
# i to loop i mod 16), which saves the sh per repository at the price of a fixed share of work.
set -euo pipefail

fetch="git fetch"
lanes=0
while [[ $# -gt 1 ]]; do
  case $1 in
  --fetch=false) fetch="git fetch --dry-run"; shift ;;
  --fetch=true) shift ;;
  --lanes) lanes=1; shift ;;
  *) break ;;
  esac
done
[[ $# -eq 1 && -d $1 ]] || {
  echo "usage: baseline.sh [--fetch=false] [--lanes] REPOS (a directory of repositories)" >&2
  exit 2
}
repos=$(cd "$1" && pwd -P)

shopt -s nullglob
dirs=("$repos"/*/.git)
dirs=("${dirs[@]%/.git}")
((${#dirs[@]})) || exit 0

# The probes' commands, word for word; a failing command is a result, not a reason to stop.
commands='case $(git config --get review.skip 2>&1) in *true*) continue ;; esac
git remote -v >/dev/null 2>&1
git status --porcelain -uall >/dev/null 2>&1
'"$fetch"' >/dev/null 2>&1
git rev-list --left-right master...origin/master >/dev/null 2>&1'
probe='for d; do cd "$d" || continue
'"$commands"'
done
exit 0'

if ((lanes == 0)); then
  printf '%s\0' "${dirs[@]}" | xargs -0 -P 16 -n 1 sh -c "$probe" probe
  exit 0
fi
pids=()
for ((k = 0; k < 16 && k < ${#dirs[@]}; k++)); do
  share=()
  for ((i = k; i < ${#dirs[@]}; i += 16)); do share+=("${dirs[i]}"); done
  sh -c "$probe" lane "${share[@]}" &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || true; done
