#!/usr/bin/env bash
# Makes a throwaway set of git repositories with local bare remotes and reviews them with
# sightcheck, using "true" as the git client so that no window opens.
#
#   scripts/demo.sh [sightcheck flags...]    press ENTER at the two prompts
#   scripts/demo.sh </dev/null               runs straight through
#
# SIGHTCHECK=path uses that binary instead of building the release preset; KEEP=1 keeps the
# directory for a look afterwards.
set -euo pipefail

source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
say() { printf 'demo: %s\n' "$*" >&2; }

tool="${SIGHTCHECK:-}"
if [[ -z "$tool" ]]; then
  say "building the release preset"
  (
    cd "$source_dir"
    [[ -f build/release/build.ninja ]] || cmake --preset release >&2
    cmake --build --preset release --target sightcheck >&2
  )
  tool="$source_dir/build/release/sightcheck"
fi
[[ "$tool" == */* ]] || tool="$(command -v "$tool")"
tool="$(cd "$(dirname "$tool")" && pwd)/$(basename "$tool")"
[[ -x "$tool" ]] || {
  say "no sightcheck binary at $tool"
  exit 1
}

demo="$(mktemp -d "${TMPDIR:-/tmp}/sightcheck-demo.XXXXXX")"
cleanup() {
  if [[ "${KEEP:-}" == 1 ]]; then
    say "kept $demo"
  else
    rm -rf "$demo"
  fi
}
trap cleanup EXIT

# Git that sees none of the user's settings and makes the same commits every time.
export HOME="$demo/home" XDG_CONFIG_HOME="$demo/home/.config" GIT_CONFIG_NOSYSTEM=1
export GIT_AUTHOR_NAME="Demo Author" GIT_AUTHOR_EMAIL="author@example.invalid"
export GIT_COMMITTER_NAME="Demo Author" GIT_COMMITTER_EMAIL="author@example.invalid"
export GIT_AUTHOR_DATE="2026-01-05T09:00:00Z" GIT_COMMITTER_DATE="2026-01-05T09:00:00Z"
unset GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE GIT_OBJECT_DIRECTORY GIT_ALTERNATE_OBJECT_DIRECTORIES
mkdir -p "$HOME" "$demo/remotes/bramblecote" "$demo/repos" "$demo/work"

quiet() { "$@" >/dev/null 2>&1; }

commit() { # dir file text message
  printf '%s\n' "$3" >>"$1/$2"
  quiet git -C "$1" add "$2"
  quiet git -C "$1" commit -m "$4"
}

# A bare remote with one commit on the given branch and a clone of it under repos/.
repository() { # name remote-path branch
  local bare="$demo/remotes/$2.git" seed="$demo/work/$1-seed"
  quiet git init --bare -b "$3" "$bare"
  quiet git init -b "$3" "$seed"
  commit "$seed" README.md "# $1" "Start $1"
  quiet git -C "$seed" push "$bare" "$3"
  rm -rf "$seed"
  quiet git clone "$bare" "$demo/repos/$1"
}

repository clean clean master

repository messy messy master
printf 'Work in progress.\n' >>"$demo/repos/messy/README.md"
printf 'scratch\n' >"$demo/repos/messy/notes.txt"

repository ahead ahead master
commit "$demo/repos/ahead" CHANGES.md "- Faster start" "Start faster"

# Someone else pushes two commits after our clone; the review's fetch brings them in.
repository behind bramblecote/behind master
quiet git clone "$demo/remotes/bramblecote/behind.git" "$demo/work/behind"
export GIT_AUTHOR_DATE="2026-01-06T10:30:00Z" GIT_COMMITTER_DATE="2026-01-06T10:30:00Z"
commit "$demo/work/behind" CHANGES.md "- Parse tags" "Parse tags"
commit "$demo/work/behind" CHANGES.md "- Report empty tags" "Report empty tags"
quiet git -C "$demo/work/behind" push origin master

repository skipped skipped master
git -C "$demo/repos/skipped" config review.skip true

# Its main branch is called main, so comparing master with origin/master fails.
repository erred erred main

journal="$demo/review-log.md"
printf '# Review log\n' >"$journal"

say "repositories in $demo/repos: clean, messy, ahead, behind (new content), skipped, erred"
say "running: CDPATH=$demo/repos BRAMBLE_REVIEW_LOG=$journal sightcheck -gui true${*:+ $*}"
status=0
CDPATH="$demo/repos" BRAMBLE_REVIEW_LOG="$journal" "$tool" -gui true "$@" || status=$?
say "sightcheck exited with status $status; the journal now reads:"
cat "$journal"
exit "$status"
