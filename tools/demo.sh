#!/usr/bin/env bash
# Builds and installs vorsel into a private library and runs the demo fit
# of tools/demo.R: a two-dimensional Bratu problem with 100,489 unknowns.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Build from a copy, so the working tree keeps no object files.
mkdir -p "$work/src" "$work/lib"
tar -C "$root" --exclude=.git -cf - . | tar -C "$work/src" -xf -
echo "Installing vorsel into a private library ..."
R CMD INSTALL --no-multiarch -l "$work/lib" "$work/src" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; exit 1; }

R_LIBS="$work/lib${R_LIBS:+:$R_LIBS}" Rscript "$root/tools/demo.R"
