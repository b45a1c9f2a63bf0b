/*
 * Synthetic bundle-adjustment problems for bench/bundle_adjustment.sh.
 *
 *   ba_generate NCAM NPTS VIEWS SEED FILE   write a problem (ba_model.h's format)
 *   ba_generate --check                     check ba_model.h's derivatives
 *
 * The scene: NCAM cameras on a ring of radius 20 around the origin (heights
 * within +-1), each looking at the origin with its own focal length (near
 * 800 pixels) and radial distortion; NPTS points uniform in a ball of
 * radius 6. Each point is seen by VIEWS distinct cameras drawn from those
 * within 30 degrees of a random camera of the ring, as a point of a real
 * capture is seen from nearby viewpoints. Observed pixels are the exact
 * projections plus Gaussian noise of 0.5 pixels. The start perturbs every
 * unknown as an incremental reconstruction leaves it: rotations by 0.005
 * rad, translations by 0.05, focal lengths by 2 %, distortions by 0.01
 * (k1) and 0.002 (k2), points by 0.02.
 */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ba_model.h"

static const double ring_radius = 20.0, scene_radius = 6.0, pixel_noise = 0.5;
static const double window_degrees = 30.0;

static uint64_t rng_state;

/* splitmix64: small, fast and enough for test data */
static uint64_t next_u64(void)
{
  uint64_t z = (rng_state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

static double uniform01(void) { return ((double)(next_u64() >> 11) + 0.5) / 9007199254740992.0; }

static double gaussian(double sd)
{
  return sd * sqrt(-2.0 * log(uniform01())) * cos(2.0 * M_PI * uniform01());
}

/* The angle-axis vector of a rotation matrix. */
static void angle_axis(double R[3][3], double w[3])
{
  double cos_th = (R[0][0] + R[1][1] + R[2][2] - 1.0) / 2.0;
  if (cos_th > 1.0) cos_th = 1.0;
  if (cos_th < -1.0) cos_th = -1.0;
  double th = acos(cos_th);
  double v[3] = {R[2][1] - R[1][2], R[0][2] - R[2][0], R[1][0] - R[0][1]};
  if (sin(th) > 1e-3) {
    for (int i = 0; i < 3; ++i) w[i] = th / (2.0 * sin(th)) * v[i];
    return;
  }
  if (th < 1e-3) { /* R near I: w from the skew part */
    for (int i = 0; i < 3; ++i) w[i] = 0.5 * v[i];
    return;
  }
  /* theta near pi: R = 2 k k^T - I; the largest diagonal gives the best-conditioned k_i */
  int i = 0;
  if (R[1][1] > R[i][i]) i = 1;
  if (R[2][2] > R[i][i]) i = 2;
  double k[3];
  k[i] = sqrt((R[i][i] + 1.0) / 2.0);
  for (int j = 0; j < 3; ++j)
    if (j != i) k[j] = (R[i][j] + R[j][i]) / (4.0 * k[i]);
  double sign = (k[0] * v[0] + k[1] * v[1] + k[2] * v[2]) < 0.0 ? -1.0 : 1.0;
  for (int j = 0; j < 3; ++j) w[j] = sign * th * k[j];
}

static int check_derivatives(void)
{
  rng_state = 7;
  double worst = 0.0;
  for (int trial = 0; trial < 200; ++trial) {
    double x[BA_LOCAL_SZ];
    double scale = trial % 3 == 0 ? 1e-4 : 2.0; /* small angles take the series */
    for (int l = 0; l < 3; ++l) x[l] = gaussian(scale);
    for (int l = 3; l < 6; ++l) x[l] = gaussian(1.0);
    x[5] -= 20.0;
    x[6] = 800.0 * (1.0 + gaussian(0.1));
    x[7] = gaussian(0.1);
    x[8] = gaussian(0.02);
    for (int l = 9; l < 12; ++l) x[l] = gaussian(3.0);
    double uv[2], d[2][BA_LOCAL_SZ];
    if (!ba_project(x, x + 9, uv, d)) continue;
    for (int l = 0; l < BA_LOCAL_SZ; ++l) {
      double h = 1e-6 * (fabs(x[l]) > 1.0 ? fabs(x[l]) : 1.0), save = x[l], up[2], down[2];
      x[l] = save + h;
      ba_project(x, x + 9, up, NULL);
      x[l] = save - h;
      ba_project(x, x + 9, down, NULL);
      x[l] = save;
      for (int r = 0; r < 2; ++r) {
        double fd = (up[r] - down[r]) / (2.0 * h);
        double err = fabs(fd - d[r][l]) / (1.0 + fabs(fd));
        if (err > worst) worst = err;
      }
    }
  }
  printf("largest relative difference of analytic and central-difference derivatives: %.3g\n", worst);
  return worst < 1e-5 ? 0 : 1;
}

int main(int argc, char **argv)
{
  if (argc == 2 && strcmp(argv[1], "--check") == 0) return check_derivatives();
  if (argc != 6) {
    fprintf(stderr, "usage: ba_generate NCAM NPTS VIEWS SEED FILE | ba_generate --check\n");
    return 2;
  }
  int ncam = atoi(argv[1]), npts = atoi(argv[2]), views = atoi(argv[3]);
  rng_state = strtoull(argv[4], NULL, 10);
  int window = (int)(ncam * window_degrees / 360.0);
  if (ncam < 2 || npts < 1 || views < 2 || 2 * window + 1 < views) {
    fprintf(stderr, "ba_generate: need 2 <= VIEWS <= the cameras within %g degrees\n", window_degrees);
    return 2;
  }
  int nobs = npts * views;
  size_t nunk = (size_t)BA_CAMERA_SZ * ncam + (size_t)BA_POINT_SZ * npts;
  double *truth = malloc(nunk * sizeof(double)), *start = malloc(nunk * sizeof(double));
  int32_t *cam = malloc((size_t)nobs * sizeof(int32_t)), *pt = malloc((size_t)nobs * sizeof(int32_t));
  double *uv = malloc(2 * (size_t)nobs * sizeof(double));
  char *taken = calloc((size_t)ncam, 1);
  if (!truth || !start || !cam || !pt || !uv || !taken) return 3;

  for (int c = 0; c < ncam; ++c) {
    double phi = 2.0 * M_PI * c / ncam;
    double C[3] = {ring_radius * cos(phi), ring_radius * sin(phi), gaussian(0.5)};
    double len = sqrt(C[0] * C[0] + C[1] * C[1] + C[2] * C[2]);
    double z[3] = {C[0] / len, C[1] / len, C[2] / len}; /* the camera looks along -z */
    double up[3] = {0.0, 0.0, 1.0};
    double x[3] = {up[1] * z[2] - up[2] * z[1], up[2] * z[0] - up[0] * z[2], up[0] * z[1] - up[1] * z[0]};
    double xl = sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
    for (int i = 0; i < 3; ++i) x[i] /= xl;
    double y[3] = {z[1] * x[2] - z[2] * x[1], z[2] * x[0] - z[0] * x[2], z[0] * x[1] - z[1] * x[0]};
    double R[3][3] = {{x[0], x[1], x[2]}, {y[0], y[1], y[2]}, {z[0], z[1], z[2]}};
    double *q = truth + BA_CAMERA_SZ * c;
    angle_axis(R, q);
    /* the angle-axis vector must give R back */
    for (int j = 0; j < 3; ++j) {
      double e[3] = {0.0, 0.0, 0.0}, col[3];
      e[j] = 1.0;
      ba_rotate(q, e, col, NULL, NULL);
      for (int i = 0; i < 3; ++i)
        if (fabs(col[i] - R[i][j]) > 1e-9) {
          fprintf(stderr, "ba_generate: angle-axis conversion failed at camera %d\n", c);
          return 4;
        }
    }
    for (int i = 0; i < 3; ++i) q[3 + i] = -(R[i][0] * C[0] + R[i][1] * C[1] + R[i][2] * C[2]);
    q[6] = 800.0 * (1.0 + gaussian(0.05));
    q[7] = -0.1 + gaussian(0.02);
    q[8] = 0.02 + gaussian(0.005);
  }
  for (int j = 0; j < npts; ++j) {
    double *X = truth + (size_t)BA_CAMERA_SZ * ncam + (size_t)BA_POINT_SZ * j, r2;
    do {
      for (int i = 0; i < 3; ++i) X[i] = scene_radius * (2.0 * uniform01() - 1.0);
      r2 = X[0] * X[0] + X[1] * X[1] + X[2] * X[2];
    } while (r2 > scene_radius * scene_radius);
    int centre = (int)(uniform01() * ncam), chosen[64], nchosen = 0;
    while (nchosen < views) {
      int c = ((centre + (int)(uniform01() * (2 * window + 1)) - window) % ncam + ncam) % ncam;
      if (taken[c]) continue;
      taken[c] = 1;
      chosen[nchosen++] = c;
    }
    for (int v = 0; v < views; ++v) {
      int k = j * views + v;
      cam[k] = chosen[v];
      pt[k] = j;
      taken[chosen[v]] = 0;
      if (!ba_project(truth + BA_CAMERA_SZ * chosen[v], X, uv + 2 * k, NULL)) return 4;
      uv[2 * k] += gaussian(pixel_noise);
      uv[2 * k + 1] += gaussian(pixel_noise);
    }
  }
  memcpy(start, truth, nunk * sizeof(double));
  for (int c = 0; c < ncam; ++c) {
    double *q = start + BA_CAMERA_SZ * c;
    for (int i = 0; i < 3; ++i) q[i] += gaussian(0.005);
    for (int i = 3; i < 6; ++i) q[i] += gaussian(0.05);
    q[6] *= 1.0 + gaussian(0.02);
    q[7] += gaussian(0.01);
    q[8] += gaussian(0.002);
  }
  for (size_t i = (size_t)BA_CAMERA_SZ * ncam; i < nunk; ++i) start[i] += gaussian(0.02);

  FILE *out = fopen(argv[5], "wb");
  if (out == NULL) {
    fprintf(stderr, "ba_generate: cannot write %s\n", argv[5]);
    return 2;
  }
  int32_t head[4] = {BA_FILE_MAGIC, ncam, npts, nobs};
  int ok = fwrite(head, sizeof(int32_t), 4, out) == 4 && fwrite(cam, sizeof(int32_t), nobs, out) == (size_t)nobs &&
           fwrite(pt, sizeof(int32_t), nobs, out) == (size_t)nobs &&
           fwrite(uv, sizeof(double), 2 * (size_t)nobs, out) == 2 * (size_t)nobs &&
           fwrite(start, sizeof(double), nunk, out) == nunk;
  if (fclose(out) != 0 || !ok) {
    fprintf(stderr, "ba_generate: writing %s failed\n", argv[5]);
    return 2;
  }
  printf("%s: %d cameras, %d points, %d observations, %zu unknowns\n", argv[5], ncam, npts, nobs, nunk);
  return 0;
}
