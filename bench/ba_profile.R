# Where vorsel's time goes on a bundle-adjustment problem, without a
# profiler: one fit per linear solver with the callbacks and CHOLMOD timed
# (ba_vorsel.R's profile), and the parts of an iteration one by one on the
# start's Jacobian: the set-up of J^T J and of its quad lists (once per
# fit), J^T J and J^T e (every iteration), and each linear solver's
# analysis (once) and factorization with solve (every try) on J^T J with
# damping 1e-4 diag(J^T J), through the package's timed linear solve.
#   Rscript bench/ba_profile.R SHIM.so FILE SOLVER_CODE...
args <- commandArgs(TRUE)
suppressPackageStartupMessages(library(vorsel))
dyn.load(args[1])
file <- args[2]
solvers <- as.integer(args[-(1:2)])
ne <- .Call("ba_vorsel_replay", file, 3L, PACKAGE = "ba_vorsel")
cat(sprintf("normal equations: set-up of J^T J %.3f s, its quad lists %.3f s (once); J^T J %.1f ms, J^T e %.1f ms (each iteration); %d entries in its lower triangle\n",
            ne$setup_seconds, ne$quads_seconds, 1000 * ne$AtA_seconds, 1000 * ne$Atx_seconds, as.integer(ne$AtA_nnz)))
diagonal <- ne$colptr[-length(ne$colptr)] + 1L  # the diagonal heads each column of the lower triangle
values <- ne$values
values[diagonal] <- values[diagonal] * (1 + 1e-4)
linear_solve <- getNativeSymbolInfo("C_vorsel_linear_solve", "vorsel")
for (s in solvers) {
  out <- .Call(linear_solve, ne$colptr, ne$rowidx, values, ne$gradient, s, NULL, 3L)
  cat(sprintf("linear solver %d (%s): analysis %.3f s, factorization and solve %s s\n", s, paste(out[[3]], collapse = " "),
              out[[2]][1], paste(sprintf("%.3f", out[[2]][-1]), collapse = ", ")))
}
