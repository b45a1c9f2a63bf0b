# Matrix versions for the test passes, sourced by tools/test.sh. Both kinds
# of download are cached outside the checkout, in $VORSEL_CACHE (default
# ~/.cache/vorsel), so that later runs on the same machine reuse them.
cache="${VORSEL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vorsel}"
cran="${VORSEL_CRAN:-https://cloud.r-project.org}"

# Prints a private library holding Matrix $1, building it from CRAN's source
# archive the first time (a few minutes). The library appears only once
# complete, so an interrupted build is redone next time.
matrix_library() {
  local version="$1" lib="$cache/Matrix-$1"
  if [[ ! -f "$lib/Matrix/DESCRIPTION" ]]; then
    mkdir -p "$cache"
    local partial
    partial="$(mktemp -d "$cache/partial.XXXXXX")"
    echo "== building Matrix $version into $lib (once; cached)" >&2
    MAKEFLAGS="-j$(nproc)" Rscript -e "install.packages('$cran/src/contrib/Archive/Matrix/Matrix_$version.tar.gz',
        repos = NULL, type = 'source', lib = '$partial')" >"$partial.log" 2>&1 &&
      [[ -f "$partial/Matrix/DESCRIPTION" ]] || { cat "$partial.log" >&2; rm -rf "$partial"; return 1; }
    rm -rf "$lib" "$partial.log"
    mv "$partial" "$lib"
  fi
  echo "$lib"
}

# Prints the include folder of the newest Matrix on CRAN (whatever R it
# needs), from its source tarball, cached by version.
newest_matrix_headers() {
  local version
  version="$(Rscript -e "a <- available.packages(repos = '$cran', filters = list()); cat(a['Matrix', 'Version'])")" ||
    return 1
  local dir="$cache/Matrix-headers-$version"
  if [[ ! -f "$dir/Matrix/inst/include/Matrix/version.h" ]]; then
    local partial
    mkdir -p "$cache"
    partial="$(mktemp -d "$cache/partial.XXXXXX")"
    Rscript -e "download.packages('Matrix', '$partial', repos = '$cran',
        available = available.packages(repos = '$cran', filters = list()), quiet = TRUE)" >/dev/null 2>&1 &&
      tar -C "$partial" -xzf "$partial"/Matrix_*.tar.gz Matrix/inst/include ||
      { rm -rf "$partial"; return 1; }
    rm -rf "$dir"
    mv "$partial" "$dir"
  fi
  echo "$dir/Matrix/inst/include"
}
