#!/usr/bin/env bash
# Memory-error checks of the compiled code: the test files that drive it,
#   bash tools/sanitize.sh asan      against an AddressSanitizer +
#                                    UndefinedBehaviorSanitizer build of vorsel
#                                    (and of the test shims)
#   bash tools/sanitize.sh valgrind  under valgrind memcheck (invalid reads and
#                                    writes, definitely lost blocks), with the
#                                    suppressions of tools/valgrind.supp
#   bash tools/sanitize.sh all       both (the default)
# Any finding fails the run. VORSEL_TEST_FILTER (a regular expression on
# test file names) replaces the default choice of test files, e.g.
# VORSEL_TEST_FILTER='sparse|cholmod'. Where libasan is missing the asan
# check is skipped with a message.
set -euo pipefail
mode="${1:-all}"
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The test files that reach the compiled code (vorsel-bounds: the box in
# the core and its finite differences; vorsel-methods: the inverse
# behind the standard errors, and CHOLMOD's failures through Matrix); those
# of the R layer alone and the gctorture and heap-growth tests (which need
# R's own allocator and collector at full speed) are left to the plain run.
compiled_tests='call-|cholmod|fuzz|jacobian-check|normal-equations|pattern-eps|registration|simple9|solver-|sparse|vorsel-bounds|vorsel-methods'
export VORSEL_TEST_FILTER="${VORSEL_TEST_FILTER:-$compiled_tests}"

case "$mode" in
  asan | valgrind | all) ;;
  *) echo "usage: $0 [asan|valgrind|all]" >&2; exit 2 ;;
esac

mkdir -p "$work/src"
tar -C "$root" --exclude=.git -cf - . | tar -C "$work/src" -xf -

install_with() {  # $1: library folder, $2: user Makevars file (may be empty)
  mkdir -p "$1"
  R_MAKEVARS_USER="$2" R CMD INSTALL --preclean --no-multiarch --no-test-load -l "$1" "$work/src" \
    >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
}

# The runtime of the compiler that R builds packages with; gcc prints the
# bare name back when it has no such library.
runtime_library() {
  local cc
  cc="$(R CMD config CC | cut -d' ' -f1)"
  local lib
  lib="$("$cc" -print-file-name="$1")"
  [[ "$lib" == /* && -e "$lib" ]] && echo "$lib"
}

run_asan() {
  local asan ubsan
  if ! asan="$(runtime_library libasan.so)" || ! ubsan="$(runtime_library libubsan.so)"; then
    echo "== AddressSanitizer: skipped, the compiler has no libasan/libubsan (install libasan8 and libubsan1)"
    return 0
  fi
  local flags="-g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined"
  printf 'CFLAGS = %s\nCXXFLAGS = %s\nCXX17FLAGS = %s\nLDFLAGS = -fsanitize=address,undefined\n' \
    "$flags" "$flags" "$flags" >"$work/Makevars.asan"
  install_with "$work/lib-asan" "$work/Makevars.asan"
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer: $VORSEL_TEST_FILTER"
  # R itself is not instrumented, hence the preload; it frees some memory
  # only at exit, hence no leak report. The tests ask for huge sizes: a
  # request the machine cannot meet must fail like exhaustion, not abort,
  # and above 4 GB it fails at once (ASan would map and poison the shadow of
  # all of it, for seconds and gigabytes).
  (cd "$root" &&
    R_MAKEVARS_USER="$work/Makevars.asan" R_LIBS="$work/lib-asan" \
    LD_PRELOAD="$asan $ubsan" \
    ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:detect_odr_violation=0:allocator_may_return_null=1:max_allocation_size_mb=4096" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    Rscript tools/run-tests.R)
}

run_valgrind() {
  command -v valgrind >/dev/null 2>&1 || { echo "valgrind is not installed" >&2; exit 1; }
  install_with "$work/lib-plain" ""
  echo "== valgrind memcheck: $VORSEL_TEST_FILTER"
  # Each fuzz case runs some 70 times slower: a longer budget keeps the
  # number of cases up. The tests ask for huge sizes, and valgrind's calloc
  # writes every byte it hands out (the C library's leaves fresh pages
  # untouched): a 24 GB request filled the machine. An 8 GB address space
  # makes such requests fail at once, like exhaustion, as under ASan.
  (cd "$root" && ulimit -v 8388608 &&
    VORSEL_FUZZ_SECONDS="${VORSEL_FUZZ_SECONDS:-60}" R_LIBS="$work/lib-plain" R --vanilla --quiet --no-echo \
      -d "valgrind --error-exitcode=3 --leak-check=full --errors-for-leak-kinds=definite \
          --show-leak-kinds=definite --track-origins=yes --suppressions=$root/tools/valgrind.supp --quiet" \
      -f tools/run-tests.R)
}

case "$mode" in
  asan) run_asan ;;
  valgrind) run_valgrind ;;
  all) run_asan; run_valgrind ;;
esac
