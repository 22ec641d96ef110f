#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang (AddressSanitizer and UBSan on, in
# build-fuzz/) and runs each for SECONDS (default 60) from its seed folder tests/fuzz/<target>/.
# Fails on the first finding: the sanitizer's report and the input (build-fuzz/findings/) say
# what and where. New inputs the fuzzer finds interesting stay in build-fuzz/corpus/, never in
# the seed folders.
#   scripts/fuzz.sh [SECONDS] [TARGET...]     e.g. scripts/fuzz.sh 300 fuzz_request_head
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
if ! [[ "$seconds" =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/fuzz.sh [SECONDS] [TARGET...]" >&2
  exit 2
fi
command -v clang++ >/dev/null && dpkg -s libclang-rt-14-dev >/dev/null 2>&1 || scripts/setup.sh

build=build-fuzz
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE= -DKORVEL_SANITIZE=fuzzer \
  -DKORVEL_WERROR=OFF >/dev/null
cmake --build "$build" --target fuzz_targets -j"$(nproc)"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in tests/fuzz/fuzz_*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
# Reports stop at the first error, with file:line; leaks count as findings, except OpenSSL's
# one-time initialisation (tests/sanitizers/lsan.supp).
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:symbolize=1
[ -x /usr/lib/llvm-14/bin/llvm-symbolizer ] && export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-14/bin/llvm-symbolizer
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export LSAN_OPTIONS=suppressions=$PWD/tests/sanitizers/lsan.supp:print_suppressions=0
mkdir -p "$build/findings"
failed=()
for t in "${targets[@]}"; do
  corpus=$build/corpus/$t
  mkdir -p "$corpus"
  echo "fuzz: $t for ${seconds}s"
  # -rss_limit_mb: the sanitizers' own memory counts too; -max_len covers the seeds' sizes.
  if ! "$build/fuzz/$t" "$corpus" "tests/fuzz/$t" -max_total_time="$seconds" -timeout=25 \
    -rss_limit_mb=2048 -max_len=65536 -artifact_prefix="$build/findings/$t-" -print_final_stats=1 \
    >"$build/$t.log" 2>&1; then
    tail -n 80 "$build/$t.log"
    echo "fuzz: $t FOUND A FAULT; input in $build/findings/ (full log: $build/$t.log)" >&2
    failed+=("$t")
  else
    grep -E '^(stat::number_of_executed_units|stat::new_units_added)' "$build/$t.log" | tr '\n' ' '
    echo
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: no findings in ${#targets[@]} targets"
