#!/usr/bin/env bash
# Makes a throwaway set of git repositories with local bare remotes and reviews them with
# sightcheck. The git client is a stand-in that only tells which repository it was started on, so
# no window opens; the user's own repositories, settings and journal are never touched.
#
#   scripts/demo.sh [sightcheck flags...]    press ENTER at the two prompts
#   scripts/demo.sh </dev/null               runs straight through
#
# SIGHTCHECK=path uses that binary instead of the release preset's (built when missing or out of
# date); KEEP=1 keeps the directory for a look afterwards.
set -euo pipefail

# Every cd below is to an absolute path or one led by "./", and CDPATH is cleared for each, so an
# exported CDPATH can never send the script elsewhere.
cd_to() { CDPATH='' cd -P -- "$1"; }
absolute_dir() { (cd_to "$1" && pwd); }

case "${BASH_SOURCE[0]}" in
  */*) script_dir="${BASH_SOURCE[0]%/*}" ;;
  *) script_dir=. ;;
esac
[[ "$script_dir" == /* ]] || script_dir="./$script_dir"
source_dir="$(absolute_dir "$script_dir/..")"
say() { printf 'demo: %s\n' "$*" >&2; }

demo="$(mktemp -d "${TMPDIR:-/tmp}/sightcheck-demo.XXXXXX")"
cleanup() {
  if [[ "${KEEP:-}" == 1 ]]; then
    say "kept $demo"
  else
    rm -rf "$demo"
  fi
}
trap cleanup EXIT

tool="${SIGHTCHECK:-}"
if [[ -z "$tool" ]]; then
  # Only the tool: the test suite is built by the test command.
  if ! (
    cd_to "$source_dir"
    [[ -f build/release/build.ninja ]] || cmake --preset release
    cmake --build --preset release --target sightcheck
  ) >"$demo/build.log" 2>&1; then
    cat "$demo/build.log" >&2
    say "could not build the release preset"
    exit 1
  fi
  tool="$source_dir/build/release/sightcheck"
fi
[[ "$tool" == */* ]] || tool="$(command -v -- "$tool" || printf '%s' "$tool")"
[[ "$tool" == /* ]] || tool="./$tool"
[[ -f "$tool" && -x "$tool" ]] || {
  say "no sightcheck binary at $tool"
  exit 1
}
tool="$(absolute_dir "${tool%/*}")/${tool##*/}"

# Git that sees none of the user's settings, speaks the same language everywhere and makes the
# same commits every time.
export HOME="$demo/home" XDG_CONFIG_HOME="$demo/home/.config" GIT_CONFIG_NOSYSTEM=1 LC_ALL=C
export GIT_AUTHOR_NAME="Demo Author" GIT_AUTHOR_EMAIL="author@example.invalid"
export GIT_COMMITTER_NAME="Demo Author" GIT_COMMITTER_EMAIL="author@example.invalid"
export GIT_AUTHOR_DATE="2026-01-05T09:00:00Z" GIT_COMMITTER_DATE="2026-01-05T09:00:00Z"
unset GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE GIT_OBJECT_DIRECTORY GIT_ALTERNATE_OBJECT_DIRECTORIES
mkdir -p "$HOME" "$demo/bin" "$demo/remotes/bramblecote" "$demo/repos" "$demo/work"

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

# The stand-in client. sightcheck gives a client the null device as its standard input, output and
# error, so it speaks through the terminal when the demo runs at one, else through a file that is
# shown after the run.
client_log="$demo/client.log"
: >"$client_log"
client_to=""
[[ -t 2 ]] && client_to=/dev/tty
cat >"$demo/bin/demo-client" <<'CLIENT'
#!/bin/sh
line="demo-client: would open a window on $1"
if [ -n "$DEMO_CLIENT_TTY" ] && { printf '%s\n' "$line" >"$DEMO_CLIENT_TTY"; } 2>/dev/null; then
  exit 0
fi
printf '%s\n' "$line" >>"$DEMO_CLIENT_LOG"
CLIENT
chmod +x "$demo/bin/demo-client"

say "repositories in $demo/repos: clean, messy, ahead, behind (new content), skipped, erred"
say "running: CDPATH=$demo/repos BRAMBLE_REVIEW_LOG=$journal sightcheck -gui demo-client${*:+ $*}"
status=0
PATH="$demo/bin:$PATH" DEMO_CLIENT_TTY="$client_to" DEMO_CLIENT_LOG="$client_log" \
  CDPATH="$demo/repos" BRAMBLE_REVIEW_LOG="$journal" \
  "$tool" -gui demo-client "$@" || status=$?
if [[ -s "$client_log" ]]; then
  say "the stand-in client said, without a terminal to say it on:"
  cat "$client_log" >&2
fi
say "sightcheck exited with status $status; the journal now reads:"
cat "$journal"
exit "$status"
