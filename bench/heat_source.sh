#!/usr/bin/env bash
# Time of the heat-source fit of bench/README.md (100,493 unknowns) with this tree
# against a baseline revision, and the same fit with bounds:
#   bash bench/heat_source.sh [baseline-revision] [repetitions]
# builds the baseline (default main) and the working tree into private
# libraries, then runs bench/heat_source.R alternately, each case in a
# fresh process, and prints every run and the ratio of the medians.
set -euo pipefail
bench="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$bench")"
baseline="${1:-main}"
reps="${2:-3}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

build() {  # $1: source directory, $2: library
  mkdir -p "$2"
  R CMD INSTALL --no-multiarch -l "$2" "$1" >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
}
mkdir -p "$work/before-src" "$work/after-src"
git -C "$root" archive "$baseline" | tar -C "$work/before-src" -xf -
tar -C "$root" --exclude=.git --exclude=bench -cf - . | tar -C "$work/after-src" -xf -
echo "building $baseline and the working tree"
build "$work/before-src" "$work/before"
build "$work/after-src" "$work/after"

: >"$work/runs"
for rep in $(seq "$reps"); do
  for side in before after; do
    line="$(R_LIBS="$work/$side${R_LIBS:+:$R_LIBS}" Rscript "$bench/heat_source.R" free)"
    echo "$side $line" | tee -a "$work/runs"
  done
done
line="$(R_LIBS="$work/after${R_LIBS:+:$R_LIBS}" Rscript "$bench/heat_source.R" bounded)"
echo "after $line" | tee -a "$work/runs"

Rscript -e '
runs <- read.table(commandArgs(TRUE)[1], fill = TRUE, col.names = paste0("V", 1:14))
time <- function(side, case) median(runs$V3[runs$V1 == side & runs$V2 == case])
cat(sprintf("free fit, median seconds: baseline %.2f, this tree %.2f, ratio %.3f\n",
            time("before", "free"), time("after", "free"), time("after", "free") / time("before", "free")))
cat(sprintf("bounded fit: %.2f s, %.3f times the free fit of this tree\n",
            time("after", "bounded"), time("after", "bounded") / time("after", "free")))
' "$work/runs"
