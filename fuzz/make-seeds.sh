#!/bin/bash
# Writes the seed corpora of the fuzz targets below into fuzz/corpus/, a section per target.
# The git readers' seeds are what real git prints in a throwaway directory, the seeds of names
# and paths are what git made or lists there. Dates, names and remote addresses are fixed, so a
# rerun writes the same bytes.
set -euo pipefail

cd "$(dirname "$0")/.."
corpus="$PWD/fuzz/corpus"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

export HOME="$work/home" GIT_CONFIG_NOSYSTEM=1 LC_ALL=C GIT_CEILING_DIRECTORIES="$work"
export GIT_AUTHOR_NAME=Dev GIT_AUTHOR_EMAIL=dev@example.org GIT_COMMITTER_NAME=Dev
export GIT_COMMITTER_EMAIL=dev@example.org
export GIT_AUTHOR_DATE='2024-01-01T12:00:00Z' GIT_COMMITTER_DATE='2024-01-01T12:00:00Z'
unset GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE
mkdir -p "$HOME"
cd "$work"

# seed TARGET NAME FLAGS: the flag bytes (printf escapes), then standard input.
seed() {
  mkdir -p "$corpus/$1"
  { printf '%b' "$3"; cat; } >"$corpus/$1/$2"
}

# run FILE COMMAND...: both output streams of a git command into FILE; prints its exit code.
run() {
  local out="$1" status=0
  shift
  "$@" >"$out" 2>&1 || status=$?
  echo "$status"
}

# The flag byte of git_output for an exit code, as a printf escape: bit 0 a failure, bits 1-2
# its text (0: exit status 128, 1: exit status 1); further bits may be given, e.g. 8 (dry run).
failure() {
  local bits="${2:-0}"
  case "$1" in
    0) ;;
    1) bits=$((bits | 3)) ;;
    *) bits=$((bits | 1)) ;;
  esac
  printf '\\x%02x' "$bits"
}

# git_output: the output of each probe command, as it reads it.
git init -q --bare -b master remotes/bramblecote/alpha.git
git init -q -b master pusher
git -C pusher commit -q --allow-empty -m one
git -C pusher push -q ../remotes/bramblecote/alpha.git master
git clone -q remotes/bramblecote/alpha.git alpha
git -C alpha remote set-url origin ../remotes/bramblecote/alpha.git

status=$(run out git -C alpha config --get review.skip)
seed git_output skip-unset "$(failure "$status")" <out
git -C alpha config review.skip true
status=$(run out git -C alpha config --get review.skip)
seed git_output skip-true "$(failure "$status")" <out
git -C alpha config review.skip yes
status=$(run out git -C alpha config --get review.skip)
seed git_output skip-other "$(failure "$status")" <out
git -C alpha config --unset review.skip

status=$(run out git -C alpha remote -v)
seed git_output remote-one "$(failure "$status")" <out
git -C alpha remote add mirror $'../remotes/with\xc2\xa0blank\xe3\x80\x80wide.git'
status=$(run out git -C alpha remote -v)
seed git_output remote-two "$(failure "$status")" <out
git -C alpha remote remove mirror
mkdir plain
status=$(run out git -C plain remote -v)
seed git_output remote-outside "$(failure "$status")" <out
git init -q -b master lonely
status=$(run out git -C lonely remote -v)
seed git_output remote-none "$(failure "$status")" <out

status=$(run out git -C alpha status --porcelain -uall)
seed git_output status-clean "$(failure "$status")" <out
printf 'x\n' >alpha/staged.txt
git -C alpha add staged.txt
mkdir -p alpha/new
printf 'x\n' >alpha/new/untracked.txt
printf 'x\n' >$'alpha/caf\xc3\xa9 \xe3\x80\x80.txt'
printf 'x\n' >$'alpha/tab\there.txt'
status=$(run out git -C alpha status --porcelain -uall)
seed git_output status-messy "$(failure "$status")" <out
status=$(run out git -C alpha -c core.quotePath=false status --porcelain -uall)
seed git_output status-raw-names "$(failure "$status")" <out
status=$(run out git -C plain status --porcelain -uall)
seed git_output status-outside "$(failure "$status")" <out
git -C alpha reset -q
git -C alpha clean -q -fdx

status=$(run out git -C alpha fetch)
seed git_output fetch-nothing "$(failure "$status")" <out
git -C pusher commit -q --allow-empty -m two
git -C pusher push -q ../remotes/bramblecote/alpha.git master
status=$(run out git -C alpha fetch --dry-run)
seed git_output fetch-dry-run "$(failure "$status" 8)" <out
status=$(run out git -C alpha fetch)
seed git_output fetch-behind "$(failure "$status")" <out
git -C pusher branch topic
git -C pusher tag v1
git -C pusher push -q ../remotes/bramblecote/alpha.git topic v1
status=$(run out git -C alpha fetch)
seed git_output fetch-new-branch-and-tag "$(failure "$status")" <out
git -C pusher commit -q --allow-empty -m three
git -C pusher push -q ../remotes/bramblecote/alpha.git master
git -C pusher checkout -q topic
git -C pusher commit -q --amend --allow-empty -m rewritten
git -C pusher push -q -f ../remotes/bramblecote/alpha.git topic
status=$(run out git -C alpha fetch)
seed git_output fetch-moved-and-forced "$(failure "$status")" <out
git -C alpha remote set-url origin ../remotes/missing.git
status=$(run out git -C alpha fetch)
seed git_output fetch-failed "$(failure "$status")" <out

# directory: the names git makes in a repository, and file names with any bytes that git
# lists; two bits of the first byte per entry choose file, directory, FIFO or self-link.
(cd alpha/.git && find . -mindepth 1 -maxdepth 1 -printf '%P\0' | sort -z) | seed directory git-dir '\xe4'
mkdir odd
git init -q -b master odd
for name in ' leading blank' 'trailing blank ' $'caf\xc3\xa9' $'no\xc2\xa0break' $'tab\tin' \
    $'line\nfeed' '-dash' '...' 'back\slash' $'\xff\xfe not utf-8' '%s%d%%' '*?[' ; do
  printf 'x\n' >"odd/$name"
done
git -C odd add -A
git -C odd ls-files -z | seed directory odd-names '\x1b'

# log_line: field bits (2 bytes), hour, minute, second, line (2 bytes), width; then the path,
# a second text and a format, NUL-separated. The paths are git's own answer for where a work
# tree is, with the throwaway directory shown as /home/dev.
mkdir -p $'roots/caf\xc3\xa9 \xe3\x80\x80' 'roots/%s at %d' $'roots/tab\there'
for dir in $'roots/caf\xc3\xa9 \xe3\x80\x80' 'roots/%s at %d' $'roots/tab\there'; do
  git init -q -b master "$dir"
done
git -C alpha rev-parse --show-toplevel | sed "s|^$work|/home/dev|" | tr -d '\n' |
  seed log_line alpha '\x80\x00\x09\x05\x03\x28\x00\x06'
printf '\0sightcheck-gitg\0[%%-6s] %%s' >>"$corpus/log_line/alpha"
git -C $'roots/caf\xc3\xa9 \xe3\x80\x80' rev-parse --show-toplevel | sed "s|^$work|/home/dev|" | tr -d '\n' |
  seed log_line wide '\x1f\x01\x17\x3b\x3b\xff\x00\x0a'
printf '\0exit status 128\0[ERROR] Could not execute [%%s]: %%v\n' >>"$corpus/log_line/wide"
git -C 'roots/%s at %d' rev-parse --show-toplevel | sed "s|^$work|/home/dev|" | tr -d '\n' |
  seed log_line percent '\x00\x00\x00\x00\x00\x01\x00\x00'
printf '\0smerge\0Opening %%s at %%s' >>"$corpus/log_line/percent"
git -C $'roots/tab\there' rev-parse --show-toplevel | sed "s|^$work|/home/dev|" |
  seed log_line line-feed '\x44\x00\x0c\x00\x3c\x10\x27\x63'
printf '\0\0%%5' >>"$corpus/log_line/line-feed"

# roots: a CDPATH value, or a variable's name, a NUL and its value (0x01 first: unset).
printf 'roots/%s:' $'caf\xc3\xa9 \xe3\x80\x80' '%s at %d' $'tab\there' | seed roots repositories ''
printf '/home/dev/src:/home/dev/work' | seed roots two ''
printf '' | seed roots empty ''
printf 'a::b:' | seed roots empty-pieces ''
printf ' a : b ' | seed roots blanks ''
printf 'REVIEW_ROOTS\0/src:/work' | seed roots named ''
printf '\x01REVIEW_ROOTS\0ignored' | seed roots unset ''

# prompt: the first byte chooses the descriptor (0 file, 1 pipe, 2 non-blocking pipe, 3 prompt
# on standard input); 0x3C set as well puts a line of 65,408 bytes plus the second byte first.
printf 'first\nsecond\nrest' | seed prompt two-lines '\x00'
printf '\n\n' | seed prompt bare-enters '\x01'
printf 'tail' | seed prompt unfinished '\x02'
printf 'typed ahead\r\nnext' | seed prompt crlf '\x03'
printf '\n' | seed prompt longest-line '\x3c\x7f'
printf '\nrest' | seed prompt limit-reached '\x3d\x80'
printf 'abc' | seed prompt past-the-limit '\x3e\x81'
printf $'caf\xc3\xa9\n' | seed prompt standard-input-long '\x3f\x00'

# journal: OutputFilePath, then NAME=VALUE entries; names and values resolve in a directory
# holding journal, dir, fifo, link (to journal), dirlink (to dir) and dangling.
printf 'BRAMBLE_REVIEW_LOG\0BRAMBLE_REVIEW_LOG=journal' | seed journal default ''
printf ' \tjournal\n' | seed journal trimmed ''
printf $'\xc2\xa0journal\xe3\x80\x80' | seed journal unicode-blanks ''
printf 'LOG\0LOG=dir' | seed journal directory ''
printf 'LOG\0LOG=fifo' | seed journal fifo ''
printf 'LOG\0LOG=link' | seed journal link ''
printf 'LOG\0LOG=dirlink' | seed journal dirlink ''
printf 'LOG\0LOG=dangling' | seed journal dangling ''
printf 'LOG\0LOG=' | seed journal empty-value ''
printf 'LOG\0LOG= journal' | seed journal untrimmed-value ''
printf 'journal\0journal=missing' | seed journal variable-first ''
printf ' \t \n' | seed journal blank ''
printf 'missing' | seed journal missing ''
