#!/usr/bin/env bash
# The whole test suite on a fresh machine: installs what is missing, builds
# vorsel into private libraries and runs every test, against the machine's
# Matrix and again against Matrix 1.6-5 (the layout of Matrix's C API and
# of its factors changed in between; built once into a cache outside the
# checkout, see tools/matrix.sh). Then: loading a vorsel built against one
# Matrix binary interface under the other must stop with the reinstall
# message; every source file must compile against the headers of the
# newest Matrix on CRAN; R CMD check --as-cran of the built tarball must
# give no error or warning with either Matrix; and the test files that
# drive the compiled code run once more against an AddressSanitizer +
# UndefinedBehaviorSanitizer build (tools/sanitize.sh asan).
# VORSEL_SKIP_ASAN=1 leaves the ASan pass out and VORSEL_QUICK=1 leaves out
# everything after the machine's-Matrix pass, for quick local runs. The
# last line counts the expectations of all passes: "N passed, N failed, N skipped".
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
source "$root/tools/matrix.sh"
other_matrix="${VORSEL_OTHER_MATRIX:-1.6-5}"

missing_debs=()
command -v gs >/dev/null 2>&1 || missing_debs+=(ghostscript)
command -v checkbashisms >/dev/null 2>&1 || missing_debs+=(devscripts)
command -v qpdf >/dev/null 2>&1 || missing_debs+=(qpdf)
command -v pandoc >/dev/null 2>&1 || missing_debs+=(pandoc)  # the vignettes of R CMD build
if ((${#missing_debs[@]})); then
  (apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing_debs[@]}") >/dev/null 2>&1 ||
    echo "could not install ${missing_debs[*]}; the tests or checks that need them may be skipped or warn"
fi
Rscript -e "need <- c('Matrix', 'testthat', 'withr', 'minpack.lm', 'NISTnls', 'generics', 'knitr', 'rmarkdown');
  miss <- need[!vapply(need, requireNamespace, logical(1), quietly = TRUE)];
  if (length(miss)) install.packages(miss, repos = '$cran')"

# Build from a copy without object files, so that nothing compiled against
# another Matrix is linked in, and the working tree keeps none either.
mkdir -p "$work/src" "$work/lib" "$work/lib-other"
tar -C "$root" --exclude=.git --exclude='*.o' --exclude='*.so' --exclude='*.Rcheck' -cf - . |
  tar -C "$work/src" -xf -
install_vorsel() {  # $1: library, $2: R_LIBS for the Matrix to build against
  R_LIBS="$2" R CMD INSTALL --preclean --no-multiarch -l "$1" "$work/src" >"$1.log" 2>&1 ||
    { cat "$1.log"; return 1; }
}
install_vorsel "$work/lib" "${R_LIBS:-}"
matrix_version() { R_LIBS="$1" Rscript -e 'cat(utils::packageDescription("Matrix")$Version)'; }
machine_matrix="$(matrix_version "${R_LIBS:-}")"

# Runs a pass, showing its output; its closing count line is relabelled so
# that only the total below reads as the run's result.
# $1: label, the rest: the command.
logs=()
run_pass() {
  local label="$1" log="$work/pass-${#logs[@]}.log"
  shift
  logs+=("$log")
  local status=0
  "$@" 2>&1 | sed -u -E "s/^([0-9]+ passed, [0-9]+ failed.*)$/($label) \1/" | tee "$log" ||
    status=1
  return "$status"
}

# A check of n cases whose outcomes are in the array results (0 pass).
report_cases() {
  local passed=0 nfailed=0 r
  for r in "$@"; do if [[ "$r" -eq 0 ]]; then passed=$((passed + 1)); else nfailed=$((nfailed + 1)); fi; done
  echo "$passed passed, $nfailed failed, 0 skipped"
  [[ "$nfailed" -eq 0 ]]
}

# Loading a build under a Matrix of another binary interface must stop
# with the reinstall message; under the same interface it must load.
# $1: vorsel's library, $2: R_LIBS of the Matrix to load it with.
abi_of() { R_LIBS="$1" Rscript -e 'v <- tryCatch(Matrix::Matrix.Version()[["abi"]], error = function(e) 0); cat(as.character(v))'; }
load_case() {
  local built_abi="$3" running_abi out status=0
  running_abi="$(abi_of "$2")"
  out="$(R_LIBS="$2:$1" Rscript -e 'library(vorsel)' 2>&1)" || status=$?
  if [[ "$built_abi" == "$running_abi" ]]; then
    [[ "$status" -eq 0 ]] && return 0
  elif [[ "$status" -ne 0 && "$out" == *"Reinstall vorsel from source"* ]]; then
    echo "   built for interface $built_abi, loaded with $running_abi: refused as it should be"
    return 0
  fi
  echo "   built for interface $built_abi, loaded with $running_abi: unexpected outcome (status $status)"
  echo "$out"
  return 1
}
abi_guard() {
  local machine_abi other_abi results=()
  machine_abi="$(abi_of "")"
  other_abi="$(abi_of "$other_lib")"
  load_case "$work/lib" "$other_lib" "$machine_abi" && results+=(0) || results+=(1)
  load_case "$work/lib-other" "" "$other_abi" && results+=(0) || results+=(1)
  report_cases "${results[@]}"
}

# Every source file, compiled (syntax and types only) against the headers
# of the newest Matrix, as a user with that Matrix would build it.
newest_headers() {
  local include results=() file cxx
  include="$(newest_matrix_headers)" || { echo "could not fetch the newest Matrix's headers"; echo "0 passed, 1 failed, 0 skipped"; return 1; }
  echo "   headers: $include"
  cxx="$(R CMD config CXX17)"
  while IFS= read -r file; do
    if (cd "$work/src/src" && $cxx $(R CMD config --cppflags) -I../inst/include -I. -DVORSEL_INTERNAL \
        -DR_NO_REMAP -I"$include" -Wall -pedantic -Werror -fsyntax-only "$file"); then
      results+=(0)
    else
      echo "   $file does not compile against $include"
      results+=(1)
    fi
  done < <(cd "$work/src/src" && find . -name '*.cpp' | sort)
  report_cases "${results[@]}"
}

# R CMD check --as-cran of the built tarball with each Matrix: a pass has
# no ERROR and no WARNING (NOTEs are shown).
cran_checks() {
  local results=() lib status
  (cd "$work" && R CMD build --no-manual src >build.log 2>&1) || { cat "$work/build.log"; echo "0 passed, 1 failed, 0 skipped"; return 1; }
  for lib in "" "$other_lib"; do
    local dir="$work/check-${#results[@]}"
    mkdir -p "$dir"
    (cd "$dir" && R_LIBS="$lib" _R_CHECK_CRAN_INCOMING_REMOTE_=false \
      R CMD check --as-cran --no-manual "$work"/vorsel_*.tar.gz >check.log 2>&1) || true
    status="$(grep -E '^Status:' "$dir/check.log" || echo 'Status: did not finish')"
    echo "   Matrix $(matrix_version "$lib"): $status"
    if [[ "$status" == *ERROR* || "$status" == *WARNING* || "$status" == *"did not finish"* ]]; then
      grep -E -B2 -A12 '\.\.\. (ERROR|WARNING)' "$dir/check.log" || tail -40 "$dir/check.log"
      results+=(1)
    else
      grep -E -A6 '\.\.\. NOTE' "$dir/check.log" || true
      results+=(0)
    fi
  done
  report_cases "${results[@]}"
}

cd "$root"
failed=0
run_pass "Matrix $machine_matrix" env R_LIBS="$work/lib${R_LIBS:+:$R_LIBS}" Rscript tools/run-tests.R ||
  failed=1
if [[ -z "${VORSEL_QUICK:-}" ]]; then
  other_lib="$(matrix_library "$other_matrix")"
  install_vorsel "$work/lib-other" "$other_lib"
  # Matrix's deprecated coercions become errors, so none can hide in
  # vorsel's code paths.
  run_pass "Matrix $other_matrix" env R_LIBS="$other_lib:$work/lib-other" R_MATRIX_WARN_DEPRECATED_COERCE=2 \
    Rscript tools/run-tests.R || failed=1
  echo "== Matrix binary interface guard"
  run_pass "Matrix interface guard" abi_guard || failed=1
  echo "== compile against the newest Matrix's headers"
  run_pass "newest Matrix headers" newest_headers || failed=1
  echo "== R CMD check --as-cran"
  run_pass "R CMD check" cran_checks || failed=1
fi
if [[ -n "${VORSEL_SKIP_ASAN:-}${VORSEL_QUICK:-}" ]]; then
  echo "== AddressSanitizer pass skipped"
else
  run_pass "ASan build" bash tools/sanitize.sh asan || failed=1
fi

# The total of the passes' counts (a pass that stopped early counts as
# one failure, so the total cannot read as a success).
count() {  # $1: log, $2: field (1 passed, 2 failed, 3 skipped); 0 without a count line
  awk -v k="$2" 'match($0, /^\(.*\) [0-9]+ passed, [0-9]+ failed, [0-9]+ skipped/) {
      split(substr($0, index($0, ") ") + 2), w, /[ ,]+/); n[1] = w[1]; n[2] = w[3]; n[3] = w[5] }
    END { print (3 in n) ? n[k] : 0 }' "$1"
}
passed=0 nfailed=0 skipped=0
for log in "${logs[@]}"; do
  passed=$((passed + $(count "$log" 1)))
  nfailed=$((nfailed + $(count "$log" 2)))
  skipped=$((skipped + $(count "$log" 3)))
done
if [[ "$failed" -ne 0 && "$nfailed" -eq 0 ]]; then nfailed=1; fi
echo
echo "$passed passed, $nfailed failed, $skipped skipped"
exit "$failed"
