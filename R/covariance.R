# Covariance of the estimates: sigma^2 (J^T J)^-1 over the free parameters,
# from a sparse Cholesky factorization of J^T J at the solution.

# Variances of the free estimates when m is at most this, else only what is
# asked for: a dense m x m matrix takes 8 m^2 bytes.
dense_limit <- 2000L

# Up to this many variances come from solves with the factor, one column
# each; more come from the selected inverse, which yields them all at a cost
# of a few dozen solves (measured on the 100,493-unknown heat-source factor:
# 2.4 s for the inverse plus 1.1 s to turn the factor into a sparse matrix,
# against about 25 ms per column solved).
solved_variances_limit <- 64L

# The factorization of J^T J with unit diagonal: with s = diag(J^T J)^-1/2,
# S J^T J S restricted to rows and columns perm equals L L^T. NULL when J^T J
# is singular: an empty column, a failed factorization, or a pivot below
# 1e-7 (columns of J nearly dependent, as R's qr() judges rank). L, the
# factor as a sparse matrix, is made only when `sparse_L` asks for it.
normal_factor <- function(J, sparse_L = TRUE) {
  if (is.null(J)) return(NULL)
  d <- Matrix::colSums(J^2)
  if (any(!is.finite(d) | d == 0)) return(NULL)
  s <- 1 / sqrt(d)
  factor <- positive_cholesky(Matrix::crossprod(J %*% Matrix::Diagonal(x = s)))
  if (is.null(factor)) return(NULL)
  list(factor = factor, L = if (sparse_L) lower_factor(factor), scale = s, perm = factor@perm + 1L)
}

# The Cholesky factor of A (unit diagonal), or NULL when it fails or a
# pivot is below 1e-7.
positive_cholesky <- function(A) {
  # CHOLMOD reports a matrix that is not positive definite by a warning and
  # then Matrix stops with an error. The warning is muffled rather than
  # caught: leaving CHOLMOD by a jump from inside its warning would lose the
  # work arrays it frees on its way out.
  warned <- FALSE
  factor <- tryCatch(
    withCallingHandlers(Matrix::Cholesky(A, perm = TRUE, LDL = FALSE, super = TRUE),
                        warning = function(w) {
                          warned <<- TRUE
                          invokeRestart("muffleWarning")
                        }),
    error = function(e) NULL)
  if (is.null(factor) || warned) return(NULL)
  if (min(supernodal_diagonal(factor)) < 1e-7) return(NULL)
  factor
}

# The diagonal of a supernodal factor, read from its slots: supernode k
# holds columns super[k] + 1 to super[k + 1] as a dense column-major block
# of pi[k + 1] - pi[k] rows starting after x[px[k]], its diagonal on top.
supernodal_diagonal <- function(factor) {
  first <- factor@super[-length(factor@super)]
  width <- diff(factor@super)
  rows <- diff(factor@pi)
  offset <- rep.int(seq_along(width), width)
  within <- seq_len(sum(width)) - 1L - rep.int(first, width)
  factor@x[factor@px[offset] + within * rows[offset] + within + 1L]
}

# Conjugate-gradient steps on the fit's kept factorization before giving
# it up for a new factorization of J^T J, and the accuracy they must reach
# relative to each entry of (J^T J)^-1 sought.
kept_factor_steps <- 30L
kept_factor_tolerance <- 1e-10

# Below this reciprocal of the smallest pivot squared, as normal_factor()
# judges J^T J singular, the entries found by conjugate gradients are left
# to normal_factor() to accept or to call singular.
singular_inverse_diagonal <- 1e14

# The diagonal entries `chosen` of (J^T J)^-1, from conjugate gradients on
# J^T J x = e_j preconditioned with the fit's last factorization M of the
# damped J^T J + mu D (object$factor); with the damping small at the end of
# a fit a few steps reach them. NULL when there is no usable factorization,
# or the steps do not converge.
kept_factor_inverse_diagonal <- function(object, chosen) {
  J <- object$jacobian
  if (is.null(object$factor) || is.null(J)) return(NULL)
  unit <- matrix(0, ncol(J), length(chosen))
  unit[cbind(chosen, seq_along(chosen))] <- 1
  kept_factor_quadratic(object, unit)
}

# g^T (J^T J)^-1 g for each column g of G (free parameters x columns), by
# conjugate gradients on J^T J x = g preconditioned with the fit's kept
# factorization. Started from x = 0, g^T x grows at each step by
# alpha r^T M^-1 r, and what it still lacks is the sum of the steps to
# come: the steps stop once one adds under the tolerance and under half of
# the one before (a damping that is still large shows as large alphas).
# NULL when there is no usable factorization, the steps do not converge,
# or J^T J is all but singular in the direction of some g.
kept_factor_quadratic <- function(object, G) {
  J <- object$jacobian
  if (is.null(object$factor) || is.null(J)) return(NULL)
  residual <- G
  preconditioned <- .Call(C_vorsel_kept_factor_solve, object$factor, residual)
  if (!usable_solution(preconditioned)) return(NULL)
  estimate <- numeric(ncol(G))
  direction <- preconditioned
  rz <- colSums(residual * preconditioned)
  previous <- Inf
  for (step in seq_len(kept_factor_steps)) {
    product <- as.matrix(Matrix::crossprod(J, J %*% direction))
    curvature <- colSums(direction * product)
    # a column whose residual vanished has converged
    active <- rz > 0
    if (any(active & !(curvature > 0))) return(NULL)
    alpha <- ifelse(active, rz / curvature, 0)
    increment <- alpha * rz
    estimate <- estimate + increment
    residual <- residual - sweep(product, 2L, alpha, `*`)
    if (all(increment <= kept_factor_tolerance * estimate & increment <= previous / 2)) {
      # for a unit vector g this is the diagonal entry times ||J e_j||^2
      scaled <- estimate * colSums(as.matrix(J %*% G)^2) / colSums(G^2)^2
      return(if (all(scaled < singular_inverse_diagonal)) estimate)
    }
    previous <- increment
    preconditioned <- .Call(C_vorsel_kept_factor_solve, object$factor, residual)
    if (!usable_solution(preconditioned)) return(NULL)
    rz_next <- colSums(residual * preconditioned)
    direction <- preconditioned + sweep(direction, 2L, ifelse(active, rz_next / rz, 0), `*`)
    rz <- rz_next
  }
  NULL
}

# A solve with the kept factorization: none (NULL) when the handle holds
# none, NaN where an iterative solver's steps did not reach the solution.
usable_solution <- function(X) !is.null(X) && all(is.finite(X))

# The variances of the free estimates numbered `chosen` (all when NULL).
# When they are few: from conjugate gradients on the fit's kept
# factorization, else from solves with a new factor (the variance of
# estimate j is s_j^2 ||L^-1 P e_j||^2, with P the factor's permutation).
chosen_variances <- function(object, chosen = NULL) {
  names <- estimate_labels(object)
  if (robust(object$loss)) return(sandwich_variances(object, chosen))
  if (is.null(chosen) || length(chosen) > solved_variances_limit) {
    variances <- estimate_variances(object)
    return(if (is.null(chosen)) variances else variances[chosen])
  }
  diagonal <- kept_factor_inverse_diagonal(object, chosen)
  if (!is.null(diagonal)) return(stats::setNames(residual_variance(object) * diagonal, names[chosen]))
  nf <- normal_factor(object$jacobian, sparse_L = FALSE)
  if (is.null(nf)) {
    warn_singular()
    return(stats::setNames(rep(NA_real_, length(chosen)), names[chosen]))
  }
  unit <- matrix(0, length(nf$scale), length(chosen))
  unit[cbind(chosen, seq_along(chosen))] <- 1
  half <- Matrix::solve(nf$factor, Matrix::solve(nf$factor, unit, system = "P"), system = "L")
  stats::setNames(residual_variance(object) * colSums(as.matrix(half)^2) * nf$scale[chosen]^2,
                  names[chosen])
}

# The factor L of an LL' Cholesky factorization as a lower triangular
# dtCMatrix whose columns start with the diagonal. Matrix before 1.6 gives
# that from the coercion; later versions give a general matrix that keeps
# the zeros above the diagonal of each supernode, which are dropped here.
lower_factor <- function(factor) {
  L <- as(factor, "CsparseMatrix")
  n <- ncol(L)
  column <- rep.int(seq_len(n) - 1L, diff(L@p))
  lower <- L@i >= column
  if (all(lower) && is(L, "triangularMatrix")) return(L)
  new("dtCMatrix", i = L@i[lower], p = c(0L, cumsum(tabulate(column[lower] + 1L, n))),
      x = L@x[lower], Dim = L@Dim, uplo = "L", diag = "N")
}

# sigma^2 = residual sum of squares / residual degrees of freedom; NaN
# without residual degrees of freedom (a square system)
residual_variance <- function(object) {
  if (object$df.residual <= 0L) NaN else sum(weighted_residuals(object)^2) / object$df.residual
}

# The variances of the free estimates, named; NA with a warning when J^T J
# is singular at the solution.
estimate_variances <- function(object) {
  if (any_at_bound(object)) return(variances_within_bounds(object))
  if (robust(object$loss)) return(sandwich_variances(object))
  names <- estimate_labels(object)
  nf <- normal_factor(object$jacobian)
  if (is.null(nf)) {
    warn_singular()
    return(stats::setNames(rep(NA_real_, length(names)), names))
  }
  inverse <- .Call(C_vorsel_selected_inverse, nf$L@p, nf$L@i, nf$L@x)
  diagonal <- numeric(length(nf$scale))
  diagonal[nf$perm] <- inverse[nf$L@p[-length(nf$L@p)] + 1L]
  stats::setNames(residual_variance(object) * diagonal * nf$scale^2, names)
}

# The sandwich (Huber) covariance of a robust fit's free estimates,
# n / (n - p) A^-1 B A^-1 with A = J^T diag(psi') J and B = J^T diag(psi^2) J
# at the minimum (psi the derivative of half a term of the objective): it
# holds whatever the distribution of the errors. For at most dense_limit
# free parameters it is formed densely; beyond, from sparse solves with a
# Cholesky factor of A (sandwich_parts). When A is not positive definite
# (points on the flanks of a redescending loss, or parameters that only
# outliers inform) its entries are NA with a warning.
sandwich_covariance <- function(object) {
  names <- estimate_labels(object)
  m <- length(names)
  covariance <- matrix(NA_real_, m, m, dimnames = list(names, names))
  if (m > dense_limit) {
    parts <- sandwich_parts(object)
    if (is.null(parts)) return(covariance)
    inverse <- as.matrix(sandwich_solve(parts, Matrix::Diagonal(m)))
    covariance[] <- parts$inflation * Matrix::crossprod(parts$psi * (parts$J %*% inverse))
    return(covariance)
  }
  J <- object$jacobian
  influence <- loss_psi(object$loss, weighted_residuals(object))
  A <- as.matrix(Matrix::crossprod(J, Matrix::Diagonal(x = influence$slope) %*% J))
  B <- as.matrix(Matrix::crossprod(Matrix::Diagonal(x = influence$psi) %*% J))
  root <- tryCatch(chol(A), error = function(e) NULL)
  if (is.null(root)) {
    warn_not_positive()
    return(covariance)
  }
  inverse_A <- chol2inv(root)
  covariance[] <- sandwich_inflation(object) * inverse_A %*% (B %*% inverse_A)
  covariance
}

warn_not_positive <- function() {
  warning("J^T diag(psi') J is not positive definite at the solution: standard errors are NA", call. = FALSE)
}

# n / (n - p), NaN without residual degrees of freedom
sandwich_inflation <- function(object) {
  if (object$df.residual > 0) object$nobs / object$df.residual else NaN
}

# Right-hand sides solved with A at a time: at most this many columns, and
# no more than keep a dense block over the observations under
# sandwich_block_bytes.
sandwich_block <- 256L
sandwich_block_bytes <- 2^26

# Positions 1..k in blocks for a fit of n observations.
sandwich_blocks <- function(k, n) {
  size <- max(1L, min(sandwich_block, as.integer(sandwich_block_bytes / (8 * max(n, 1)))))
  split(seq_len(k), (seq_len(k) - 1L) %/% size)
}

# What the sandwich takes without forming it: J, psi, n / (n - p) and a
# Cholesky factor of A with unit diagonal (A = S^-1 L L^T S^-1, as
# normal_factor() has it for J^T J), so that g^T V g = n / (n - p)
# ||diag(psi) J A^-1 g||^2 costs one sparse solve. NULL, with the warning,
# when A is not positive definite.
sandwich_parts <- function(object) {
  J <- object$jacobian
  influence <- loss_psi(object$loss, weighted_residuals(object))
  A <- Matrix::crossprod(J, Matrix::Diagonal(x = influence$slope) %*% J)
  d <- Matrix::diag(A)
  factor <- if (all(is.finite(d) & d > 0)) {
    s <- 1 / sqrt(d)
    positive_cholesky(Matrix::forceSymmetric(Matrix::Diagonal(x = s) %*% A %*% Matrix::Diagonal(x = s)))
  }
  if (is.null(factor)) {
    warn_not_positive()
    return(NULL)
  }
  list(J = J, psi = influence$psi, factor = factor, scale = s, inflation = sandwich_inflation(object))
}

# A^-1 G through the scaled factor. A dense right-hand side goes in as a
# dgeMatrix, which CHOLMOD takes without a conversion of its own.
sandwich_solve <- function(parts, G) {
  if (is.matrix(G)) G <- methods::new("dgeMatrix", x = as.double(G), Dim = dim(G))
  parts$scale * Matrix::solve(parts$factor, parts$scale * G, system = "A")
}

# g^T V g for each column g of G (free parameters x columns), V the
# sandwich covariance, in blocks of columns.
sandwich_quadratic <- function(parts, G) {
  k <- ncol(G)
  n <- nrow(parts$J)
  result <- numeric(k)
  for (block in sandwich_blocks(k, n)) {
    X <- sandwich_solve(parts, as.matrix(G[, block, drop = FALSE]))
    product <- methods::as(parts$J %*% X, "dgeMatrix")@x
    result[block] <- parts$inflation * .colSums((parts$psi * product)^2, n, length(block))
  }
  result
}

# The sandwich variances of the free estimates `chosen` (all when NULL).
sandwich_variances <- function(object, chosen = NULL) {
  names <- estimate_labels(object)
  m <- length(names)
  if (is.null(chosen)) chosen <- seq_len(m)
  if (m <= dense_limit) return(diag(sandwich_covariance(object))[chosen])
  parts <- sandwich_parts(object)
  if (is.null(parts)) return(stats::setNames(rep(NA_real_, length(chosen)), names[chosen]))
  variances <- numeric(length(chosen))
  for (block in sandwich_blocks(length(chosen), object$nobs)) {
    unit <- matrix(0, m, length(block))
    unit[cbind(chosen[block], seq_along(block))] <- 1
    variances[block] <- sandwich_quadratic(parts, unit)
  }
  stats::setNames(variances, names[chosen])
}

# The sandwich covariance on the pattern of the Cholesky factor of A (the
# pairs of parameters that share an observation, and the diagonal) as a
# symmetric sparse matrix: per block of columns, V E = n / (n - p)
# A^-1 B A^-1 E from two solves.
sandwich_selection <- function(object) {
  names <- estimate_labels(object)
  m <- length(names)
  parts <- sandwich_parts(object)
  if (is.null(parts)) {
    return(new("dsCMatrix", i = seq_len(m) - 1L, p = 0:m, x = rep(NA_real_, m), Dim = c(m, m),
               Dimnames = list(names, names), uplo = "L"))
  }
  L <- lower_factor(parts$factor)
  perm <- parts$factor@perm + 1L
  column <- rep.int(seq_len(m), diff(L@p))
  row <- perm[L@i + 1L]
  col <- perm[column]
  values <- numeric(length(row))
  for (block in sandwich_blocks(m, nrow(parts$J))) {
    unit <- matrix(0, m, length(block))
    unit[cbind(block, seq_along(block))] <- 1
    half <- parts$psi^2 * (parts$J %*% sandwich_solve(parts, unit))
    V <- as.matrix(parts$inflation * sandwich_solve(parts, Matrix::crossprod(parts$J, half)))
    here <- which(col %in% block)
    values[here] <- V[cbind(row[here], match(col[here], block))]
  }
  Matrix::sparseMatrix(i = pmax(row, col), j = pmin(row, col), x = values, dims = c(m, m),
                       dimnames = list(names, names), symmetric = TRUE)
}

# The IRLS weights of a robust fit, rho'(r_i^2 / a^2) at its (weighted)
# residuals: its minimum is the weighted least-squares fit with these
# weights (times its own), a fixed point of iteratively reweighted least
# squares, whose leverages, residual variance and influence measures are
# those that robust regression software reports.
irls_weights <- function(object) {
  r <- weighted_residuals(object)
  loss_rho(object$loss, r^2 / object$loss$scale^2)$first
}

# The variance of a new observation of weight 1: sigma^2, or for a robust
# fit that of its IRLS-weighted fit, sum w_i r_i^2 / (n - p), in which an
# outlier counts by its weight.
observation_variance <- function(object) {
  if (!robust(object$loss)) return(residual_variance(object))
  if (object$df.residual <= 0L) NaN else sum(irls_weights(object) * weighted_residuals(object)^2) / object$df.residual
}

warn_singular <- function() {
  warning("J^T J is singular at the solution (parameters not identifiable from the data): ",
          "standard errors are NA", call. = FALSE)
}

#' Covariance matrix of the estimates of a vorsel fit
#'
#' \eqn{\sigma^2 (J^T J)^{-1}} over the free parameters, where \eqn{J} is the
#' Jacobian at the solution and \eqn{\sigma^2} the residual sum of squares
#' divided by the residual degrees of freedom, computed from a sparse
#' Cholesky factorization of \eqn{J^T J}.
#'
#' A dense covariance matrix of `m` free parameters takes `8 m^2` bytes, so
#' for large fits it is built only on request. With `dense = FALSE` the
#' result holds only the entries of the covariance matrix on the pattern of
#' the Cholesky factor of \eqn{J^T J} (which includes every pair of
#' parameters that share an observation, and the whole diagonal), computed
#' without building anything dense: the other entries are not zero but
#' unknown.
#'
#' A robust fit (a `loss` of [vorsel()] other than `"linear"`) has the
#' sandwich (Huber) covariance at the minimum instead,
#' \eqn{n / (n - p) A^{-1} B A^{-1}} with \eqn{A = J^T diag(\psi') J} and
#' \eqn{B = J^T diag(\psi^2) J}, \eqn{\psi(r) = \rho'(r^2 / a^2) r}: valid
#' whatever the distribution of the errors (`NA` with a warning when
#' \eqn{A} is not positive definite). Up to 2000 free parameters it is
#' formed densely. Beyond, nothing of the size of the full matrix is formed
#' unless `dense = TRUE` asks for it: a sparse Cholesky factor of \eqn{A}
#' gives each variance from one solve (in blocks of columns), so that
#' [summary()], [confint()] and [predict()] cost one solve per free
#' parameter or predicted value, and `dense = FALSE` holds the entries on
#' the pattern of the factor of \eqn{A} (two solves per parameter). Each
#' solve yields a dense vector, so all the standard errors of \eqn{m}
#' parameters cost time of order \eqn{m^2}: about 20 s for the 10,000 of a
#' banded fit on the development machine. For a few parameters ask
#' `confint(fit, parm = )`, which solves for those alone.
#'
#' @param object A `"vorsel"` fit.
#' @param dense `TRUE` for the full covariance as a base matrix, `FALSE` for
#'   the sparse selection described above, or `NULL` (default): dense when
#'   there are at most 2000 free parameters.
#' @param ... Not used.
#' @return A symmetric matrix over the free parameters, with their names: a
#'   base matrix, or a `dsCMatrix` with `dense = FALSE`. When \eqn{J^T J} is
#'   singular at the solution its entries are `NA`, with a warning.
#' @examples
#' d <- subset(Puromycin, state == "treated")
#' fit <- vorsel(c(Vm = 200, K = 0.1), function(p) p[1] * d$conc / (p[2] + d$conc), obs = d$rate)
#' vcov(fit)
#' vcov(fit, dense = FALSE)
#' @importFrom stats vcov
#' @importClassesFrom Matrix dsCMatrix dtCMatrix triangularMatrix
#' @export
vcov.vorsel <- function(object, dense = NULL, ...) {
  if (any_at_bound(object)) return(covariance_within_bounds(object, dense))
  names <- estimate_labels(object)
  m <- length(names)
  if (is.null(dense)) dense <- m <= dense_limit
  if (!is.logical(dense) || length(dense) != 1L || is.na(dense)) {
    stop("`dense` must be TRUE, FALSE or NULL", call. = FALSE)
  }
  if (robust(object$loss)) {
    if (dense) return(sandwich_covariance(object))
    if (m > dense_limit) return(sandwich_selection(object))
    return(Matrix::forceSymmetric(Matrix::Matrix(sandwich_covariance(object), sparse = TRUE), "L"))
  }
  nf <- normal_factor(object$jacobian)
  if (dense) {
    covariance <- matrix(NA_real_, m, m, dimnames = list(names, names))
    if (is.null(nf)) {
      warn_singular()
      return(covariance)
    }
    inverse <- as.matrix(Matrix::solve(nf$factor, Matrix::Diagonal(m), system = "A"))
    covariance[] <- residual_variance(object) * inverse * outer(nf$scale, nf$scale)
    return(covariance)
  }
  if (is.null(nf)) {
    warn_singular()
    return(new("dsCMatrix", i = seq_len(m) - 1L, p = 0:m, x = rep(NA_real_, m), Dim = c(m, m),
               Dimnames = list(names, names), uplo = "L"))
  }
  L <- nf$L
  inverse <- .Call(C_vorsel_selected_inverse, L@p, L@i, L@x)
  # L's rows and columns are the parameters perm; scale each entry by the
  # scales of its row and column parameter, then map back to their order.
  column <- rep.int(seq_len(m), diff(L@p))
  scale <- nf$scale[nf$perm]
  values <- residual_variance(object) * inverse * scale[L@i + 1L] * scale[column]
  row <- nf$perm[L@i + 1L]
  col <- nf$perm[column]
  Matrix::sparseMatrix(i = pmax(row, col), j = pmin(row, col), x = values, dims = c(m, m),
                       dimnames = list(names, names), symmetric = TRUE)
}
