// The settings of a fit: the drivers' opts[], the vrs_fit_options record
// and its defaults, and the arguments that a fit refuses before it starts.
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>

#include "solver/vrs.h"
#include "vrs_host.h"

namespace {

// The defaults for tau and the three thresholds, shared by the null-opts branch of read_options
// and by fit_options_default, so both paths start from the same values.
const double default_tau = VRS_INIT_MU;
const double default_eps = VRS_STOP_THRESH;

// Truncation toward zero; a double that no int can hold (or NaN) would make
// the plain conversion undefined, so it maps to the most negative int.
int solver_number(double value) {
  // NaN fails every comparison, so the negated test catches it along with values at or beyond
  // INT_MIN - 1 and INT_MAX + 1. For a 32-bit int both bounds are exact doubles, so 2147483647.9
  // passes while 1e10 and NaN give INT_MIN.
  if (!(value > static_cast<double>(INT_MIN) - 1.0 && value < static_cast<double>(INT_MAX) + 1.0))
    return INT_MIN;
  // Truncates toward zero: 3.9 gives 3 and -2.7 gives -2.
  return static_cast<int>(value);
}

}  // namespace

// The drivers' opts[]: identity damping and the floor step rule, the
// sign of delta choosing the difference (NaN: central).
vrs::fit_settings vrs::read_options(const double *opts) {
  // Read before the branch because the finite-difference fields below use delta on both paths.
  const double delta = opts == nullptr ? VRS_DIFF_DELTA : opts[4];
  // Value-initialised so that members never assigned below, such as lower and upper, start zeroed.
  fit_settings o = {};
  if (opts == nullptr) {
    o.tau = default_tau;
    o.eps1 = o.eps2 = o.eps3 = default_eps;
    o.eps2_sq = default_eps * default_eps;
    o.solver = VRS_SOLVER_CHOLMOD;
  } else {
    // Each threshold counts by its magnitude, so a negative entry acts like a positive one.
    o.tau = std::fabs(opts[0]);
    o.eps1 = std::fabs(opts[1]);
    o.eps2 = std::fabs(opts[2]);
    // Squaring the raw entry gives the same result as squaring its magnitude: -1e-3 and 1e-3 both
    // give 1e-6.
    o.eps2_sq = opts[2] * opts[2];
    o.eps3 = std::fabs(opts[3]);
    o.solver = solver_number(opts[5]);
  }
  o.damping = VRS_DAMPING_IDENTITY;
  // Only a positive delta selects forward differences. Zero, negative and NaN all fail the test,
  // so -1e-6 gives central differences with a step of 1e-6.
  o.fd_rule = delta > 0 ? VRS_FD_FORWARD : VRS_FD_CENTRAL;
  o.fd_step = VRS_FD_STEP_FLOOR;
  o.fd_delta = std::fabs(delta);
  // Unlike fd_delta, this keeps delta's sign.
  o.discovery_delta = delta;
  o.fd_scale = nullptr;
  o.quiet = false;
  o.reject_nonfinite = false;
  o.eps_gain = VRS_GAIN_UNCHECKED;
  o.relative = false;
  o.weights = nullptr;
  o.discovery = VRS_DISCOVERY_ONE_POINT;
  // Marks settings that came from opts[]; read_fit_options sets this false.
  o.drivers = true;
  o.loss = VRS_LOSS_LINEAR;
  o.loss_scale = 1.0;
  o.loss_func = nullptr;
  o.loss_data = nullptr;
  o.fail_nonfinite_start = false;
  o.eps_cosine = 0.0;
  o.damping_follows = false;
  o.geodesic = false;
  o.pcg_operator = VRS_PCG_AUTO;
  o.pcg_forcing = 0.0;
  o.blocks = nullptr;
  o.step = VRS_STEP_DAMPED;
  o.threads = 1;
  return o;
}

// Discovery steps forward by max(fd_delta, 1e-4 |p|) whatever the rule, so
// that an unknown starting at 0 is moved.
vrs::fit_settings vrs::read_fit_options(const vrs_fit_options *fo, char *refusal, size_t size) {
  vrs_fit_options defaults;
  vrs::fit_options_default(&defaults);
  // Written before any check, so refusal must hold at least one char. An empty string afterwards
  // means the record was accepted.
  refusal[0] = '\0';
  if (fo == nullptr) fo = &defaults;
  // Only the first failing check writes a message; the checks after it are not examined. Tests
  // written as !(x > 0) or !(x >= 0) also refuse NaN.
  if (fo->damping != VRS_DAMPING_IDENTITY && fo->damping != VRS_DAMPING_SCALED)
    std::snprintf(refusal, size, "unknown damping %d", fo->damping);
  else if (fo->fd_rule != VRS_FD_FORWARD && fo->fd_rule != VRS_FD_CENTRAL)
    std::snprintf(refusal, size, "unknown finite-difference rule %d", fo->fd_rule);
  else if (fo->fd_step != VRS_FD_STEP_FLOOR && fo->fd_step != VRS_FD_STEP_RELATIVE)
    std::snprintf(refusal, size, "unknown finite-difference step rule %d", fo->fd_step);
  else if (!(fo->fd_delta > 0.0) || !std::isfinite(fo->fd_delta))
    std::snprintf(refusal, size, "the finite-difference step fd_delta must be positive and finite");
  else if (!(fo->eps_gain >= 0.0) || !std::isfinite(fo->eps_gain))
    std::snprintf(refusal, size, "eps_gain must be finite and >= 0");
  else if (!(fo->eps_cosine >= 0.0) || !std::isfinite(fo->eps_cosine))
    std::snprintf(refusal, size, "eps_cosine must be finite and >= 0");
  else if (fo->step != VRS_STEP_DAMPED && fo->step != VRS_STEP_TRUST_REGION)
    std::snprintf(refusal, size, "unknown step rule %d", fo->step);
  else if (fo->discovery != VRS_DISCOVERY_ONE_POINT && fo->discovery != VRS_DISCOVERY_TWO_POINT)
    std::snprintf(refusal, size, "unknown pattern discovery %d", fo->discovery);
  else if (!vrs::make_linear_solver(fo->solver))
    std::snprintf(refusal, size, "unknown linear solver %d", fo->solver);
  else if (fo->loss < VRS_LOSS_LINEAR || fo->loss > VRS_LOSS_USER)
    std::snprintf(refusal, size, "unknown loss %d", fo->loss);
  else if (fo->loss == VRS_LOSS_USER && fo->loss_func == nullptr)
    std::snprintf(refusal, size, "loss VRS_LOSS_USER needs loss_func");
  else if (!(fo->loss_scale > 0.0) || !std::isfinite(fo->loss_scale))
    std::snprintf(refusal, size, "the loss scale loss_scale must be positive and finite");
  else if (fo->pcg_operator != VRS_PCG_AUTO && fo->pcg_operator != VRS_PCG_JACOBIAN &&
           fo->pcg_operator != VRS_PCG_NORMAL && fo->pcg_operator != VRS_PCG_SCHUR)
    std::snprintf(refusal, size, "unknown pcg_operator %d", fo->pcg_operator);
  else if (!(fo->pcg_forcing >= 0.0 && fo->pcg_forcing < 1.0))
    std::snprintf(refusal, size, "pcg_forcing must be >= 0 and < 1");
  else if (fo->threads < 1)
    std::snprintf(refusal, size, "threads must be >= 1");
  // A refused record still yields well-formed settings, built from the defaults; the caller must
  // check refusal[0] to learn that its own record was not used.
  if (refusal[0] != '\0') fo = &defaults;
  fit_settings o = {};
  o.tau = std::fabs(fo->tau);
  o.eps1 = std::fabs(fo->eps1);
  o.eps2 = std::fabs(fo->eps2);
  // Squared from the raw eps2, so the sign of eps2 does not change eps2_sq.
  o.eps2_sq = fo->eps2 * fo->eps2;
  o.eps3 = std::fabs(fo->eps3);
  o.solver = fo->solver;
  o.damping = fo->damping;
  o.fd_rule = fo->fd_rule;
  o.fd_step = fo->fd_step;
  o.fd_delta = fo->fd_delta;
  // fd_delta has passed the positive-and-finite check, so discovery_delta is positive here, unlike
  // the signed value read_options can give.
  o.discovery_delta = fo->fd_delta;
  o.fd_scale = fo->fd_scale;
  // The record's int flags become bools by a nonzero test.
  o.quiet = fo->quiet != 0;
  o.reject_nonfinite = fo->reject_nonfinite != 0;
  o.lower = fo->lower;
  o.upper = fo->upper;
  o.eps_gain = fo->eps_gain;
  o.relative = fo->relative != 0;
  o.weights = fo->weights;
  o.discovery = fo->discovery;
  o.drivers = false;
  o.loss = fo->loss;
  o.loss_scale = fo->loss_scale;
  o.loss_func = fo->loss_func;
  o.loss_data = fo->loss_data;
  o.fail_nonfinite_start = fo->fail_nonfinite_start != 0;
  o.eps_cosine = fo->eps_cosine;
  o.damping_follows = fo->damping_follows != 0;
  o.geodesic = fo->geodesic != 0;
  o.pcg_operator = fo->pcg_operator;
  o.pcg_forcing = fo->pcg_forcing;
  o.blocks = fo->blocks;
  o.step = fo->step;
  o.threads = fo->threads;
  return o;
}

void vrs::fit_options_default(vrs_fit_options *settings) {
  // vrs::require is called on the pointer before any field is written.
  vrs::require(settings, "vrs_fit_options_default", "options");
  settings->tau = default_tau;
  settings->eps1 = settings->eps2 = settings->eps3 = default_eps;
  settings->solver = VRS_SOLVER_CHOLMOD;
  settings->damping = VRS_DAMPING_IDENTITY;
  settings->fd_rule = VRS_FD_FORWARD;
  settings->fd_step = VRS_FD_STEP_FLOOR;
  settings->fd_delta = VRS_DIFF_DELTA;
  settings->fd_scale = nullptr;
  settings->quiet = 0;
  settings->reject_nonfinite = 0;
  settings->lower = nullptr;
  settings->upper = nullptr;
  settings->eps_gain = VRS_GAIN_UNCHECKED;
  settings->relative = 0;
  settings->discovery = VRS_DISCOVERY_ONE_POINT;
  settings->weights = nullptr;
  settings->loss = VRS_LOSS_LINEAR;
  settings->loss_scale = 1.0;
  settings->loss_func = nullptr;
  settings->loss_data = nullptr;
  settings->fail_nonfinite_start = 0;
  settings->eps_cosine = 0.0;
  settings->damping_follows = 0;
  settings->geodesic = 0;
  settings->pcg_operator = VRS_PCG_AUTO;
  settings->pcg_forcing = 0.0;
  settings->blocks = nullptr;
  settings->step = VRS_STEP_DAMPED;
  settings->threads = 1;
}

// The first four refusals, and their words, are those of the drivers'
// documented interface; the others keep a broken call from reaching
// memory that is not there.
const char *vrs::refusal(const problem &pr, const fit_settings &s, char *buffer, size_t size) {
  // The checks run in order and only the first failure is written. The buffer is returned on a
  // refusal and nullptr on acceptance. For example, n = 3 with m = 5 gives the first message.
  if (pr.n < pr.m) {
    std::snprintf(buffer, size, "vrs_core(): cannot solve a problem with fewer measurements [%d] than unknowns [%d]",
                  pr.n, pr.m);
  } else if (pr.nconvars < 0) {
    std::snprintf(buffer, size, "vrs_core(): number of variables to be kept constant must be non negative ([%d])",
                  pr.nconvars);
  } else if (pr.jacfuncs->fjac_ccs == nullptr && pr.jacfuncs->fjac_crs == nullptr &&
             pr.jac_mode == VRS_JAC_ANALYTIC) {
    std::snprintf(buffer, size, "vrs_core(): a function computing the Jacobian should be supplied!");
  } else if ((pr.jacfuncs->fjac_ccs != nullptr || pr.jacfuncs->fjac_crs != nullptr) && pr.Jnnz < 1) {
    std::snprintf(buffer, size,
                  "vrs_core(): invalid Jacobian size speficied, number of nonzero elements must be positive! [%d]",
                  pr.Jnnz);
  } else if (pr.nconvars > pr.m) {
    // Refuses holding more unknowns constant than there are, for example 6 of 5.
    std::snprintf(buffer, size, "vrs_core(): cannot hold %d of %d unknowns constant", pr.nconvars, pr.m);
  } else if (pr.func == nullptr) {
    std::snprintf(buffer, size, "vrs_core(): no objective function given");
  } else if (pr.p == nullptr && pr.m > 0) {
    // p may be null only when there are no unknowns.
    std::snprintf(buffer, size, "vrs_core(): no parameters p given");
  } else {
    // The null test sits in the loop condition, so a null weights pointer skips the loop. The
    // check below allows zero weights and refuses negative, infinite or NaN ones; the message
    // numbers weights from 1.
    for (int i = 0; s.weights != nullptr && i < pr.n; ++i)
      if (!(s.weights[i] >= 0.0 && s.weights[i] <= DBL_MAX)) {
        std::snprintf(buffer, size, "weight %d is negative, infinite or NaN", i + 1);
        return buffer;
      }
    // Starting at nconvars leaves the kept unknowns' entries unchecked. A block number of 0
    // passes; only negative numbers are refused.
    for (int i = pr.nconvars; s.blocks != nullptr && i < pr.m; ++i)
      if (s.blocks[i] < 0) {
        std::snprintf(buffer, size, "blocks[%d] is %d: block numbers are positive, 0 for a kept unknown", i + 1,
                      s.blocks[i]);
        return buffer;
      }
    // Reached only when every check has passed.
    return nullptr;
  }
  // Reached from any of the first seven refusals, each of which has already filled the buffer.
  return buffer;
}
