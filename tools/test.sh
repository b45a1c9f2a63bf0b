#!/usr/bin/env bash
# The whole test suite on a fresh machine: installs what is missing, builds
# and installs vorsel into a private library, runs every test.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

if ! command -v gs >/dev/null 2>&1; then
  (apt-get update -qq && apt-get install -y -qq ghostscript) >/dev/null 2>&1 ||
    echo "ghostscript could not be installed; the EPS rendering test will be skipped"
fi
Rscript -e 'need <- c("Matrix", "testthat", "withr");
  miss <- need[!vapply(need, requireNamespace, logical(1), quietly = TRUE)];
  if (length(miss)) install.packages(miss, repos = "https://cloud.r-project.org")'

# Build from a copy, so the working tree keeps no object files.
mkdir -p "$work/src" "$work/lib"
tar -C "$root" --exclude=.git -cf - . | tar -C "$work/src" -xf -
R CMD INSTALL --no-multiarch -l "$work/lib" "$work/src" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; exit 1; }

cd "$root"
R_LIBS="$work/lib${R_LIBS:+:$R_LIBS}" Rscript tools/run-tests.R
