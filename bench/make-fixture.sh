#!/usr/bin/env bash
# Builds a benchmark fixture: N working copies under ROOT/repos, each with its own bare origin under
# ROOT/origins, in a fixed mix of states (see kinds below). The same N and seed give the same mix.
#
#   bench/make-fixture.sh [--seed S] [--fake] N ROOT
#
# --fake makes only directories holding an empty .git, for runs against a fake git on PATH.
# ROOT must be absent, empty, or a root this script made (marked by .sightcheck-bench-fixture);
# a complete root with the same parameters is reused as it is.
set -euo pipefail

marker=.sightcheck-bench-fixture
layout=4 # bump when the fixture's shape changes, so old roots are rebuilt

die() {
  printf 'make-fixture: %s\n' "$*" >&2
  exit 1
}

seed=1
fake=0
while [[ $# -gt 0 ]]; do
  case $1 in
  --seed) [[ $# -ge 2 ]] || die "--seed needs a value"; seed=$2; shift 2 ;;
  --seed=*) seed=${1#--seed=}; shift ;;
  --fake) fake=1; shift ;;
  -h | --help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  --) shift; break ;;
  -*) die "unknown option: $1" ;;
  *) break ;;
  esac
done
[[ $# -eq 2 ]] || die "usage: make-fixture.sh [--seed S] [--fake] N ROOT"
n=$1
root=$2
[[ $n =~ ^[1-9][0-9]{0,5}$ ]] || die "N must be a whole number from 1 to 999999, not '$n'"
[[ $seed =~ ^[0-9]{1,9}$ ]] || die "the seed must be a whole number, not '$seed'"
# Paths go unquoted into git config files and remote URLs; keep them plain.
[[ $root =~ ^[A-Za-z0-9._/+-]+$ ]] || die "refusing root '$root': use only letters, digits and . _ / + -"

want="layout=$layout n=$n seed=$seed fake=$fake"

if [[ -e $root || -L $root ]]; then
  [[ -d $root && ! -L $root ]] || die "refusing root '$root': it exists and is not a directory"
  [[ -w $root && -x $root ]] || die "refusing root '$root': the directory is not writable"
  if [[ -f $root/$marker ]]; then
    if [[ "$(cat "$root/$marker")" == "$want complete" ]]; then
      printf 'make-fixture: reusing %s (%s)\n' "$root" "$want" >&2
      exit 0
    fi
    # Ours but different or unfinished: remove only what this script makes.
    rm -rf "${root:?}/repos" "${root:?}/origins" "${root:?}/.templates" "${root:?}/kinds.txt"
  elif [[ -n "$(ls -A "$root")" ]]; then
    die "refusing root '$root': it is not empty and was not made by make-fixture.sh"
  fi
else
  mkdir -p "$root" 2>/dev/null || die "refusing root '$root': cannot create it"
fi
root=$(cd "$root" && pwd -P)
[[ $root =~ ^[A-Za-z0-9._/+-]+$ ]] || die "refusing root '$root': its real path has unusual characters"
# The organisation word must come from the fixture's own choice, not from where it lives.
[[ $root != *bramblecote* ]] || die "refusing root '$root': the word bramblecote must not be in it"
printf '%s building\n' "$want" >"$root/$marker" 2>/dev/null || die "refusing root '$root': cannot write to it"

jobs=$(nproc 2>/dev/null || echo 2)
name_of() { printf 'r%05d' "$1"; }

if [[ $fake == 1 ]]; then
  mkdir -p "$root/repos"
  for ((i = 1; i <= n; i++)); do printf '%s/repos/%s/.git\n' "$root" "$(name_of "$i")"; done |
    xargs -P "$jobs" -n 500 mkdir -p
  printf '%s complete\n' "$want" >"$root/$marker"
  printf 'make-fixture: %d fake repositories in %s\n' "$n" "$root" >&2
  exit 0
fi

# Hermetic git: no user or system configuration, fixed identities and dates.
tpl=$root/.templates
mkdir -p "$tpl/home"
export HOME=$tpl/home XDG_CONFIG_HOME=$tpl/home/.config GIT_CONFIG_NOSYSTEM=1
unset GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE GIT_OBJECT_DIRECTORY GIT_CONFIG GIT_CONFIG_PARAMETERS
export GIT_AUTHOR_NAME=Bench GIT_AUTHOR_EMAIL=bench@example.invalid
export GIT_COMMITTER_NAME=Bench GIT_COMMITTER_EMAIL=bench@example.invalid
commit_no=0
commit() { # dir message
  commit_no=$((commit_no + 1))
  local when="2020-01-01T10:$(printf %02d $((commit_no % 60))):00Z"
  GIT_AUTHOR_DATE=$when GIT_COMMITTER_DATE=$when git -C "$1" commit -q -m "$2"
}
edit() { # dir file line
  mkdir -p "$(dirname "$1/$2")"
  printf '%s\n' "$3" >>"$1/$2"
  git -C "$1" add "$2"
}
g() { git "$@" >/dev/null 2>&1 || die "git $* failed"; }

# Base origin: three commits on master.
g init -q --bare --template= -b master "$tpl/o-base.git"
g init -q --template= -b master "$tpl/work"
edit "$tpl/work" README.md "# Fixture project"
edit "$tpl/work" src/main.c "int main(void) { return 0; }"
commit "$tpl/work" "Start the project"
edit "$tpl/work" src/util.c "int util(void) { return 1; }"
edit "$tpl/work" docs/notes.txt "Notes"
commit "$tpl/work" "Add a helper and notes"
edit "$tpl/work" README.md "Build with make."
commit "$tpl/work" "Explain the build"
g -C "$tpl/work" push -q "$tpl/o-base.git" master
g -C "$tpl/o-base.git" repack -adq

# Origin with two commits more, pushed from another clone after the working copies were cloned.
cp -a "$tpl/o-base.git" "$tpl/o-new.git"
g clone -q --template= "$tpl/o-new.git" "$tpl/pusher"
edit "$tpl/pusher" src/util.c "int more(void) { return 2; }"
commit "$tpl/pusher" "Add another helper"
edit "$tpl/pusher" docs/notes.txt "More notes"
commit "$tpl/pusher" "Write more notes"
g -C "$tpl/pusher" push -q origin master

# Origin without a master branch.
cp -a "$tpl/o-base.git" "$tpl/o-trunk.git"
g -C "$tpl/o-trunk.git" branch -m master trunk

# Working copy templates, one per state.
g clone -q --template= "$tpl/o-base.git" "$tpl/c-clean"
g clone -q --template= "$tpl/o-new.git" "$tpl/c-behind" # already fetched, not merged
g -C "$tpl/c-behind" reset -q --hard HEAD~2
g clone -q --template= "$tpl/o-base.git" "$tpl/c-ahead"
edit "$tpl/c-ahead" src/main.c "/* local change */"
commit "$tpl/c-ahead" "Work not pushed yet"
g clone -q --template= "$tpl/o-base.git" "$tpl/c-messy"
printf 'changed\n' >>"$tpl/c-messy/README.md"
mkdir -p "$tpl/c-messy/scratch/deep"
printf 'draft\n' >"$tpl/c-messy/scratch/deep/draft.txt"
printf 'todo\n' >"$tpl/c-messy/TODO"
g clone -q --template= "$tpl/o-trunk.git" "$tpl/c-failing"
g -C "$tpl/c-failing" checkout -q -b master

# kind: clone template, origin template, share per mille (clean takes what is left).
kinds=(stale behind ahead messy skip failing)
declare -A clone_of=([clean]=clean [stale]=clean [behind]=behind [ahead]=ahead [messy]=messy [skip]=clean [failing]=failing)
declare -A origin_of=([clean]=base [stale]=new [behind]=new [ahead]=base [messy]=base [skip]=base [failing]=trunk)
declare -A share=([stale]=30 [behind]=15 [ahead]=15 [messy]=20 [skip]=10 [failing]=10)

# Exact counts per kind (each at least one once N allows it), placed by a seeded shuffle.
plan=()
for k in "${kinds[@]}"; do
  c=$(((n * share[$k] + 500) / 1000))
  ((c == 0 && n >= 2 * ${#kinds[@]})) && c=1
  for ((j = 0; j < c; j++)); do plan+=("$k"); done
done
while ((${#plan[@]} < n)); do plan+=(clean); done
plan=("${plan[@]:0:n}")
state=$((seed * 2654435761 % 4294967296 + 1))
rand() { # sets r to a number below $1 (xorshift32)
  state=$(((state ^ (state << 13)) & 0xffffffff))
  state=$((state ^ (state >> 17)))
  state=$(((state ^ (state << 5)) & 0xffffffff))
  r=$((state % $1))
}
for ((i = n - 1; i > 0; i--)); do
  rand $((i + 1))
  t=${plan[i]} plan[i]=${plan[r]} plan[r]=$t
done

# Every fifth repository of each kind, from the first, has its origin under the organisation's word.
mkdir -p "$root/repos" "$root/origins/bramblecote"
declare -A seen=()
items=()
: >"$root/kinds.txt"
for ((i = 0; i < n; i++)); do
  k=${plan[i]}
  name=$(name_of $((i + 1)))
  s=${seen[$k]:-0}
  seen[$k]=$((s + 1))
  if ((s % 5 == 0)); then odir=origins/bramblecote; org=bramblecote; else odir=origins; org=-; fi
  skip=0
  [[ $k == skip ]] && skip=1
  items+=("$name:${clone_of[$k]}:${origin_of[$k]}:$odir:$skip")
  printf '%s %s %s\n' "$name" "$k" "$org" >>"$root/kinds.txt"
done

copy_batch() {
  local item name ck ok odir skip cfg
  for item in "$@"; do
    IFS=: read -r name ck ok odir skip <<<"$item"
    cp -a "$tpl/c-$ck" "$root/repos/$name"
    cp -a "$tpl/o-$ok.git" "$root/$odir/$name.git"
    cfg="[core]
	repositoryformatversion = 0
	filemode = true
	bare = false
	logallrefupdates = true
[remote \"origin\"]
	url = $root/$odir/$name.git
	fetch = +refs/heads/*:refs/remotes/origin/*
[branch \"master\"]
	remote = origin
	merge = refs/heads/master
"
    [[ $skip == 1 ]] && cfg+="[review]
	skip = true
"
    printf '%s' "$cfg" >"$root/repos/$name/.git/config"
  done
}
export -f copy_batch
export root tpl
printf '%s\0' "${items[@]}" | xargs -0 -P "$jobs" -n 100 bash -c 'copy_batch "$@"' copy_batch

printf '%s complete\n' "$want" >"$root/$marker"
printf 'make-fixture: %d repositories in %s (' "$n" "$root" >&2
cut -d' ' -f2 "$root/kinds.txt" | sort | uniq -c | awk '{printf "%s%s %d", (NR > 1 ? ", " : ""), $2, $1}' >&2
printf ')\n' >&2
