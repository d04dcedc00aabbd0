#!/bin/bash
# Builds the libFuzzer targets and runs each one for a bounded time from its seed corpus, as many
# at once as there are cores. Exits non-zero when a target fails to build or finds a crash.
#
#   fuzz/smoke.sh [TARGET...]    the named targets (fuzz/corpus/TARGET), or all of them
#
# FUZZ_SECONDS sets the time per target (default 15), FUZZ_PARALLEL how many run at once.
set -euo pipefail

cd "$(dirname "$0")/.."
seconds="${FUZZ_SECONDS:-15}"
parallel="${FUZZ_PARALLEL:-$(nproc)}"

targets=("$@")
if ((${#targets[@]} == 0)); then
  for seeds in fuzz/corpus/*/; do
    targets+=("$(basename "$seeds")")
  done
fi
for target in "${targets[@]}"; do
  if [[ ! -d "fuzz/corpus/$target" || ! -f "fuzz/${target}_fuzzer.cc" ]]; then
    echo "fuzz: no target $target (have: $(cd fuzz/corpus && echo *))" >&2
    exit 2
  fi
done

# clang++ and its libFuzzer runtime (Debian's libclang-rt-14-dev), installed only when missing.
missing=()
command -v clang++ >/dev/null 2>&1 || missing+=(clang)
compgen -G "/usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-$(uname -m).a" >/dev/null ||
  missing+=(libclang-rt-14-dev)
if ((${#missing[@]} > 0)); then
  sudo=()
  ((EUID == 0)) || sudo=(sudo -n)
  "${sudo[@]}" apt-get update -q
  "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$(nproc)"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# The targets' own scratch directories go in here too, so a crashed one leaves nothing behind.
export TMPDIR="$work"

# Runs one target; its log and exit code go to files in the scratch directory.
run() {
  local target="$1" status=0
  mkdir -p "$work/$target"
  # New inputs go to the scratch directory, so the checked-in seeds stay as they are.
  "build/fuzz/${target}_fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/$target/" "$work/$target" \
    "fuzz/corpus/$target" >"$work/$target.log" 2>&1 || status=$?
  echo "$status" >"$work/$target.status"
}

echo "fuzz: ${#targets[@]} targets, ${seconds}s each, $parallel at a time"
running=0
for target in "${targets[@]}"; do
  if ((running >= parallel)); then
    wait -n
    running=$((running - 1))
  fi
  run "$target" &
  running=$((running + 1))
done
wait

status=0
for target in "${targets[@]}"; do
  if [[ "$(cat "$work/$target.status")" != 0 ]]; then
    echo "fuzz: $target FAILED"
    tail -n 40 "$work/$target.log"
    for artifact in "$work/$target"/crash-* "$work/$target"/leak-* "$work/$target"/timeout-* \
        "$work/$target"/oom-*; do
      [ -e "$artifact" ] || continue
      echo "fuzz: $target failing input ($artifact):"
      base64 -w0 "$artifact"
      echo
    done
    status=1
  else
    # The last status line holds the coverage (cov, ft) and the corpus the run ended with.
    echo "fuzz: $target passed: $(grep -E '^#[0-9]+' "$work/$target.log" | tail -n 1)"
    grep -E '^stat::number_of_executed_units' "$work/$target.log" || true
  fi
done
exit "$status"
