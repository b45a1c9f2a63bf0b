# The examples of ?nls, each run with vorsel() in place of nls(): the
# estimates must match those of nls() run to the accuracy of its arithmetic
# (or, where nls() stops with an error, the known solution). "plinear"
# fits are fitted in all their parameters at once, to the same solution.

nls_example_cases <- function() {
  DNase1 <- subset(datasets::DNase, Run == 1)
  Treated <- datasets::Puromycin[datasets::Puromycin$state == "treated", ]
  weighted.MM <- function(resp, conc, Vm, K) {
    pred <- (Vm * conc) / (K + conc)
    (resp - pred) / sqrt(pred)
  }
  lisTreat <- with(Treated, list(conc1 = conc[1], conc.1 = conc[-1], rate = rate))
  weighted.MM1 <- function(resp, conc1, conc.1, Vm, K) {
    conc <- c(conc1, conc.1)
    pred <- (Vm * conc) / (K + conc)
    (resp - pred) / sqrt(pred)
  }
  weighted.MM.grad <- function(resp, conc1, conc.1, Vm, K) {
    conc <- c(conc1, conc.1)
    K.conc <- K + conc
    dy.dV <- conc / K.conc
    dy.dK <- -Vm * dy.dV / K.conc
    pred <- Vm * dy.dV
    pred.5 <- sqrt(pred)
    dev <- (resp - pred) / pred.5
    Ddev <- -0.5 * (resp + pred) / (pred.5 * pred)
    attr(dev, "gradient") <- Ddev * cbind(Vm = dy.dV, K = dy.dK)
    dev
  }
  x <- 1:10
  y <- 2 * x + 3
  set.seed(27)
  yeps <- y + rnorm(length(y), sd = 0.01)
  set.seed(1)
  xe <- -(1:100) / 10
  ye <- 100 + 10 * exp(xe / 2) + rnorm(xe) / 10
  muscle <- MASS::muscle
  b <- c(th = 0.608, 28.963, -34.227)
  start <- list(xmid = 0, scal = 1)
  logistic <- list(Asym = 3, xmid = 0, scal = 1)
  list(
    fm1DNase1 = list(density ~ SSlogis(log(conc), Asym, xmid, scal), DNase1),
    fm2DNase1 = list(density ~ 1 / (1 + exp((xmid - log(conc)) / scal)), data = DNase1, start = start,
                     algorithm = "plinear"),
    fm3DNase1 = list(density ~ Asym / (1 + exp((xmid - log(conc)) / scal)), data = DNase1, start = logistic),
    fm4DNase1 = list(density ~ Asym / (1 + exp((xmid - log(conc)) / scal)), data = DNase1, start = logistic,
                     algorithm = "port"),
    Pur.wt = list(~ weighted.MM(rate, conc, Vm, K), data = Treated, start = list(Vm = 200, K = 0.1)),
    Pur.wt1 = list(~ weighted.MM1(rate, conc1, conc.1, Vm, K), data = lisTreat, start = list(Vm = 200, K = 0.1)),
    Pur.wt.grad = list(~ weighted.MM.grad(rate, conc1, conc.1, Vm, K), data = lisTreat,
                       start = list(Vm = 200, K = 0.1)),
    exact = list(y ~ a + b * x, data = data.frame(x, y), start = list(a = 0.12345, b = 0.54321), solution = c(a = 3, b = 2)),
    exact_scaleOffset = list(y ~ a + b * x, data = data.frame(x, y), start = list(a = 0.12345, b = 0.54321),
                             control = list(scaleOffset = 1, printEval = TRUE), solution = c(a = 3, b = 2)),
    jittered = list(yeps ~ a + b * x, data = data.frame(x, yeps), start = list(a = 0.12345, b = 0.54321)),
    nlmod = list(ye ~ Const + A * exp(B * xe), data = data.frame(xe, ye)),
    nlm2 = list(ye ~ Const + A * exp(B * xe), data = data.frame(xe, ye), control = stats::nls.control(nDcentral = TRUE, tol = 8e-8,
                                                                             warnOnly = TRUE)),
    musc.1 = list(Length ~ cbind(1, exp(-Conc / th)), muscle, start = list(th = 1), algorithm = "plinear"),
    musc.2 = list(Length ~ a[Strip] + b[Strip] * exp(-Conc / th), muscle,
                  start = list(a = rep(b[2], 21), b = rep(b[3], 21), th = b[[1]])))
}

# nls() on the same arguments, run to the accuracy of its arithmetic.
nls_example_reference <- function(arguments) {
  arguments$control <- stats::nls.control(tol = 1e-9, warnOnly = TRUE, minFactor = 1e-12, maxiter = 200,
                                          scaleOffset = 1)
  tryCatch(suppressWarnings(do.call(stats::nls, arguments)), error = function(e) NULL)
}

# What each example gives: "matches" nls(), or "differs": from nls()'s all-ones guess the default scaled damping follows
# the valley where B -> 0 and Const and A diverge (as nlsLM() does), while
# nls()'s Gauss-Newton steps and vorsel's damping = "identity" reach the
# solution.
nls_example_outcomes <- c(fm1DNase1 = "matches", fm2DNase1 = "matches", fm3DNase1 = "matches",
                          fm4DNase1 = "matches", Pur.wt = "matches", Pur.wt1 = "matches", Pur.wt.grad = "matches",
                          exact = "matches", exact_scaleOffset = "matches", jittered = "matches",
                          nlmod = "differs", nlm2 = "differs", musc.1 = "matches", musc.2 = "matches")

test_that("the examples of ?nls run with vorsel() and match nls()", {
  skip_if_not_installed("MASS")
  cases <- nls_example_cases()
  outcome <- character()
  for (name in names(cases)) {
    case <- cases[[name]]
    solution <- case$solution
    case$solution <- NULL
    reference <- NULL
    fit <- NULL
    utils::capture.output(fit <- suppressMessages(suppressWarnings(do.call(vorsel, case))))
    if (is.null(solution)) {
      reference <- nls_example_reference(case)
      solution <- coef(reference)
    }
    matches <- fit$converged && isTRUE(all.equal(coef(fit), solution, tolerance = 1e-6))
    outcome[name] <- if (matches) "matches" else "differs"
    if (matches && !is.null(reference)) {
      expect_relative(coef(summary(fit))[, 2], coef(summary(reference))[, 2], tolerance = 1e-4)
    }
  }
  expect_identical(outcome, nls_example_outcomes)
  nlmod <- cases$nlmod
  nlmod$control <- vorsel_control(damping = "identity")
  fit <- suppressWarnings(do.call(vorsel, nlmod))
  expect_equal(coef(fit), coef(nls_example_reference(cases$nlmod)), tolerance = 1e-6)
})
