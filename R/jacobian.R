# The Jacobian of a fit as the solver takes it: a dgCMatrix over the free
# parameters whose pattern stays that of the first evaluation.

# J as a dgCMatrix. A dense matrix keeps every entry, zeros included, since
# a zero now may be nonzero at the next point.
jacobian_matrix <- function(J) {
  if (is(J, "dgCMatrix")) return(J)
  if (is.matrix(J) || is(J, "denseMatrix")) {
    J <- as.matrix(J)
    if (!is.numeric(J) && !is.logical(J)) {
      stop("`jac(par, ...)` must return a numeric matrix, not a ", typeof(J), " one", call. = FALSE)
    }
    dims <- dim(J)
    if (prod(as.double(dims)) > .Machine$integer.max) {
      stop("`jac(par, ...)` returned a dense matrix too large to store: return a sparse Matrix", call. = FALSE)
    }
    return(new("dgCMatrix", i = rep.int(seq_len(dims[1]) - 1L, dims[2]),
               p = seq.int(0L, by = dims[1], length.out = dims[2] + 1L), x = as.double(J), Dim = dims))
  }
  if (is(J, "sparseMatrix")) return(as(as(as(J, "CsparseMatrix"), "generalMatrix"), "dMatrix"))
  stop("`jac(par, ...)` must return a sparse Matrix (best a dgCMatrix) or a matrix, not an object of class ",
       class(J)[1], call. = FALSE)
}

# The pattern given by the nonzero entries of a sparse or dense matrix, as a
# dgCMatrix of ones (every stored entry of a pattern-only matrix counts).
pattern_matrix <- function(pattern) {
  if (is.matrix(pattern)) {
    if ((!is.numeric(pattern) && !is.logical(pattern)) || anyNA(pattern)) {
      stop("`pattern` as a base matrix must be numeric or logical, without NA", call. = FALSE)
    }
    pattern <- Matrix::Matrix(pattern != 0, sparse = TRUE)
  } else if (!is(pattern, "Matrix")) {
    stop("`pattern` must be a matrix or a Matrix object, not an object of class ", class(pattern)[1],
         call. = FALSE)
  }
  P <- as(as(pattern, "CsparseMatrix"), "generalMatrix")
  if (!is(P, "nMatrix")) P <- Matrix::drop0(P)
  new("dgCMatrix", i = P@i, p = P@p, x = rep(1, length(P@i)), Dim = P@Dim)
}

# The pattern of the full n x m Jacobian J (a dgCMatrix), and the template
# over the free columns that the solver is handed; free parameters whose
# column is empty stop the fit, naming them.
jacobian_shape <- function(J, problem, what) {
  expected <- c(problem$n, length(problem$par))
  if (!identical(J@Dim, as.integer(expected))) {
    stop(sprintf("%s must be %d x %d (observations x parameters), not %d x %d", what, expected[1],
                 expected[2], J@Dim[1], J@Dim[2]), call. = FALSE)
  }
  free <- problem$free
  counts <- diff(J@p)
  keep <- if (all(free)) NULL else which(rep.int(free, counts))
  select <- function(v) if (is.null(keep)) v else v[keep]
  template <- new("dgCMatrix", i = select(J@i), p = c(0L, cumsum(counts[free])), x = as.double(select(J@x)),
                  Dim = c(problem$n, sum(free)), Dimnames = list(NULL, names(problem$par)[free]))
  empty <- which(counts[free] == 0L)
  if (length(empty) > 0L) stop_empty_columns(problem, empty, what)
  list(colptr = J@p, rowidx = J@i, keep = keep, template = template)
}

# The solver's Jacobian from what jac returned: converted, put onto the
# first evaluation's pattern, cut to the free columns.
conform_jacobian <- function(J, shape) {
  J <- jacobian_matrix(J)
  template <- shape$template
  if (J@Dim[1] != template@Dim[1] || J@Dim[2] != length(shape$colptr) - 1L) {
    stop(sprintf("`jac(par, ...)` returned a %d x %d matrix, but %d x %d at the start", J@Dim[1], J@Dim[2],
                 template@Dim[1], length(shape$colptr) - 1L), call. = FALSE)
  }
  x <- if (identical(J@p, shape$colptr) && identical(J@i, shape$rowidx)) J@x else onto_pattern(J, shape)
  template@x <- if (is.null(shape$keep)) x else x[shape$keep]
  template
}

# The values of J on the first pattern, zero where J stores nothing; an
# entry of J outside that pattern is an error.
onto_pattern <- function(J, shape) {
  n <- as.double(J@Dim[1])
  key <- function(colptr, rowidx) rep.int(seq_len(length(colptr) - 1L) - 1, diff(colptr)) * n + rowidx
  position <- match(key(J@p, J@i), key(shape$colptr, shape$rowidx))
  outside <- which(is.na(position))
  if (length(outside) > 0L) {
    k <- outside[1]
    column <- findInterval(k - 1L, J@p, rightmost.closed = FALSE)
    stop(sprintf(paste("`jac(par, ...)` has an entry at [%d, %d] outside the pattern of its first evaluation:",
                       "the first Jacobian must store every entry that can become nonzero (stored zeros are fine)"),
                 J@i[k] + 1L, column), call. = FALSE)
  }
  x <- numeric(length(shape$rowidx))
  x[position] <- J@x
  x
}
