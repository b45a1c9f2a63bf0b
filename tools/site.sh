#!/usr/bin/env bash
# Builds vorsel's pkgdown site into docs/ in one command:
#   bash tools/site.sh
# installs what is missing (pandoc; pkgdown, knitr and rmarkdown from
# CRAN), installs this tree into a private library so that the examples
# and the articles run against it, and builds the home page (README.md),
# the reference, the articles (the vignettes) and the news. The README's
# links to the benchmarks are kept working by copying bench/README.md and
# its figures into the site. Fails when a link inside the site does not
# resolve.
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

# Every link and image of the site that points inside it must resolve.
Rscript - <<'CHECK'
pages <- list.files("docs", "\\.html$", recursive = TRUE, full.names = TRUE)
broken <- character()
for (page in pages) {
  doc <- xml2::read_html(page)
  targets <- c(xml2::xml_attr(xml2::xml_find_all(doc, "//a[@href] | //link[@href]"), "href"),
               xml2::xml_attr(xml2::xml_find_all(doc, "//img[@src] | //script[@src]"), "src"))
  targets <- targets[!grepl("^([a-z]+:|#|//)", targets)]
  paths <- sub("[?#].*$", "", targets)
  paths <- ifelse(paths == "" | grepl("/$", paths), paste0(paths, "index.html"), paths)
  missing <- !file.exists(file.path(dirname(page), paths))
  broken <- c(broken, if (any(missing)) paste0(page, ": ", targets[missing]))
}
cat(length(pages), "pages,", length(broken), "broken internal links\n")
if (length(broken)) {
  writeLines(unique(broken))
  quit(status = 1)
}
CHECK
echo "site: $root/docs/index.html"
