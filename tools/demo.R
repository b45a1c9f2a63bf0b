# Demo: the two-dimensional Bratu problem -Laplace(u) = lambda exp(u) on the
# unit square, u = 0 on the boundary, discretised by finite differences on
# a 317 x 317 grid: 100,489 unknowns, 100,489 equations, solved as a
# least-squares fit of the residuals to zero with an analytic sparse
# Jacobian.
suppressPackageStartupMessages({
  library(vorsel)
  library(Matrix)
})

k <- 317
lambda <- 6
h <- 1 / (k + 1)
second_difference <- bandSparse(k, k, -1:1, list(rep(-1, k - 1), rep(2, k), rep(-1, k - 1)))
laplacian <- as(kronecker(Diagonal(k), second_difference) + kronecker(second_difference, Diagonal(k)),
                "CsparseMatrix") / h^2
diagonal <- which(laplacian@i == rep(seq_len(k * k) - 1L, diff(laplacian@p)))

# residuals (4 u_ij - the four neighbours) / h^2 - lambda exp(u_ij)
bratu <- function(u) as.vector(laplacian %*% u) - lambda * exp(u)
bratu_jacobian <- function(u) {
  J <- laplacian
  J@x[diagonal] <- J@x[diagonal] - lambda * exp(u)
  J
}

cat(sprintf("Bratu problem on a %d x %d grid: %d unknowns, %d nonzeros in the Jacobian\n", k, k, k * k,
            length(laplacian@x)))
started <- proc.time()[["elapsed"]]
fit <- vorsel(numeric(k * k), bratu, bratu_jacobian, control = vorsel_control(tau = 1e-9))
elapsed <- proc.time()[["elapsed"]] - started

cat(sprintf("start sum of squares:  %.6g\n", fit$ss_start))
cat(sprintf("final sum of squares:  %.6g\n", fit$ss_final))
cat(sprintf("iterations:            %d\n", fit$iterations))
cat(sprintf("stopping rule:         %s\n", fit$message))
cat(sprintf("evaluations:           %d of the model, %d of the Jacobian, %d linear solves\n",
            as.integer(fit$counts[["fn"]]), as.integer(fit$counts[["jac"]]), as.integer(fit$counts[["solve"]])))
cat(sprintf("largest residual:      %.3g\n", max(abs(residuals(fit)))))
cat(sprintf("max u (centre):        %.6f\n", max(coef(fit))))
cat(sprintf("time taken:            %.1f s\n", elapsed))
