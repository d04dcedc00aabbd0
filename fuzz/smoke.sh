#!/bin/bash
# Builds the libFuzzer targets and runs each one for a bounded time from its seed corpus.
# Exits non-zero when a target fails to build or finds a crash. FUZZ_SECONDS overrides the time
# per target.
set -euo pipefail

cd "$(dirname "$0")/.."
seconds="${FUZZ_SECONDS:-20}"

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

status=0
for seeds in fuzz/corpus/*/; do
  target="$(basename "$seeds")"
  fuzzer="build/fuzz/${target}_fuzzer"
  mkdir -p "$work/$target"
  echo "fuzz: $target for ${seeds%/} (${seconds}s)"
  # New inputs go to the scratch directory, so the checked-in seeds stay as they are.
  if ! "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$work/$target/" "$work/$target" "$seeds" >"$work/$target.log" 2>&1; then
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
    grep -E '^stat::number_of_executed_units' "$work/$target.log" || true
  fi
done
exit "$status"
