#!/bin/sh
# Runs every fuzz target of a clang sanitizer build for a bounded time each:
#   scripts/fuzz.sh BUILD_DIR SECONDS [TARGET...]
# Each target starts from a copy of its checked-in corpus (fuzz/corpus/<t>)
# plus whatever earlier runs kept in BUILD_DIR/fuzz-corpus/<t>; new inputs go
# there, crashes to BUILD_DIR/fuzz-crashes/<t>/. The repository is never
# written. The first target that crashes, leaks or hangs fails the run.
set -eu

build=${1:?usage: scripts/fuzz.sh BUILD_DIR SECONDS [TARGET...]}
seconds=${2:?usage: scripts/fuzz.sh BUILD_DIR SECONDS [TARGET...]}
shift 2
root=$(cd "$(dirname "$0")/.." && pwd)

if [ $# -eq 0 ]; then
  set --
  for dir in "$root"/fuzz/corpus/*/; do
    set -- "$@" "$(basename "$dir")"
  done
fi

for target in "$@"; do
  bin="$build/fuzz/fuzz_$target"
  if [ ! -x "$bin" ]; then
    echo "fuzz: $bin missing (the fuzz build is the clang sanitizer build)" >&2
    exit 1
  fi
  work="$build/fuzz-corpus/$target"
  crashes="$build/fuzz-crashes/$target"
  mkdir -p "$work" "$crashes"
  cp -p "$root/fuzz/corpus/$target"/* "$work"/
  echo "fuzz: $target for ${seconds}s"
  # One process, one job: the machine is shared. A hang of 30 s is a fault.
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    "$bin" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$crashes/" "$work" 2>"$build/fuzz-$target.log" || {
    tail -n 60 "$build/fuzz-$target.log" >&2
    echo "fuzz: $target failed; the input is in $crashes/ and the log in $build/fuzz-$target.log" >&2
    exit 1
  }
  grep -E '^stat::number_of_executed_units|^Done ' "$build/fuzz-$target.log" | tr '\n' ' '
  echo
done
