# The heat-source problem of bench/README.md and of the vignette "Large
# sparse problems": the temperature on a k x k grid of a plate and the four
# parameters of a Gaussian source, from the 5-point Poisson equations and
# n_obs noisy measurements. Kept identical to the vignette's code; the
# benchmarks of the fit time (bench/heat_source.R), of the damping
# (bench/damping.R) and of the standard errors (bench/standard_errors.R) run it.
heat_source_problem <- function(k, n_obs, seed = 1) {
  h <- 1 / (k + 1)
  grid <- expand.grid(x = seq_len(k) * h, y = seq_len(k) * h)
  second_difference <- bandSparse(k, k, -1:1, list(rep(-1, k - 1), rep(2, k), rep(-1, k - 1)))
  laplacian <- as(kronecker(Diagonal(k), second_difference) +
                    kronecker(second_difference, Diagonal(k)), "CsparseMatrix") / h^2

  bump <- function(theta) {
    r2 <- (grid$x - theta[["cx"]])^2 + (grid$y - theta[["cy"]])^2
    theta[["amp"]] * exp(-r2 / (2 * theta[["width"]]^2))
  }
  bump_derivatives <- function(theta) {
    s <- bump(theta)
    w <- theta[["width"]]
    dx <- grid$x - theta[["cx"]]
    dy <- grid$y - theta[["cy"]]
    cbind(s / theta[["amp"]], s * dx / w^2, s * dy / w^2, s * (dx^2 + dy^2) / w^3)
  }

  # simulated measurements of the true field
  set.seed(seed)
  truth <- c(amp = 500, cx = 0.3, cy = 0.6, width = 0.08)
  u_true <- as.vector(solve(laplacian, bump(truth)))
  at <- sort(sample(k * k, n_obs))
  noise <- 0.002 * max(u_true)
  measured <- u_true[at] + rnorm(n_obs, sd = noise)

  # parameters: the source, then the grid values
  theta_of <- function(p) p[1:4]
  u_of <- function(p) p[-(1:4)]
  model <- function(p) {
    u <- u_of(p)
    c(as.vector(laplacian %*% u) - bump(theta_of(p)), u[at] / noise)
  }
  obs <- c(numeric(k * k), measured / noise)

  # One Jacobian for the whole fit: four full source columns, then the
  # Laplacian over the equations and 1 / noise at the measured points.
  pick <- sparseMatrix(i = seq_len(n_obs), j = at, x = 1 / noise, dims = c(n_obs, k * k))
  source_columns <- sparseMatrix(i = rep(seq_len(k * k), 4), j = rep(1:4, each = k * k), x = 1,
                                 dims = c(k * k + n_obs, 4))
  J <- as(cbind(source_columns, rbind(laplacian, pick)), "CsparseMatrix")
  rows <- seq_len(k * k)
  jacobian <- function(p) {
    target <- -bump_derivatives(theta_of(p))
    for (j in 1:4) {
      stored <- J@x[J@p[j] + rows]
      add_assign_col_inplace(J, rows, j, target[, j] - stored, validate = FALSE)
    }
    J
  }
  start <- c(c(amp = 200, cx = 0.5, cy = 0.5, width = 0.15), numeric(k * k))
  names(start)[-(1:4)] <- sprintf("u%d", rows)
  list(model = model, jacobian = jacobian, obs = obs, start = start)
}
