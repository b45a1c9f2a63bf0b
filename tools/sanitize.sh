#!/usr/bin/env bash
# Memory-error checks of the compiled code.
#   bash tools/sanitize.sh asan      the test suite against an AddressSanitizer +
#                                    UndefinedBehaviorSanitizer build of vorsel
#   bash tools/sanitize.sh valgrind  the test suite under valgrind memcheck
#   bash tools/sanitize.sh all       both (the default)
# VORSEL_TEST_FILTER (a regular expression on test file names) limits the
# tests that run, e.g. VORSEL_TEST_FILTER='sparse|hessian'.
set -euo pipefail
mode="${1:-all}"
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src"
tar -C "$root" --exclude=.git -cf - . | tar -C "$work/src" -xf -

install_with() {  # $1: library folder, $2: user Makevars file (may be empty)
  mkdir -p "$1"
  R_MAKEVARS_USER="$2" R CMD INSTALL --preclean --no-multiarch --no-test-load -l "$1" "$work/src" \
    >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
}

run_asan() {
  local flags="-g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined"
  printf 'CFLAGS = %s\nCXXFLAGS = %s\nCXX17FLAGS = %s\nLDFLAGS = -fsanitize=address,undefined\n' \
    "$flags" "$flags" "$flags" >"$work/Makevars.asan"
  install_with "$work/lib-asan" "$work/Makevars.asan"
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
  (cd "$root" &&
    R_MAKEVARS_USER="$work/Makevars.asan" R_LIBS="$work/lib-asan" \
    LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)" \
    ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:detect_odr_violation=0" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    Rscript tools/run-tests.R)
}

run_valgrind() {
  install_with "$work/lib-plain" ""
  echo "== valgrind memcheck"
  (cd "$root" &&
    R_LIBS="$work/lib-plain" R --vanilla --quiet --no-echo \
      -d "valgrind --error-exitcode=3 --leak-check=full --errors-for-leak-kinds=definite --show-leak-kinds=definite --track-origins=yes --quiet" \
      -f tools/run-tests.R)
}

case "$mode" in
  asan) run_asan ;;
  valgrind) run_valgrind ;;
  all) run_asan; run_valgrind ;;
  *) echo "usage: $0 [asan|valgrind|all]" >&2; exit 2 ;;
esac
