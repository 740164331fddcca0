#!/usr/bin/env bash
# Builds the libFuzzer targets (preset fuzz: clang, ASan and UBSan) and runs
# each, first over the inputs that once found defects (fuzz/regressions/,
# 500 runs each), then for FUZZ_SECONDS (default 60) on a copy of its seed
# corpus in the build tree, so that the checked-in corpus does not change.
# Any crash, leak, hang, failed check or sanitizer report fails the run; the
# input behind it is left in build/fuzz/fuzz-runs/<target>/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
regression_runs=500

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
for target in fuzz_client fuzz_server; do
    binary=build/fuzz/fuzz/$target
    work=build/fuzz/fuzz-runs/$target
    rm -rf "$work"
    mkdir -p "$work/corpus" "$work/artifacts"
    cp fuzz/corpus/"$target"/* "$work/corpus/"
    regressions=(fuzz/regressions/"$target"/*)
    if [[ -e ${regressions[0]} ]]; then
        # Many times each: the defects they found were races that one run
        # in a hundred shows.
        echo "== $target: the inputs of defects found before"
        "$binary" -runs="$regression_runs" -artifact_prefix="$work/artifacts/" "${regressions[@]}"
    fi
    echo "== $target: $seconds s"
    # -timeout is a last resort: the targets abort with their own message
    # well before it when a call or a run does not end.
    "$binary" -max_total_time="$seconds" -timeout=60 -print_final_stats=1 \
        -artifact_prefix="$work/artifacts/" "$work/corpus"
done
echo "fuzzers: no crash, leak or report"
