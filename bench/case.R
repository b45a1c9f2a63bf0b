# One benchmark case in its own process:
#   Rscript bench/case.R SOLVER PROBLEM SIZE
# prints "RESULT solver=... problem=... m=... time=... ss0=... ss=... ..."
# where time is the wall time of the solver call alone (the problem and its
# Jacobian function are built before the clock starts) and ss is the sum of
# squares at the returned point, computed by the problem's own residuals.
# The environment variable BENCH_SHIM names the compiled vorsel shim.

source(file.path(local({
  a <- commandArgs(FALSE)
  dirname(normalizePath(sub("^--file=", "", a[grepl("^--file=", a)][1])))
}), "problems.R"))

settings <- read_settings()

with_gradient <- function(P, dense_jac) {
  function(x) structure(P$residuals(x), gradient = dense_jac(x))
}

# Each runner fits P from P$start and returns the fitted x with the
# solver's own counts; the clock runs around this call only.
runners <- list(
  vorsel_r = function(P) {
    jac <- sparse_jacobian(P)
    ctl <- vorsel::vorsel_control(maxiter = settings$itmax, eps1 = settings$gtol,
                                  eps2 = settings$xtol, eps3 = 0)
    timed(fit <- vorsel::vorsel(P$start, P$residuals, jac, control = ctl))
    list(x = fit$par, iters = fit$iterations, nfev = fit$counts[["fn"]],
         njev = fit$counts[["jac"]], status = paste("reason", fit$reason))
  },
  vorsel_c = function(P) {
    shim <- Sys.getenv("BENCH_SHIM")
    loadNamespace("vorsel")
    dyn.load(shim)
    out <- .Call("bench_vorsel_fit", problem, as.integer(size),
                 PACKAGE = tools::file_path_sans_ext(basename(shim)))
    clock$time <- out$time
    list(m = out$m, ss = out$ss, ss0 = out$ss0, iters = out$iters, nfev = out$nfev, njev = out$njev,
         status = paste("reason", out$reason))
  },
  nls.lm = function(P) {
    jac <- dense_jacobian(P)
    ctl <- minpack.lm::nls.lm.control(ftol = settings$ftol, ptol = settings$xtol,
                                      maxiter = settings$itmax)
    timed(fit <- minpack.lm::nls.lm(P$start, fn = P$residuals, jac = jac, control = ctl))
    list(x = fit$par, iters = fit$niter, status = paste("info", fit$info))
  },
  gsl_lm = function(P) gsl_large(P, "lm"),
  gsl_cgst = function(P) gsl_large(P, "cgst"),
  nlfb = function(P) {
    resjac <- with_gradient(P, dense_jacobian(P))
    ctl <- list(femax = 10 * settings$itmax, jemax = settings$itmax)
    timed(fit <- nlsr::nlfb(P$start, resfn = P$residuals, jacfn = resjac, control = ctl))
    list(x = fit$coefficients, iters = fit$jeval, nfev = fit$feval, njev = fit$jeval,
         status = "done")
  },
  nls = function(P) {
    model <- with_gradient(P, dense_jacobian(P))
    ctl <- stats::nls.control(maxiter = settings$itmax, tol = 1e-8, scaleOffset = 1,
                              warnOnly = TRUE)
    timed(fit <- stats::nls(~ model(p), start = list(p = P$start), control = ctl))
    list(x = stats::coef(fit), iters = fit$convInfo$finIter,
         status = gsub(" ", "_", fit$convInfo$stopMessage))
  }
)

gsl_large <- function(P, algorithm) {
  jac <- sparse_jacobian(P)
  ctl <- gslnls::gsl_nls_control(maxiter = settings$itmax, xtol = settings$xtol,
                                 ftol = settings$ftol, gtol = settings$gtol)
  start <- stats::setNames(P$start, paste0("x", seq_len(P$m)))
  timed(fit <- gslnls::gsl_nls_large(P$residuals, y = numeric(P$m), start = start,
                                     algorithm = algorithm, jac = jac, control = ctl))
  list(x = unname(stats::coef(fit)), iters = fit$convInfo$finIter,
       status = gsub(" ", "_", fit$convInfo$stopMessage))
}

clock <- new.env()
timed <- function(expr) {
  t0 <- Sys.time()
  force(expr)
  clock$time <- as.double(Sys.time() - t0, units = "secs")
  invisible()
}

args <- commandArgs(TRUE)
solver <- args[1]; problem <- args[2]; size <- as.numeric(args[3])
if (!solver %in% names(runners)) stop("unknown solver ", solver)
# The compiled driver states the problem itself: the R statement (start and
# pattern, 32 bytes per unknown) would only add to the peak it measures.
P <- if (solver == "vorsel_c") NULL else make_problem(problem, size)
res <- runners[[solver]](P)
m <- if (is.null(P)) res$m else P$m
if (is.null(res$ss)) {
  res$ss0 <- sum(P$residuals(P$start)^2)
  res$ss <- sum(P$residuals(as.numeric(res$x))^2)
}
fields <- c(solver = solver, problem = problem, m = format(m, scientific = FALSE),
            n = format(m, scientific = FALSE),
            time = format(clock$time, digits = 6), ss0 = format(res$ss0, digits = 17),
            ss = format(res$ss, digits = 17),
            iters = if (is.null(res$iters)) NA else res$iters,
            nfev = if (is.null(res$nfev)) NA else res$nfev,
            njev = if (is.null(res$njev)) NA else res$njev,
            status = gsub("[[:space:]]+", "_", res$status))
cat("RESULT", paste0(names(fields), "=", fields), "\n")
