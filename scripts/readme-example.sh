#!/usr/bin/env bash
# Keeps the README's example session true to a run of the demo.
#
#   scripts/readme-example.sh --check    compares the README's session with a fresh demo run
#   scripts/readme-example.sh --update   writes a fresh demo run into the README
#
# The comparison masks what changes from run to run or with unrelated edits: the times, the
# source line numbers, the demo's temporary directory, the date of the journal entry, and the
# order of the progress lines, which is the order the repositories finish in. The demo runs with
# standard input at its end and without a terminal, so the stand-in client's lines come after
# the run. SIGHTCHECK=path is passed on to the demo.
set -euo pipefail

source_dir="$(CDPATH='' cd -P -- "$(dirname -- "${BASH_SOURCE[0]}")/.." && pwd)"
readme="$source_dir/README.md"
prompt='$ scripts/demo.sh </dev/null'
mode="${1:-}"
case "$mode" in
  --check | --update) ;;
  *)
    echo "usage: scripts/readme-example.sh --check|--update" >&2
    exit 2
    ;;
esac

work="$(mktemp -d "${TMPDIR:-/tmp}/sightcheck-readme.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# setsid: no controlling terminal, as in CI, whatever this runs from.
status=0
(cd "$source_dir" && TMPDIR=/tmp setsid bash scripts/demo.sh </dev/null >"$work/run" 2>&1) ||
  status=$?
if ((status != 0)); then
  cat "$work/run" >&2
  echo "readme-example: the demo exited with status $status" >&2
  exit 1
fi

# The session in the README: the lines after the prompt up to the end of its block.
session() { # file
  awk -v prompt="$prompt" '
    $0 == prompt { inside = 1; next }
    inside && /^~~~$/ { exit }
    inside { print }' "$1"
}

mask() {
  sed -E \
    -e 's/^[0-9]{2}:[0-9]{2}:[0-9]{2} /hh:mm:ss /' \
    -e 's/^(hh:mm:ss [a-z_]+\.cc):[0-9]+:/\1:N:/' \
    -e 's#/tmp/sightcheck-demo\.[A-Za-z0-9]{6}#DEMO#g' \
    -e 's/^## [0-9]{4}-[0-9]{2}-[0-9]{2}$/## YYYY-MM-DD/' |
    awk '
      # Runs of progress lines are sorted: they come in the order the repositories finish.
      function flush() { if (n) { cmd = "sort"; for (i = 1; i <= n; i++) print run[i] | cmd; close(cmd); n = 0 } }
      /^hh:mm:ss worker\.cc:N: \[/ { run[++n] = $0; next }
      { flush(); print }
      END { flush() }'
}

if [[ "$mode" == --update ]]; then
  awk -v prompt="$prompt" -v run="$work/run" '
    $0 == prompt { print; while ((getline line < run) > 0) print line; skipping = 1; next }
    skipping && /^~~~$/ { skipping = 0 }
    !skipping { print }' "$readme" >"$work/README.md"
  [[ -n "$(session "$work/README.md")" ]] || {
    echo "readme-example: no line '$prompt' in README.md" >&2
    exit 1
  }
  cat "$work/README.md" >"$readme"
  echo "readme-example: README.md now shows a fresh demo run"
  exit 0
fi

session "$readme" | mask >"$work/expected"
[[ -s "$work/expected" ]] || {
  echo "readme-example: no session after '$prompt' in README.md" >&2
  exit 1
}
mask <"$work/run" >"$work/got"
if ! diff -u "$work/expected" "$work/got" >"$work/diff"; then
  cat "$work/diff"
  echo "readme-example: README.md's example session differs from a fresh demo run" \
    "(scripts/readme-example.sh --update renews it)" >&2
  exit 1
fi
echo "readme-example: README.md's example session matches a fresh demo run"
