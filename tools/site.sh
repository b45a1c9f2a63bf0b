#!/usr/bin/env bash
# Builds vorsel's pkgdown site into docs/ in one command:
#   bash tools/site.sh
# installs what is missing (pandoc; pkgdown, knitr and rmarkdown from
# CRAN), installs this tree into a private library so that the examples
# and the articles run against it, and builds the home page (README.md),
# the reference, the articles (the vignettes) and the news. The README's
# links to the benchmarks are kept working by copying bench/README.md and
# its figures into the site.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cran="${VORSEL_CRAN:-https://cloud.r-project.org}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

if ! command -v pandoc >/dev/null 2>&1; then
  (apt-get update -qq && apt-get install -y -qq --no-install-recommends pandoc) >/dev/null 2>&1 ||
    { echo "could not install pandoc, which the articles need"; exit 1; }
fi
Rscript -e "need <- c('pkgdown', 'knitr', 'rmarkdown');
  miss <- need[!vapply(need, requireNamespace, logical(1), quietly = TRUE)];
  if (length(miss)) install.packages(miss, repos = '$cran')"

# Installed from a copy without object files, so that the tree keeps none.
mkdir -p "$work/src" "$work/lib"
tar -C "$root" --exclude=.git --exclude=docs --exclude='*.o' --exclude='*.so' --exclude='*.Rcheck' -cf - . |
  tar -C "$work/src" -xf -
R CMD INSTALL --no-multiarch -l "$work/lib" "$work/src" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; exit 1; }

cd "$root"
R_LIBS="$work/lib${R_LIBS:+:$R_LIBS}" Rscript -e 'pkgdown::build_site(".", install = FALSE, new_process = FALSE)'
mkdir -p docs/bench/results
cp bench/README.md docs/bench/
cp bench/results/*.png docs/bench/results/
echo "site: $root/docs/index.html"
