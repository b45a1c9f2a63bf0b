#!/usr/bin/env bash
# The whole test suite on a fresh machine: installs what is missing, builds
# and installs vorsel into a private library and runs every test; then runs
# the test files that drive the compiled code once more against an
# AddressSanitizer + UndefinedBehaviorSanitizer build (tools/sanitize.sh
# asan), which fails on any invalid memory access or undefined behaviour.
# VORSEL_SKIP_ASAN=1 leaves that pass out, for quick local runs. The last
# line counts the expectations of both passes: "N passed, N failed, N skipped".
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

if ! command -v gs >/dev/null 2>&1; then
  (apt-get update -qq && apt-get install -y -qq ghostscript) >/dev/null 2>&1 ||
    echo "ghostscript could not be installed; the EPS rendering test will be skipped"
fi
Rscript -e 'need <- c("Matrix", "testthat", "withr", "minpack.lm", "generics");
  miss <- need[!vapply(need, requireNamespace, logical(1), quietly = TRUE)];
  if (length(miss)) install.packages(miss, repos = "https://cloud.r-project.org")'

# Build from a copy, so the working tree keeps no object files.
mkdir -p "$work/src" "$work/lib"
tar -C "$root" --exclude=.git -cf - . | tar -C "$work/src" -xf -
R CMD INSTALL --no-multiarch -l "$work/lib" "$work/src" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; exit 1; }

# Runs a pass, showing its output; its closing count line is relabelled so
# that only the total below reads as the run's result.
# $1: label, $2: file for the output, the rest: the command.
run_pass() {
  local label="$1" log="$2"
  shift 2
  local status=0
  "$@" 2>&1 | sed -u -E "s/^([0-9]+ passed, [0-9]+ failed.*)$/($label) \1/" | tee "$log" ||
    status=1
  return "$status"
}

cd "$root"
failed=0
run_pass "plain build" "$work/plain.log" env R_LIBS="$work/lib${R_LIBS:+:$R_LIBS}" Rscript tools/run-tests.R ||
  failed=1
if [[ -n "${VORSEL_SKIP_ASAN:-}" ]]; then
  echo "== AddressSanitizer pass skipped (VORSEL_SKIP_ASAN is set)"
  : >"$work/asan.log"
else
  run_pass "ASan build" "$work/asan.log" bash tools/sanitize.sh asan || failed=1
fi

# The total of the passes' counts (a pass that stopped early counts as
# one failure, so the total cannot read as a success).
count() {  # $1: log, $2: field (1 passed, 2 failed, 3 skipped); 0 without a count line
  awk -v k="$2" 'match($0, /^\(.*\) [0-9]+ passed, [0-9]+ failed, [0-9]+ skipped/) {
      split(substr($0, index($0, ") ") + 2), w, /[ ,]+/); n[1] = w[1]; n[2] = w[3]; n[3] = w[5] }
    END { print (3 in n) ? n[k] : 0 }' "$1"
}
passed=0 nfailed=0 skipped=0
for log in "$work/plain.log" "$work/asan.log"; do
  passed=$((passed + $(count "$log" 1)))
  nfailed=$((nfailed + $(count "$log" 2)))
  skipped=$((skipped + $(count "$log" 3)))
done
if [[ "$failed" -ne 0 && "$nfailed" -eq 0 ]]; then nfailed=1; fi
echo
echo "$passed passed, $nfailed failed, $skipped skipped"
exit "$failed"
