# Test shims: small C or C++ files under shim/ that reach the library through
# its registered C-callables (the installed vorsel.h), compiled once per
# session with R CMD SHLIB and called with .Call(..., PACKAGE = <shim>).

shim_cache <- new.env(parent = emptyenv())

# Package sources that a shim compiles in (internal code with no C-callable);
# present when the tests run from the source tree.
package_source <- function(...) {
  path <- normalizePath(test_path("..", "..", "src", ...), mustWork = FALSE)
  if (!file.exists(path)) skip("package sources not available")
  path
}

load_shim <- function(name, extra_sources = character()) {
  if (!is.null(shim_cache[[name]])) return(shim_cache[[name]])
  skip_on_cran()
  files <- c(test_path("shim", name), extra_sources)
  base <- tools::file_path_sans_ext(basename(name))
  dir <- tempfile(paste0("shim_", base))
  dir.create(dir)
  file.copy(files, dir)
  src_root <- normalizePath(test_path("..", "..", "src"), mustWork = FALSE)
  includes <- c(system.file("include", package = "vorsel"),
                system.file("include", package = "Matrix"),
                if (dir.exists(src_root)) src_root)
  writeLines(c(paste("PKG_CPPFLAGS =", paste0("-I'", includes, "'", collapse = " ")),
               "CXX_STD = CXX17"),
             file.path(dir, "Makevars"))
  so <- paste0(base, .Platform$dynlib.ext)
  out <- withr::with_dir(dir, system2(file.path(R.home("bin"), "R"),
    c("CMD", "SHLIB", "-o", so, basename(files)), stdout = TRUE, stderr = TRUE))
  status <- attr(out, "status")
  if (!is.null(status) && status != 0) {
    stop("compiling shim ", name, " failed:\n", paste(out, collapse = "\n"))
  }
  dyn.load(file.path(dir, so))
  shim_cache[[name]] <- base
  base
}
