#!/usr/bin/env bash
# Builds vorsel's pkgdown site into docs/ in one command:
#   bash tools/site.sh
# installs what is missing (pandoc; pkgdown, knitr and rmarkdown from
# CRAN), installs this tree into a private library so that the examples
# and the articles run against it, and builds the home page (README.md),
# the reference, the articles (the vignettes), the news, and
# bench/README.md as a page of its own. Fails when a link inside the site
# does not resolve.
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

# pkgdown fetches the scripts of its pages from CDNs into a cache. Where
# the CDNs cannot be reached, the same releases come from npm, and
# bootstrap-toc (on no registry) from a stand-in, tools/bootstrap-toc.js.
from_npm() {  # $1: dependency, $2: its version, $3: npm package@version, the rest: files in it
  local dir="$cache/$1/$2" spec="$3"
  shift 3
  mkdir -p "$dir" "$work/npm"
  (cd "$work/npm" && npm pack --silent "$spec" >/dev/null 2>&1) || return 0
  local file
  for file in "$@"; do
    tar -xzf "$work/npm/"*"${spec%@*}"-*.tgz -C "$dir" --strip-components=2 "package/$file"
  done
  rm -f "$work/npm/"*.tgz
}
cache="$(Rscript -e 'cat(tools::R_user_dir("pkgdown", "cache"))')"
if ! curl -sfI --max-time 10 https://cdnjs.cloudflare.com/ >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  [ -f "$cache/headroom/0.11.0/headroom.min.js" ] ||
    from_npm headroom 0.11.0 headroom.js@0.11.0 dist/headroom.min.js dist/jQuery.headroom.min.js
  [ -f "$cache/clipboard.js/2.0.11/clipboard.min.js" ] ||
    from_npm clipboard.js 2.0.11 clipboard@2.0.11 dist/clipboard.min.js
  [ -f "$cache/search/1.0.0/fuse.min.js" ] || from_npm search 1.0.0 fuse.js@6.4.6 dist/fuse.min.js
  [ -f "$cache/search/1.0.0/autocomplete.jquery.min.js" ] ||
    from_npm search 1.0.0 autocomplete.js@0.38.0 dist/autocomplete.jquery.min.js
  [ -f "$cache/search/1.0.0/mark.min.js" ] || from_npm search 1.0.0 mark.js@8.11.1 dist/mark.min.js
  mkdir -p "$cache/bootstrap-toc/1.0.1"
  [ -f "$cache/bootstrap-toc/1.0.1/bootstrap-toc.min.js" ] ||
    cp "$root/tools/bootstrap-toc.js" "$cache/bootstrap-toc/1.0.1/bootstrap-toc.min.js"
fi

# Installed from a copy without object files, so that the tree keeps none.
mkdir -p "$work/src" "$work/lib"
tar -C "$root" --exclude=.git --exclude=docs --exclude='*.o' --exclude='*.so' --exclude='*.Rcheck' -cf - . |
  tar -C "$work/src" -xf -
R CMD INSTALL --no-multiarch -l "$work/lib" "$work/src" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; exit 1; }

cd "$root"
rm -rf docs  # generated (and ignored by git): every build starts afresh
R_LIBS="$work/lib${R_LIBS:+:$R_LIBS}" Rscript -e 'pkgdown::build_site(".", install = FALSE, new_process = FALSE)'
# The README's links to NEWS.md and bench/README.md, which pkgdown turns
# into links to .html pages: the news as pkgdown built it, and the
# benchmarks rendered by pandoc with their figures.
mkdir -p docs/bench/results
cp bench/results/*.png docs/bench/results/
pandoc --standalone --from gfm --metadata title="vorsel: benchmarks and measurements" \
  bench/README.md -o docs/bench/README.html
printf '<!DOCTYPE html>\n<meta http-equiv="refresh" content="0; url=news/index.html">\n<a href="news/index.html">News</a>\n' \
  >docs/NEWS.html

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
