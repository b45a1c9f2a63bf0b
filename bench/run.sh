#!/usr/bin/env bash
# The comparison benchmarks in one command:
#   bash bench/run.sh
# installs the peers that are missing (Debian: Ceres, GSL, time; CRAN:
# minpack.lm, gslnls, nlsr, NISTnls), builds vorsel into a private library,
# compiles the Ceres programs and the vorsel shim, checks that the R and C
# statements of the problems agree, runs every case in its own process and
# writes bench/results/ (results.csv, table.md, time.png, memory.png) and the
# table in bench/README.md; then prints the bundle-adjustment comparison and the
# NIST StRD accuracy table (bench/bundle_adjustment.R, bench/nist.R). BENCH_PROBLEMS, BENCH_SIZES and BENCH_SOLVERS
# (comma-separated) narrow the run, BENCH_TIME_LIMIT (seconds, default 60)
# changes the limit and BENCH_RESULTS the output directory; see
# bench/harness.R.
set -euo pipefail
bench="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$bench")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

missing_debs=()
for pkg in libceres-dev libgsl-dev time g++; do
  dpkg -s "$pkg" >/dev/null 2>&1 || missing_debs+=("$pkg")
done
if [ "${#missing_debs[@]}" -gt 0 ]; then
  echo "installing ${missing_debs[*]}"
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing_debs[@]}" >/dev/null
fi
Rscript -e 'need <- c("Matrix", "minpack.lm", "gslnls", "nlsr", "NISTnls", "withr");
  miss <- need[!vapply(need, requireNamespace, logical(1), quietly = TRUE)];
  if (length(miss)) install.packages(miss, repos = "https://cloud.r-project.org")'

echo "building vorsel into $work/lib"
mkdir -p "$work/src" "$work/lib" "$work/shim"
tar -C "$root" --exclude=.git --exclude=bench -cf - . | tar -C "$work/src" -xf -
R CMD INSTALL --no-multiarch -l "$work/lib" "$work/src" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; exit 1; }
export R_LIBS="$work/lib${R_LIBS:+:$R_LIBS}"

# Same optimisation level as R builds packages with.
g++ -std=gnu++17 -O2 -I/usr/include/eigen3 -I"$bench" "$bench/ceres_bench.cpp" \
  -o "$work/ceres_bench" -lceres -lglog
g++ -std=gnu++17 -O2 -I/usr/include/eigen3 -I"$bench" "$bench/bundle_adjustment.cpp" \
  -o "$work/bundle_adjustment" -lceres -lglog
cp "$bench/vorsel_shim.c" "$work/shim/"
printf 'PKG_CPPFLAGS = -I"%s" -I"%s"\n' "$work/lib/vorsel/include" "$bench" >"$work/shim/Makevars"
(cd "$work/shim" && R CMD SHLIB -o vorsel_shim.so vorsel_shim.c >"$work/shim.log" 2>&1) ||
  { cat "$work/shim.log"; exit 1; }

# A run into another directory (BENCH_RESULTS) leaves bench/README.md alone.
results="${BENCH_RESULTS:-$bench/results}"
readme="$bench/README.md"
[ "$results" = "$bench/results" ] || readme=/dev/null
export BENCH_DIR="$bench" BENCH_RESULTS="$results" BENCH_CERES="$work/ceres_bench"
export BENCH_SHIM="$work/shim/vorsel_shim.so"
Rscript "$bench/check.R"
Rscript "$bench/harness.R"
Rscript "$bench/report.R" "$results" "$readme"
cat "$results/table.md"
# The badly scaled problems: printed, not written into bench/README.md.
BENCH_CERES_BA="$work/bundle_adjustment" Rscript "$bench/bundle_adjustment.R"
Rscript "$bench/nist.R"
Rscript "$bench/damping.R"
