# The Jacobian of a fit as the solver takes it: a dgCMatrix over the free
# parameters whose pattern stays that of the first evaluation.

# J as a dgCMatrix. A dense matrix keeps every entry, zeros included, since
# a zero now may be nonzero at the next point. A dgCMatrix passes as it is;
# its soundness is checked where it is used.
jacobian_matrix <- function(J) {
  what <- "`jac(par, ...)`"
  if (isS4(J) && identical(class(J)[1], "dgCMatrix")) return(trimmed_slots(J))
  if (is_matrix_object(J)) {
    J <- check_matrix_object(J, what)
    if (!is(J, "denseMatrix")) return(as(as(as(J, "CsparseMatrix"), "generalMatrix"), "dMatrix"))
    J <- as.matrix(J)
  }
  if (!is.matrix(J)) {
    stop(what, " must return a sparse Matrix (best a dgCMatrix) or a matrix, not an object of class ",
         class(J)[1], call. = FALSE)
  }
  if (!is.numeric(J) && !is.logical(J)) {
    stop(what, " must return a numeric matrix, not a ", typeof(J), " one", call. = FALSE)
  }
  dims <- dim(J)
  if (prod(as.double(dims)) > .Machine$integer.max) {
    stop(what, " returned a dense matrix too large to store: return a sparse Matrix", call. = FALSE)
  }
  new("dgCMatrix", i = rep.int(seq_len(dims[1]) - 1L, dims[2]),
      p = seq.int(0L, by = dims[1], length.out = dims[2] + 1L), x = as.double(J), Dim = dims)
}

is_matrix_object <- function(x) isS4(x) && isTRUE(tryCatch(is(x, "Matrix"), error = function(e) FALSE))

# x when it is a sound object of its Matrix class, else an error naming
# what (slots can be damaged behind the class's back with attr<-).
check_matrix_object <- function(x, what) {
  force(x)
  if (sound_csparse(x)) return(x)
  problem <- tryCatch(methods::validObject(x, test = TRUE, complete = FALSE),
                      error = function(e) "its slots do not match its class")
  if (!isTRUE(problem)) {
    stop(sprintf("%s is not a valid %s object: %s", what, class(x)[1], problem), call. = FALSE)
  }
  x
}

# A dgCMatrix whose i and x are no longer than its last column pointer, as
# the solver reads them: Matrix allows longer slots and ignores the rest.
trimmed_slots <- function(J) {
  p <- attr(J, "p")
  used <- if (is.integer(p) && length(p) > 0L) p[length(p)] else NA_integer_
  if (!is.na(used) && used >= 0L && length(attr(J, "i")) > used) {
    keep <- seq_len(used)
    J@i <- J@i[keep]
    if (methods::.hasSlot(J, "x") && length(J@x) > used) J@x <- J@x[keep]
  }
  J
}

# Whether x is a dgCMatrix whose slots pass Matrix's validity checks, by
# the same tests done directly: a small fit checks its Jacobian in a
# fraction of what validObject()'s method dispatch costs. FALSE leaves the
# verdict (and its message) to validObject().
sound_csparse <- function(x) {
  if (!isS4(x) || !identical(class(x)[1], "dgCMatrix")) return(FALSE)
  dims <- attr(x, "Dim")
  p <- attr(x, "p")
  i <- attr(x, "i")
  values <- attr(x, "x")
  if (!is.integer(dims) || length(dims) != 2L || anyNA(dims) || any(dims < 0L) || !is.integer(p) ||
      length(p) != as.double(dims[2]) + 1 || anyNA(p) || p[1] != 0L || !is.integer(i) || !is.double(values) ||
      length(i) != length(values) || length(i) < p[length(p)] || !is.list(attr(x, "Dimnames")) ||
      length(attr(x, "Dimnames")) != 2L || !is.list(attr(x, "factors"))) {
    return(FALSE)
  }
  # differences written out: diff()'s dispatch costs a small fit more than
  # the arithmetic
  counts <- p[-1L] - p[-length(p)]
  if (any(counts < 0L)) return(FALSE)
  used <- i[seq_len(p[length(p)])]
  if (anyNA(used) || any(used < 0L | used >= dims[1])) return(FALSE)
  # rows strictly increase within each column
  starts <- p[-length(p)][counts > 0L] + 1L
  steps <- used[-1L] - used[-length(used)] > 0L
  steps[starts[-1L] - 1L] <- TRUE
  all(steps)
}

# The pattern given by the nonzero entries of a sparse or dense matrix, as a
# dgCMatrix of ones (every stored entry of a pattern-only matrix counts).
# Its dimensions must be n x m, and are checked before anything reads it.
pattern_matrix <- function(pattern, n, m) {
  dims <- if (is.matrix(pattern) || is_matrix_object(pattern)) tryCatch(as.double(dim(pattern)), error = function(e) NULL)
  if (length(dims) == 2L && !identical(dims, as.double(c(n, m)))) {
    stop(sprintf("`pattern` must be %d x %d (observations x parameters), not %s x %s", n, m,
                 format(dims[1], scientific = FALSE), format(dims[2], scientific = FALSE)), call. = FALSE)
  }
  if (is.matrix(pattern)) {
    if ((!is.numeric(pattern) && !is.logical(pattern)) || anyNA(pattern)) {
      stop("`pattern` as a base matrix must be numeric or logical, without NA", call. = FALSE)
    }
    pattern <- Matrix::Matrix(pattern != 0, sparse = TRUE)
  } else if (is_matrix_object(pattern)) {
    check_matrix_object(pattern, "`pattern`")
  } else {
    stop("`pattern` must be a matrix or a Matrix object, not an object of class ", class(pattern)[1],
         call. = FALSE)
  }
  P <- as(as(pattern, "CsparseMatrix"), "generalMatrix")
  if (is(P, "CsparseMatrix")) P <- trimmed_slots(P)
  if (!is(P, "nMatrix")) P <- Matrix::drop0(P)
  new("dgCMatrix", i = P@i, p = P@p, x = rep(1, length(P@i)), Dim = P@Dim)
}

# The pattern of the full n x m Jacobian J (a dgCMatrix), and the template
# over the free columns that the solver is handed; free parameters whose
# column is empty stop the fit, naming them.
jacobian_shape <- function(J, problem, what) {
  check_matrix_object(J, what)
  expected <- c(problem$n, length(problem$par))
  if (!identical(J@Dim, as.integer(expected))) {
    stop(sprintf("%s must be %d x %d (observations x parameters), not %d x %d", what, expected[1],
                 expected[2], J@Dim[1], J@Dim[2]), call. = FALSE)
  }
  free <- problem$free
  counts <- J@p[-1L] - J@p[-length(J@p)]
  keep <- if (all(free)) NULL else which(rep.int(free, counts))
  select <- function(v) if (is.null(keep)) v else v[keep]
  # slots set directly: they are sound, J having passed its checks
  template <- empty_csparse
  attr(template, "Dim") <- c(as.integer(problem$n), sum(free))
  attr(template, "Dimnames") <- list(NULL, names(problem$par)[free])
  attr(template, "i") <- select(J@i)
  attr(template, "p") <- c(0L, cumsum(counts[free]))
  attr(template, "x") <- as.double(select(J@x))
  empty <- which(counts[free] == 0L)
  if (length(empty) > 0L) stop_empty_columns(problem, empty, what)
  dense <- length(J@i) == prod(as.double(J@Dim))
  list(dim = J@Dim, colptr = J@p, rowidx = J@i, keep = keep, template = template, dense = dense)
}

# The solver's Jacobian from what jac returned: converted, put onto the
# first evaluation's pattern, cut to the free columns. A dgCMatrix on that
# pattern costs no check beyond its slots' identity with the pattern.
conform_jacobian <- function(J, shape) {
  # A dgCMatrix on that pattern (a formula's Jacobian, a jac that updates one
  # matrix in place) needs its values only: the test of the slots runs at
  # every evaluation, before anything slower.
  x <- attr(J, "x")
  if (isS4(J) && is.double(x) && length(x) == length(shape$rowidx) && identical(attr(J, "i"), shape$rowidx) &&
      identical(attr(J, "p"), shape$colptr) && identical(attr(J, "Dim"), shape$dim) &&
      identical(class(J)[1], "dgCMatrix")) {
    template <- shape$template
    attr(template, "x") <- if (is.null(shape$keep)) x else x[shape$keep]
    return(template)
  }
  what <- "`jac(par, ...)`"
  # A plain double matrix over a full pattern (a formula's gradient) holds
  # the values in the pattern's order already.
  if (shape$dense && is.matrix(J) && is.double(J) && !is.object(J) && identical(dim(J), shape$dim)) {
    template <- shape$template
    attr(template, "x") <- if (is.null(shape$keep)) as.vector(J) else as.vector(J)[shape$keep]
    return(template)
  }
  J <- jacobian_matrix(J)
  x <- attr(J, "x")
  if (!identical(attr(J, "Dim"), shape$dim) || !identical(attr(J, "p"), shape$colptr) ||
      !identical(attr(J, "i"), shape$rowidx) || !is.double(x) || length(x) != length(shape$rowidx)) {
    J <- check_matrix_object(J, what)
    if (!identical(J@Dim, shape$dim)) {
      stop(sprintf("%s returned a %d x %d matrix, but %d x %d at the start", what, J@Dim[1], J@Dim[2],
                   shape$dim[1], shape$dim[2]), call. = FALSE)
    }
    x <- onto_pattern(J, shape)
  }
  template <- shape$template
  attr(template, "x") <- if (is.null(shape$keep)) x else x[shape$keep]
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
                       "the first Jacobian must store every entry that can become nonzero (stored zeros are fine).",
                       "Build it with Matrix::sparseMatrix(i, j, x = ...), which keeps stored zeros;",
                       "Matrix(..., sparse = TRUE) and drop0() leave out the entries that are zero at the moment"),
                 J@i[k] + 1L, column), call. = FALSE)
  }
  x <- numeric(length(shape$rowidx))
  x[position] <- J@x
  x
}
