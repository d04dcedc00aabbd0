#!/usr/bin/env bash
# The cost of git alone: the tool's five git command lines in every repository directly under
# REPOS, 16 repositories at a time, output thrown away, nothing else.
#
#   bench/baseline.sh [--fetch=false] REPOS
#
# Each repository runs in one short sh, as the tool runs them in one worker: the skip probe first,
# and the other four only when it does not say true; the fetch before the rev-list.
set -euo pipefail

fetch="git fetch"
case ${1:-} in
--fetch=false) fetch="git fetch --dry-run"; shift ;;
--fetch=true) shift ;;
esac
[[ $# -eq 1 && -d $1 ]] || {
  echo "usage: baseline.sh [--fetch=false] REPOS (a directory of repositories)" >&2
  exit 2
}
repos=$(cd "$1" && pwd -P)

shopt -s nullglob
dirs=("$repos"/*/.git)
dirs=("${dirs[@]%/.git}")
((${#dirs[@]})) || exit 0

# The probes' commands, word for word; a failing command is a result, not a reason to stop.
probe='cd "$1" || exit 0
case $(git config --get review.skip 2>&1) in *true*) exit 0 ;; esac
git remote -v >/dev/null 2>&1
git status --porcelain -uall >/dev/null 2>&1
'"$fetch"' >/dev/null 2>&1
git rev-list --left-right master...origin/master >/dev/null 2>&1
exit 0'
printf '%s\0' "${dirs[@]}" | xargs -0 -P 16 -n 1 sh -c "$probe" probe
