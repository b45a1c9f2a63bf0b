// The objective of a fit: the model values f(p) through the caller's
// function, the residuals e = x - f(p) and the cost ||e||^2.
#include <cstdint>

#include "solver/vrs.h"
#include "vrs_host.h"

namespace {

// Sum of squares of e, filled on the way. Blocks of eight go into four
// partial sums; the leftover entries are added from the last one down.
// The order is fixed so that repeated fits agree bit for bit.
template <bool with_x>
double error_sum_sq(double *e, const double *x, const double *hx, int n) {
  auto term = [&](int i) {
    double v = with_x ? x[i] - hx[i] : -hx[i];
    e[i] = v;
    return v * v;
  };
  double a = 0.0, b = 0.0, c = 0.0, d = 0.0;
  int blocks_end = n - n % 8;
  for (int i = 0; i < blocks_end; i += 8) {
    a += term(i);
    b += term(i + 1);
    c += term(i + 2);
    d += term(i + 3);
    a += term(i + 4);
    b += term(i + 5);
    c += term(i + 6);
    d += term(i + 7);
  }
  for (int t = n - blocks_end - 1; t >= 0; --t) {
    double s = term(blocks_end + t);
    switch (t % 4) {
      case 2: a += s; break;
      case 1: b += s; break;
      case 0: c += s; break;
      default: d += s; break;
    }
  }
  return (a + b) + (c + d);
}

}  // namespace

double vrs_calc_err_L2(double *e, const double *x, const double *hx, int n) {
  return error_sum_sq<true>(e, x, hx, n);
}

double vrs_calc_err0_L2(double *e, const double *, const double *hx, int n) {
  return error_sum_sq<false>(e, nullptr, hx, n);
}

void vrs_eval_func(vrs_func func, const double *p, double *hx, int m, int n, void *user_data) {
  vrs::callback([&] { func(p, hx, m, n, user_data); });
}
