# vorsel keeps CHOLMOD's records by value, laid out as the Matrix package it
# was compiled against lays them out. A Matrix with another binary interface
# would have CHOLMOD write past them, so loading stops first.
.onLoad <- function(libname, pkgname) {
  check_matrix_abi(.Call(C_vorsel_matrix_abi), running_matrix_abi())
  solver_code <<- .Call(C_vorsel_codes)
  default_settings <<- solver_settings(default_control)
}

# The binary interface of the loaded Matrix: Matrix.Version()'s "abi" from
# Matrix 1.6-2 on, 0 for the versions before, which record none.
running_matrix_abi <- function() {
  matrix_ns <- asNamespace("Matrix")
  if (!exists("Matrix.Version", envir = matrix_ns, inherits = FALSE)) return(0L)
  abi <- get("Matrix.Version", envir = matrix_ns)()[["abi"]]
  if (is.null(abi)) 0L else as.integer(as.character(abi))
}

check_matrix_abi <- function(built, running) {
  if (!identical(as.integer(built), as.integer(running))) {
    stop(sprintf(paste0("vorsel was built against a Matrix package with binary interface %d, but ",
                        "the Matrix loaded now (version %s) has interface %d. Reinstall vorsel from ",
                        "source with this Matrix: install.packages(\"vorsel\", type = \"source\")"),
                 as.integer(built), utils::packageDescription("Matrix")$Version, as.integer(running)),
         call. = FALSE)
  }
  invisible(TRUE)
}
