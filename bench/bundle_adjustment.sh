#!/usr/bin/env bash
# Bundle adjustment against Ceres Solver, in one run:
#   bash bench/bundle_adjustment.sh
# builds vorsel into a private library, the problem generator
# (ba_generate.c), the Ceres program (ba_ceres.cpp) and vorsel's C driver
# (ba_vorsel.c), which share the residuals and derivatives of ba_model.h;
# generates the synthetic problems; fits each with every Ceres linear solver
# at 1, 2 and 4 threads and with vorsel's solvers at 1 and 4 threads (the
# driver's model and Jacobian callbacks, with OpenMP over the observations,
# and vorsel's linear solver), one process per fit under /usr/bin/time -v;
# and writes bench/results/bundle_adjustment_schur.md, .csv and .png
# (bench/ba_report.R) with the traces of every fit in
# bench/results/bundle_adjustment/.
#
# BA_SIZES: points:cameras:views,... (default 20000:50:5,100000:150:6,300000:300:7)
# BA_THREADS: Ceres thread counts (default 1,2,4)
# BA_VORSEL_THREADS: vorsel thread counts (default 1,4); each fit's driver
#   callbacks and linear solver use its count
# BA_CERES: Ceres linear solvers (default all four)
# BA_VORSEL: vorsel solvers as name=code of vorsel.h (default cholesky=1, and
#   schur=3 and auto=4 where the build has them)
# BA_RESULTS: output directory (default bench/results)
# BA_LIB: a library with vorsel installed, instead of building it here
# BA_PROFILE: 1 (default) also profiles vorsel's fits (each solver at each
#   vorsel thread count) after the timed runs of each size
#   (bench/ba_profile.R and ba_vorsel.R's profile), into
#   bundle_adjustment_profile.txt; 0 does not
set -euo pipefail
bench="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$bench")"
results="${BA_RESULTS:-$bench/results}"
sizes="${BA_SIZES:-20000:50:5,100000:150:6,300000:300:7}"
threads="${BA_THREADS:-1,2,4}"
vorsel_threads="${BA_VORSEL_THREADS:-1,4}"
ceres_solvers="${BA_CERES:-SPARSE_SCHUR,DENSE_SCHUR,ITERATIVE_SCHUR,SPARSE_NORMAL_CHOLESKY}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
command_line="${BA_COMMAND:-bash bench/bundle_adjustment.sh}"
# the build the fits run, named before the sources can change under a long run
build="$(cd "$root" && git rev-parse --short HEAD)$(cd "$root" && git diff --quiet HEAD -- src R inst || echo ' with uncommitted changes')"

for pkg in libceres-dev time; do
  dpkg -s "$pkg" >/dev/null 2>&1 || { echo "install $pkg first (apt-get install $pkg)"; exit 1; }
done

if [ -n "${BA_LIB:-}" ]; then
  lib="$BA_LIB"
else
  echo "building vorsel into $work/lib"
  mkdir -p "$work/src" "$work/lib"
  tar -C "$root" --exclude=.git --exclude=bench -cf - . | tar -C "$work/src" -xf -
  R CMD INSTALL --no-multiarch -l "$work/lib" "$work/src" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; exit 1; }
  lib="$work/lib"
fi
export R_LIBS="$lib${R_LIBS:+:$R_LIBS}"

gcc -std=gnu11 -O2 -Wall -I"$bench" "$bench/ba_generate.c" -o "$work/ba_generate" -lm
"$work/ba_generate" --check
# the optimisation level R builds packages with
g++ -std=gnu++17 -O2 -I/usr/include/eigen3 -I"$bench" "$bench/ba_ceres.cpp" -o "$work/ba_ceres" -lceres -lglog
mkdir -p "$work/shim"
cp "$bench/ba_vorsel.c" "$work/shim/"
printf 'PKG_CPPFLAGS = -I"%s" -I"%s"\nPKG_CFLAGS = $(SHLIB_OPENMP_CFLAGS)\nPKG_LIBS = $(SHLIB_OPENMP_CFLAGS)\n' \
  "$lib/vorsel/include" "$bench" >"$work/shim/Makevars"
(cd "$work/shim" && R CMD SHLIB -o ba_vorsel.so ba_vorsel.c >/dev/null)

if [ -n "${BA_VORSEL:-}" ]; then
  vorsel_solvers="$BA_VORSEL"
else
  vorsel_solvers="cholesky=1"
  grep -q "VRS_SOLVER_SCHUR" "$lib/vorsel/include/vorsel.h" && vorsel_solvers="$vorsel_solvers,schur=3"
  grep -q "VRS_SOLVER_AUTO" "$lib/vorsel/include/vorsel.h" && vorsel_solvers="$vorsel_solvers,auto=4"
fi

traces="$results/bundle_adjustment"
mkdir -p "$traces"
runs="$work/runs.tsv"
printf 'points\tcameras\tviews\tprogram\tsolver\tthreads\tresult\tmaxrss_kb\ttrace\n' >"$runs"

# One fit in its own process; its RESULT line and the peak resident set
# that /usr/bin/time -v reports go to the runs table.
run_case() {
  local tag="$1" program="$2" solver="$3" nthreads="$4"; shift 4
  local trace="$traces/$tag-$program-$solver-$nthreads.txt"
  echo "$(date -u +%H:%M:%S) $tag $program $solver $nthreads"
  if ! /usr/bin/time -v "$@" "$trace" >"$work/out" 2>"$work/err"; then
    grep -v $'^\t' "$work/err" | tail -5
    printf '%s\t%s\t%s\t%s\tfailed\t\t\n' "${tag//:/$'\t'}" "$program" "$solver" "$nthreads" >>"$runs"
    return 0
  fi
  local result rss
  result="$(grep '^RESULT' "$work/out" | sed 's/^RESULT //')"
  rss="$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/err")"
  echo "  $result"
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "${tag//:/$'\t'}" "$program" "$solver" "$nthreads" "$result" "$rss" \
    "$(basename "$trace")" >>"$runs"
}

# R with vorsel loaded and nothing run: the floor of the vorsel processes
/usr/bin/time -v Rscript -e 'suppressPackageStartupMessages(library(vorsel)); invisible(Matrix::Matrix(0, 2, 2))' \
  2>"$work/err" >/dev/null
r_floor="$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/err")"

IFS=',' read -r -a size_list <<<"$sizes"
IFS=',' read -r -a thread_list <<<"$threads"
IFS=',' read -r -a vorsel_thread_list <<<"$vorsel_threads"
IFS=',' read -r -a ceres_list <<<"$ceres_solvers"
IFS=',' read -r -a vorsel_list <<<"$vorsel_solvers"
for size in "${size_list[@]}"; do
  IFS=':' read -r points cameras views <<<"$size"
  problem="$work/ba-$points.bin"
  "$work/ba_generate" "$cameras" "$points" "$views" 1 "$problem"
  free -m | sed -n 2p
  tag="$points:$cameras:$views"
  for entry in "${vorsel_list[@]}"; do
    for nthreads in "${vorsel_thread_list[@]}"; do
      run_case "$tag" vorsel "${entry%%=*}" "$nthreads" Rscript "$bench/ba_vorsel.R" "$work/shim/ba_vorsel.so" \
        "$problem" "${entry#*=}" "$nthreads"
    done
  done
  for solver in "${ceres_list[@]}"; do
    for nthreads in "${thread_list[@]}"; do
      run_case "$tag" ceres "$solver" "$nthreads" "$work/ba_ceres" "$problem" "$solver" "$nthreads"
    done
  done
  if [ "${BA_PROFILE:-1}" = 1 ]; then
    {
      echo "== $points points, $cameras cameras, $views views ($(date -u +%H:%M) UTC)"
      codes=()
      for entry in "${vorsel_list[@]}"; do
        codes+=("${entry#*=}")
        for nthreads in "${vorsel_thread_list[@]}"; do
          echo "-- fit with solver ${entry%%=*} (${entry#*=}), threads $nthreads, callbacks and CHOLMOD timed"
          Rscript "$bench/ba_vorsel.R" "$work/shim/ba_vorsel.so" "$problem" "${entry#*=}" "$nthreads" "$work/trace" \
            profile
        done
      done
      echo "-- the parts of an iteration on the start's J^T J"
      Rscript "$bench/ba_profile.R" "$work/shim/ba_vorsel.so" "$problem" "${codes[@]}"
    } >>"$work/profile.txt" 2>&1
  fi
  rm -f "$problem"
done
[ -f "$work/profile.txt" ] && cp "$work/profile.txt" "$results/bundle_adjustment_profile.txt"

cp "$runs" "$results/bundle_adjustment_runs.tsv"
Rscript "$bench/ba_report.R" "$results" "$command_line" "$build" "$r_floor" "$(uptime | sed 's/.*load average: //')"
