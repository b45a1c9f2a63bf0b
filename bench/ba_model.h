/*
 * The reprojection residual of the bundle-adjustment benchmark and its
 * analytic derivatives, shared by the vorsel driver (ba_vorsel.c) and the
 * Ceres program (ba_ceres.cpp), so that both fit the same function with the
 * same derivatives.
 *
 * The camera is that of the Bundle Adjustment in the Large data sets: 9
 * unknowns, angle-axis rotation w (3), translation t (3), focal length f
 * and radial distortion k1, k2; a point X has 3 unknowns.
 *   P = R(w) X + t,  p = -(P1, P2) / P3,  s = |p|^2,
 *   r = 1 + k1 s + k2 s^2,  predicted pixel = f r p.
 * R(w) X by Rodrigues' formula, with theta = |w|:
 *   R(w) X = c X + a (w x X) + b (w . X) w,
 *   c = cos theta, a = sin theta / theta, b = (1 - cos theta) / theta^2.
 */
#ifndef BENCH_BA_MODEL_H
#define BENCH_BA_MODEL_H

#include <math.h>

#define BA_CAMERA_SZ 9
#define BA_POINT_SZ 3
#define BA_LOCAL_SZ (BA_CAMERA_SZ + BA_POINT_SZ)

/* Below this theta^2 the coefficients come from their Taylor series, where
 * the closed forms lose every digit to cancellation. */
#define BA_SMALL_ANGLE_SQ 1e-6

/* R(w) X into out; and, when dRw is given, dRw[i][j] = d(R(w) X)_i / dw_j
 * and dRX[i][j] = d(R(w) X)_i / dX_j (the matrix R(w) itself). */
static inline void ba_rotate(const double *w, const double *X, double out[3], double dRw[3][3],
                             double dRX[3][3])
{
  double th2 = w[0] * w[0] + w[1] * w[1] + w[2] * w[2];
  double c, a, b, da, db; /* da = (1/theta) d a / d theta, likewise db */
  if (th2 < BA_SMALL_ANGLE_SQ) {
    c = 1.0 - th2 / 2.0 + th2 * th2 / 24.0;
    a = 1.0 - th2 / 6.0 + th2 * th2 / 120.0;
    b = 0.5 - th2 / 24.0 + th2 * th2 / 720.0;
    da = -1.0 / 3.0 + th2 / 30.0;
    db = -1.0 / 12.0 + th2 / 180.0;
  } else {
    double th = sqrt(th2);
    c = cos(th);
    a = sin(th) / th;
    b = (1.0 - c) / th2;
    da = (c - a) / th2;
    db = (a - 2.0 * b) / th2;
  }
  double wxX[3] = {w[1] * X[2] - w[2] * X[1], w[2] * X[0] - w[0] * X[2], w[0] * X[1] - w[1] * X[0]};
  double wX = w[0] * X[0] + w[1] * X[1] + w[2] * X[2];
  for (int i = 0; i < 3; ++i) out[i] = c * X[i] + a * wxX[i] + b * wX * w[i];
  if (dRw == NULL) return;
  /* d/dw_j: -a w_j X + da w_j (w x X) + a (e_j x X) + db w_j (w.X) w + b X_j w + b (w.X) e_j */
  for (int j = 0; j < 3; ++j) {
    double ejxX[3] = {0.0, 0.0, 0.0};
    if (j == 0) { ejxX[1] = -X[2]; ejxX[2] = X[1]; }
    if (j == 1) { ejxX[0] = X[2]; ejxX[2] = -X[0]; }
    if (j == 2) { ejxX[0] = -X[1]; ejxX[1] = X[0]; }
    for (int i = 0; i < 3; ++i)
      dRw[i][j] = -a * w[j] * X[i] + da * w[j] * wxX[i] + a * ejxX[i] + db * w[j] * wX * w[i] + b * X[j] * w[i] +
                  (i == j ? b * wX : 0.0);
  }
  /* R = c I + a [w]x + b w w^T */
  double wx[3][3] = {{0.0, -w[2], w[1]}, {w[2], 0.0, -w[0]}, {-w[1], w[0], 0.0}};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) dRX[i][j] = (i == j ? c : 0.0) + a * wx[i][j] + b * w[i] * w[j];
}

/* The predicted pixel of point X in camera cam into uv[2] and, when d is
 * given, its derivatives: d[r][l] for l < 9 by the camera's unknowns, for
 * l = 9..11 by the point's. Returns 0 when the point is on the camera's
 * plane (P3 = 0), 1 otherwise. */
static inline int ba_project(const double *cam, const double *X, double uv[2], double d[2][BA_LOCAL_SZ])
{
  double RX[3], dRw[3][3], dRX[3][3];
  ba_rotate(cam, X, RX, d == NULL ? NULL : dRw, dRX);
  double P[3] = {RX[0] + cam[3], RX[1] + cam[4], RX[2] + cam[5]};
  if (P[2] == 0.0) return 0;
  double f = cam[6], k1 = cam[7], k2 = cam[8];
  double p[2] = {-P[0] / P[2], -P[1] / P[2]};
  double s = p[0] * p[0] + p[1] * p[1];
  double r = 1.0 + s * (k1 + k2 * s);
  uv[0] = f * r * p[0];
  uv[1] = f * r * p[1];
  if (d == NULL) return 1;
  /* d uv_i / d p_j = f (r delta_ij + 2 (k1 + 2 k2 s) p_i p_j) */
  double g = 2.0 * (k1 + 2.0 * k2 * s);
  double dup[2][2] = {{f * (r + g * p[0] * p[0]), f * g * p[0] * p[1]},
                      {f * g * p[1] * p[0], f * (r + g * p[1] * p[1])}};
  /* d p_i / d P: -1/P3 on P_i, P_i / P3^2 on P3 */
  double inv = 1.0 / P[2];
  double dpP[2][3] = {{-inv, 0.0, P[0] * inv * inv}, {0.0, -inv, P[1] * inv * inv}};
  double duP[2][3];
  for (int i = 0; i < 2; ++i)
    for (int k = 0; k < 3; ++k) duP[i][k] = dup[i][0] * dpP[0][k] + dup[i][1] * dpP[1][k];
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 3; ++j) {
      d[i][j] = duP[i][0] * dRw[0][j] + duP[i][1] * dRw[1][j] + duP[i][2] * dRw[2][j];
      d[i][3 + j] = duP[i][j];
      d[i][9 + j] = duP[i][0] * dRX[0][j] + duP[i][1] * dRX[1][j] + duP[i][2] * dRX[2][j];
    }
    d[i][6] = r * p[i];
    d[i][7] = f * s * p[i];
    d[i][8] = f * s * s * p[i];
  }
  return 1;
}

/* The problem file written by ba_generate and read by both programs
 * (native byte order): int32 magic, ncam, npts, nobs; then int32 camera
 * index[nobs], int32 point index[nobs] (0-based), double observed pixels
 * (u, v)[nobs], double start[9 ncam + 3 npts] (cameras first). */
#define BA_FILE_MAGIC 0x42413931

#endif
