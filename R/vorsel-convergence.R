#' How a vorsel fit converges: damping and stopping rules
#'
#' Every iteration of [vorsel()] solves the damped normal equations
#' \eqn{(J^T J + \mu D) \Delta p = J^T e} for a step, evaluates the model at
#' the trial point, and accepts the step when it lowers the sum of squares
#' or rejects it and solves a shorter one. The options of [vorsel_control()]
#' set how \eqn{\mu} is found, the damping and the thresholds of the
#' stopping rules.
#'
#' @section Trust region and Levenberg-Marquardt:
#' With `method = "trust_region"` (the default with the scaled damping)
#' \eqn{\mu} is chosen at every
#' try so that the step's length \eqn{\|D^{1/2} \Delta p\|}{||D^(1/2) dp||}
#' matches a trust region (More's rule: each trial \eqn{\mu} a
#' factorization; the search starts from the last one's share of its bound
#' and steps from a rejected step's factor, about 2 per iteration on the
#' NIST problems). The region doubles past the step when the sum of
#' squares falls by at least 3/4 of the reduction the linear model predicts
#' (or the step was undamped), halves when it falls by less than 1/4, and
#' halves below the step's length when a step is rejected. Where the
#' Gauss-Newton step fits in the region it is taken undamped. The first
#' step is the Gauss-Newton step whatever its length, kept when the sum of
#' squares falls by at least 1/4 of its predicted reduction; otherwise the
#' region starts at the start's length \eqn{\|D^{1/2} p\|}{||D^(1/2) p||}. In
#' curved valleys (the NIST problems MGH10 and MGH17, say) this takes a
#' fraction of the iterations of `method = "levenberg_marquardt"`, which
#' starts \eqn{\mu} at `tau`, lowers it after a successful step (by up to 3)
#' and raises it (by 2, 4, 8, ...) after a failed one, with one
#' factorization per try. Fits with bounds, and with `damping = "identity"`
#' unless `method` says otherwise, use `"levenberg_marquardt"`; so do fits
#' whose steps come from conjugate gradients (`solver = "pcg"` or a choice
#' of `"auto"`): approximate (`pcg_forcing > 0`), their lengths are no
#' ground for a search for \eqn{\mu}; solved in full, a search that starts
#' from the undamped system costs many times the iterations
#' (`trace = TRUE` says so).
#' `geodesic = TRUE` adds half the geodesic acceleration to each step (one
#' more model evaluation per try).
#'
#' @section Damping:
#' With `damping = "scaled"` (the default, Marquardt's scaling) \eqn{D} is
#' the diagonal of \eqn{J^T J}, or 0.9 times \eqn{D} at the last point when
#' that is larger (a curvature met far from the solution fades), so each
#' parameter is damped relative to its own curvature and the fit does not depend on the
#' units of the parameters; with `method = "levenberg_marquardt"` the damping
#' starts at `tau` (default `2.5e-6`) times each parameter's diagonal entry.
#' With `damping = "identity"` \eqn{D = I}, and \eqn{\mu} starts at `tau`
#' (default `1e-3`) times the largest diagonal entry of \eqn{J^T J}. Larger
#' `tau` starts with shorter, gradient-like steps.
#'
#' The scaled damping takes fewer iterations on problems whose parameters
#' differ by orders of magnitude in scale. It can leave a parameter nearly
#' undamped at the start when its column of \eqn{J} is nearly a combination
#' of the others (the amplitude of a source that a field of unknowns can
#' partly mimic, as in the heat-source problem of
#' `vignette("large-sparse", package = "vorsel")`), and it damps the smooth
#' modes of such a field far beyond their curvature: with
#' `method = "levenberg_marquardt"` the first steps may then carry the fit
#' to another local minimum (pass `damping = "identity"` with a small `tau`
#' there). The trust region's first Gauss-Newton step avoids that. The measurements behind these
#' defaults are in `bench/README.md` of the package's sources.
#'
#' @section Stopping rules:
#' The fit stops at the first of these rules that holds; the result's
#' `reason` is the rule's number and `message` says it in words:
#' * rule 1, a small gradient: the largest entry of \eqn{|J^T e|} is at
#'   most `eps1` times its value at the start (with `relative = FALSE`: at
#'   most `eps1`);
#' * rule 2, a small relative step:
#'   \eqn{\|\Delta p\|^2 \le \mathrm{eps2}^2 \|p\|^2}{||dp||^2 <= eps2^2 ||p||^2};
#' * rule 3, the iteration limit `maxiter`;
#' * rule 4, singular normal equations;
#' * rule 5, no step lowers the sum of squares;
#' * rule 6, a small sum of squares: at most `eps3` times the sum of
#'   squares at the start (with `relative = FALSE`: at most `eps3`);
#' * rule 7, non-finite model values at a trial point (the C interface's
#'   rule: `vorsel()` takes such a point as a step too long and raises the
#'   damping, so it ends by rule 5 at worst);
#' * rule 9, no step can lower the sum of squares beyond its rounding
#'   error.
#'
#' With `eps_gain > 0` (the default `1e-4`) the fit also asks the step it
#' has just solved how much it would lower the sum of squares: the reduction
#' \eqn{\Delta p^T (J^T e + \mu D \Delta p)} that the linearised model
#' predicts. A small gradient (rule 1) ends the fit only once that
#' reduction is at most `eps_gain` times the sum of squares, or no step
#' lowers the sum of squares at all: where the model fits the data all but
#' exactly, the gradient shrinks with the residuals, so a gradient small
#' against its start says little about how far the sum of squares is from
#' its minimum, and with it sigma and every standard error. (With no more
#' observations than free parameters there is no sigma, and the minimum is
#' a zero sum of squares that every step predicts to remove in full: there
#' the gradient alone decides rule 1.) A step whose predicted reduction is
#' at most \eqn{\sqrt{n}} times the machine epsilon times the sum of
#' squares, the usual rounding error of a sum of \eqn{n} squares, ends the
#' fit by rule 9: whether its trial point is lower would be decided by
#' rounding alone. `eps_gain = 0` turns both off, as in the C drivers.
#'
#' With `relative = TRUE` (the default) "small" is measured against the
#' problem itself, so that the same defaults serve data of any scale (a
#' decay measured in units of 1e-8 as well as one in units of 1e6). Rule 2
#' is relative to the size of the parameters either way. Rule 1 also asks,
#' either way, that every column of the Jacobian be within a cosine of 1e-8
#' of orthogonal to the residuals, a test that no scaling changes: a
#' gradient small only against an enormous one at a far start is no
#' minimum.
#'
#' @section Convergence:
#' `converged` is `TRUE` when the estimates are a solution by these rules:
#' the fit stopped by rule 1, 6 or 9, or by rule 2 after at least one step
#' had lowered the sum of squares. A step that is small only because the
#' damping grew while no step lowered the sum of squares (a wrong Jacobian,
#' for instance) is no solution: the message then says that no step reduced
#' the sum of squares. The exception is a start that is a minimum already
#' (a refit from its own estimates): when every column of the Jacobian is
#' orthogonal to the residuals within a cosine of 1e-6 the fit has
#' converged, and the message says that the start is a minimum. A claimed
#' solution other than a small sum of squares (without bounds) is checked
#' against the model, with `jac` or by central or forward differences over
#' a given or discovered pattern (a pattern discovered at the start lacks
#' every derivative lost there to rounding): its slope along one direction
#' that moves every free parameter (two evaluations of `fn`, not in
#' `counts`) must agree with the Jacobian's, else the fit has not converged
#' and the message names the columns that disagree (up to 50 parameters). A fit
#' whose sum of squares is not finite at the start (residuals or weights
#' beyond double precision) fails at once. Every fit that did not converge
#' (rule 2 without progress, a failed check, the iteration limit, rules 4
#' and 5) ends with a warning, and [summary.vorsel()] of it warns
#' again.
#'
#' A converged fit is a local minimum: a fit that wandered to the wrong one
#' also stops by a small step. Check the estimates, as with any nonlinear
#' fit, and try another start or damping when they make no sense.
#'
#' @section Progress:
#' `trace = TRUE` prints the sum of squares whenever a model evaluation
#' lowers it, with the time taken, for watching long fits.
#'
#' @seealso [vorsel()], [vorsel_control()].
#' @examples
#' d <- subset(Puromycin, state == "treated")
#' fit <- vorsel(rate ~ Vm * conc / (K + conc), data = d, start = c(Vm = 200, K = 0.1))
#' fit[c("reason", "message", "converged", "iterations")]
#'
#' # The same fit with the damping mu I and progress output
#' fit <- vorsel(rate ~ Vm * conc / (K + conc), data = d, start = c(Vm = 200, K = 0.1),
#'               control = vorsel_control(damping = "identity", trace = TRUE))
#'
#' # Too few iterations: not converged, with a warning
#' vorsel(rate ~ Vm * conc / (K + conc), data = d, start = c(Vm = 200, K = 0.1),
#'        control = vorsel_control(maxiter = 2))
#' @name vorsel-convergence
NULL
