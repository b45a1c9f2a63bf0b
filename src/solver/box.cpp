// The box of a bounded fit. Every step starts as the damped Gauss-Newton
// step of all free unknowns. An unknown on a bound whose step points out
// of the box is then held there (its row and column of J^T J cut, its J^T e
// zeroed) and the others are solved again, until no unknown on a bound is
// pushed out; unknowns inside the box whose step crosses a bound are
// stopped at it (projection). The step is judged by the reduction that the
// linear model predicts for it. As the damping grows the step turns into a
// short projected-gradient step, which lowers the sum of squares unless
// the point satisfies the optimality conditions of the box; so the
// gradient test of the stopping rules looks only at the unknowns that are
// not on a bound with the gradient pointing out (active).
#include <cmath>
#include <cstring>

#include "solver/vrs.h"
#include "vrs_host.h"

namespace {

const int max_hold_rounds = 8;

// Cuts the rows and columns of the newly held unknowns out of J^T J (the
// diagonal stays) and zeroes their J^T e, so their step is 0.
void hold_unknowns(vrs::fit_state &f) {
  vrs::fit_storage &st = f.st;
  const char *newly = st.newly_held.get() + f.nconvars;
  const vrs_ccsm *JtJ = &st.JtJ.rec;
  for (int j = 0; j < f.nfree; ++j) {
    for (int q = JtJ->colptr[j]; q < JtJ->colptr[j + 1]; ++q) {
      const int r = JtJ->rowidx[q];
      if (r != j && (newly[j] || newly[r])) JtJ->val[q] = 0.0;
    }
    if (newly[j]) st.JtE[f.nconvars + j] = 0.0;
  }
}

// Solves for the step at the damping in place, holding the unknowns on a
// bound that the step pushes out of the box, round after round; false if
// a solve fails or the first step is not finite.
bool solve_held(vrs::fit_state &f, const double *p, vrs::bounded_try *result) {
  vrs::fit_storage &st = f.st;
  double *Dp = st.Dp.get(), *JtE = st.JtE.get();
  const double *lower = st.lower.get(), *upper = st.upper.get();
  char *held = st.held.get(), *newly = st.newly_held.get();
  for (int i = f.nconvars; i < f.m; ++i) held[i] = 0;
  for (int round = 0;; ++round) {
    if (!vrs::solve_system(f, JtE + f.nconvars, Dp + f.nconvars)) return false;
    if (round == 0) {
      result->solved_L2 = vrs::squared_norm(Dp, f.m);
      if (!std::isfinite(result->solved_L2)) return false;
    }
    bool any = false;
    for (int i = f.nconvars; i < f.m; ++i) {
      newly[i] = !held[i] && ((p[i] <= lower[i] && Dp[i] < 0.0) || (p[i] >= upper[i] && Dp[i] > 0.0));
      if (newly[i]) held[i] = 1;
      any = any || newly[i];
    }
    // after the last round the unknowns still pushed out are projected
    if (!any || round == max_hold_rounds) return true;
    hold_unknowns(f);
  }
}

// Zeroes the step of the held unknowns and stops the others at the box:
// pDp = p + Dp within the bounds.
void project_step(vrs::fit_state &f, const double *p, vrs::bounded_try *result) {
  vrs::fit_storage &st = f.st;
  double *Dp = st.Dp.get(), *pDp = st.pDp.get();
  const double *lower = st.lower.get(), *upper = st.upper.get(), *g = st.JtE_saved.get();
  const char *held = st.held.get();
  for (int i = f.nconvars; i < f.m; ++i) {
    if (held[i]) {
      Dp[i] = 0.0;
      result->held_inwards = result->held_inwards || (p[i] <= lower[i] && g[i] > 0.0) ||
                             (p[i] >= upper[i] && g[i] < 0.0);
    }
    pDp[i] = p[i] + Dp[i];
    if (pDp[i] < lower[i]) {
      pDp[i] = lower[i];
    } else if (pDp[i] > upper[i]) {
      pDp[i] = upper[i];
    } else {
      continue;
    }
    Dp[i] = pDp[i] - p[i];
    result->cut = true;
  }
  for (int i = 0; i < f.nconvars; ++i) pDp[i] = p[i];
}

}  // namespace

// The box of a bounded fit, with -Inf and Inf on a side without bounds;
// crossed bounds and a start outside them are errors. The held unknowns
// are not bounded.
void vrs::set_up_box(fit_state &f, const fit_settings &s, const double *p) {
  fit_storage &st = f.st;
  st.lower.reset(vrs::obtain<double>(f.m, __func__));
  st.upper.reset(vrs::obtain<double>(f.m, __func__));
  for (int i = 0; i < f.m; ++i) {
    const bool held = i < f.nconvars;
    st.lower[i] = held || s.lower == nullptr ? -HUGE_VAL : s.lower[i];
    st.upper[i] = held || s.upper == nullptr ? HUGE_VAL : s.upper[i];
    if (!(st.lower[i] <= st.upper[i]) || st.lower[i] == HUGE_VAL || st.upper[i] == -HUGE_VAL)
      vrs::error("vorsel_fit(): the bounds of unknown %d are crossed, infinite the wrong way or NaN", i + 1);
    if (!(p[i] >= st.lower[i] && p[i] <= st.upper[i]))
      vrs::error("vorsel_fit(): unknown %d starts at %g, outside its bounds [%g, %g]", i + 1, p[i], st.lower[i],
                 st.upper[i]);
  }
  st.active.reset(vrs::obtain<char>(f.m, __func__));
  st.held.reset(vrs::obtain<char>(f.m, __func__));
  st.newly_held.reset(vrs::obtain<char>(f.m, __func__));
  for (int i = 0; i < f.m; ++i) st.active[i] = st.held[i] = st.newly_held[i] = 0;
  st.Js.reset(vrs::obtain<double>(f.n, __func__));
}

void vrs::find_active(fit_state &f, const double *p) {
  const double *g = f.st.JtE.get(), *lower = f.st.lower.get(), *upper = f.st.upper.get();
  for (int i = f.nconvars; i < f.m; ++i)
    f.st.active[i] = (p[i] <= lower[i] && g[i] < 0.0) || (p[i] >= upper[i] && g[i] > 0.0);
}

// Keeps this iteration's J^T J and J^T e: each damping of a bounded step
// cuts them anew.
void vrs::save_normal_equations(fit_state &f) {
  fit_storage &st = f.st;
  if (st.JtJ_saved == nullptr) {
    st.JtJ_saved.reset(vrs::obtain<double>(st.JtJ.rec.nnz > 0 ? st.JtJ.rec.nnz : 1, __func__));
    st.JtE_saved.reset(vrs::obtain<double>(f.m, __func__));
  }
  std::memcpy(st.JtJ_saved.get(), st.JtJ.rec.val, static_cast<size_t>(st.JtJ.rec.nnz) * sizeof(double));
  std::memcpy(st.JtE_saved.get(), st.JtE.get(), static_cast<size_t>(f.m) * sizeof(double));
}

vrs::bounded_try vrs::bounded_step(fit_state &f, const double *p) {
  fit_storage &st = f.st;
  std::memcpy(st.JtJ.rec.val, st.JtJ_saved.get(), static_cast<size_t>(st.JtJ.rec.nnz) * sizeof(double));
  std::memcpy(st.JtE.get(), st.JtE_saved.get(), static_cast<size_t>(f.m) * sizeof(double));
  st.damping->add(diagonal(f), st.damping->mu);
  bounded_try result = {false, false, false, 0.0};
  if (!solve_held(f, p, &result)) return result;
  project_step(f, p, &result);
  result.solved = true;
  return result;
}
