# A synthetic bundle adjustment, badly scaled as real ones are: cameras on a
# ring around a cloud of points, each camera with rotation (three Euler
# angles), translation and focal length near 500 (7 unknowns), each point
# (3 unknowns) seen by several cameras, pixel noise, and a perturbed start.
# The diagonal of J^T J spans about eight orders of magnitude (focal length
# against rotation). bench/bundle_adjustment.cpp reads the file that
# write_bundle_problem() writes and fits the same residuals with Ceres.
#
# Residuals, for observation k of point j by camera c:
#   P = Rz(a) Ry(b) Rx(g) X_j + t_c,  (u, v) = f_c (P1, P2) / P3,
#   r = (u - u_k, v - v_k).

make_bundle_problem <- function(ncam, npts, views = 6, noise = 0.5, seed = 1) {
  stopifnot(views <= ncam)
  withr::with_seed(seed, {
    angle <- 2 * pi * (seq_len(ncam) - 1) / ncam
    # camera c looks at the origin from radius 10: yaw turns its axis
    truth_cam <- cbind(a = 0, b = -angle - pi / 2, g = 0, t1 = 0, t2 = 0, t3 = 10, f = 500)
    truth_cam[, "a"] <- stats::rnorm(ncam, 0, 0.02)
    truth_cam[, "g"] <- stats::rnorm(ncam, 0, 0.02)
    truth_cam[, "f"] <- 500 * (1 + stats::rnorm(ncam, 0, 0.02))
    truth_pts <- matrix(stats::runif(3 * npts, -2, 2), npts, 3)
    # each point seen by `views` consecutive cameras from a random first one
    first <- sample.int(ncam, npts, replace = TRUE)
    cam <- as.integer(t(outer(first, 0:(views - 1), function(a, k) (a - 1 + k) %% ncam + 1)))
    pt <- rep(seq_len(npts), each = views)
    P <- list(ncam = ncam, npts = npts, cam = cam, pt = pt)
    clean <- project(P, truth_cam, truth_pts)
    P$obs <- clean + stats::rnorm(length(clean), 0, noise)
    start_cam <- truth_cam
    start_cam[, c("a", "b", "g")] <- start_cam[, c("a", "b", "g")] + stats::rnorm(3 * ncam, 0, 0.01)
    start_cam[, c("t1", "t2", "t3")] <- start_cam[, c("t1", "t2", "t3")] + stats::rnorm(3 * ncam, 0, 0.1)
    start_cam[, "f"] <- start_cam[, "f"] * (1 + stats::rnorm(ncam, 0, 0.05))
    start_pts <- truth_pts + stats::rnorm(3 * npts, 0, 0.05)
    P$start <- c(as.vector(t(start_cam)), as.vector(t(start_pts)))
  })
  P
}

# Unknowns: 7 per camera (a, b, g, t1, t2, t3, f), then 3 per point.
split_unknowns <- function(P, x) {
  list(cam = matrix(x[seq_len(7 * P$ncam)], P$ncam, 7, byrow = TRUE),
       pts = matrix(x[-seq_len(7 * P$ncam)], P$npts, 3, byrow = TRUE))
}

# Rows of R = Rz(a) Ry(b) Rx(g) and of its three partial derivatives, as
# 3 x 3 lists of vectors (one entry per observation).
rotation_parts <- function(a, b, g) {
  ca <- cos(a); sa <- sin(a); cb <- cos(b); sb <- sin(b); cg <- cos(g); sg <- sin(g)
  z <- 0 * a
  Rz <- list(list(ca, -sa, z), list(sa, ca, z), list(z, z, z + 1))
  dRz <- list(list(-sa, -ca, z), list(ca, -sa, z), list(z, z, z))
  Ry <- list(list(cb, z, sb), list(z, z + 1, z), list(-sb, z, cb))
  dRy <- list(list(-sb, z, cb), list(z, z, z), list(-cb, z, -sb))
  Rx <- list(list(z + 1, z, z), list(z, cg, -sg), list(z, sg, cg))
  dRx <- list(list(z, z, z), list(z, -sg, -cg), list(z, cg, -sg))
  mul <- function(A, B) lapply(1:3, function(i) lapply(1:3, function(j) A[[i]][[1]] * B[[1]][[j]] +
                                                          A[[i]][[2]] * B[[2]][[j]] + A[[i]][[3]] * B[[3]][[j]]))
  list(R = mul(Rz, mul(Ry, Rx)), da = mul(dRz, mul(Ry, Rx)), db = mul(Rz, mul(dRy, Rx)),
       dg = mul(Rz, mul(Ry, dRx)))
}

apply_rotation <- function(R, X) lapply(1:3, function(i) R[[i]][[1]] * X[[1]] + R[[i]][[2]] * X[[2]] + R[[i]][[3]] * X[[3]])

# Model values (u1, v1, u2, v2, ...) at camera and point matrices.
project <- function(P, cam, pts) {
  C <- cam[P$cam, , drop = FALSE]
  X <- lapply(1:3, function(i) pts[P$pt, i])
  R <- rotation_parts(C[, 1], C[, 2], C[, 3])$R
  Q <- apply_rotation(R, X)
  P1 <- Q[[1]] + C[, 4]; P2 <- Q[[2]] + C[, 5]; P3 <- Q[[3]] + C[, 6]
  as.vector(rbind(C[, 7] * P1 / P3, C[, 7] * P2 / P3))
}

bundle_model <- function(P) {
  function(x) {
    s <- split_unknowns(P, x)
    project(P, s$cam, s$pts)
  }
}

# The analytic Jacobian as a dgCMatrix; its pattern (10 entries a row) is
# built once, each call refills the values.
bundle_jacobian <- function(P) {
  nobs <- length(P$cam)
  rows <- rep(seq_len(2 * nobs), each = 10)
  cam_cols <- outer(7 * (P$cam - 1), 1:7, `+`)
  pt_cols <- outer(7 * P$ncam + 3 * (P$pt - 1), 1:3, `+`)
  cols_obs <- cbind(cam_cols, pt_cols)  # nobs x 10
  cols <- as.vector(t(cols_obs[rep(seq_len(nobs), each = 2), ]))
  ord <- order(cols, rows)
  m <- 7 * P$ncam + 3 * P$npts
  J <- methods::new(methods::getClass("dgCMatrix", where = asNamespace("Matrix")), Dim = c(2L * nobs, as.integer(m)), i = as.integer(rows[ord] - 1L),
                    p = c(0L, cumsum(tabulate(cols, nbins = m))), x = numeric(length(ord)))
  function(x) {
    s <- split_unknowns(P, x)
    C <- s$cam[P$cam, , drop = FALSE]
    X <- lapply(1:3, function(i) s$pts[P$pt, i])
    parts <- rotation_parts(C[, 1], C[, 2], C[, 3])
    Q <- apply_rotation(parts$R, X)
    P1 <- Q[[1]] + C[, 4]; P2 <- Q[[2]] + C[, 5]; P3 <- Q[[3]] + C[, 6]
    f <- C[, 7]
    # d(f P1/P3) = f (dP1 P3 - P1 dP3) / P3^2, likewise for v
    du <- function(d1, d3) f * (d1 * P3 - P1 * d3) / P3^2
    dv <- function(d2, d3) f * (d2 * P3 - P2 * d3) / P3^2
    dA <- apply_rotation(parts$da, X); dB <- apply_rotation(parts$db, X); dG <- apply_rotation(parts$dg, X)
    zero <- 0 * f
    U <- cbind(du(dA[[1]], dA[[3]]), du(dB[[1]], dB[[3]]), du(dG[[1]], dG[[3]]),
               f / P3, zero, -f * P1 / P3^2, P1 / P3,
               du(parts$R[[1]][[1]], parts$R[[3]][[1]]), du(parts$R[[1]][[2]], parts$R[[3]][[2]]),
               du(parts$R[[1]][[3]], parts$R[[3]][[3]]))
    V <- cbind(dv(dA[[2]], dA[[3]]), dv(dB[[2]], dB[[3]]), dv(dG[[2]], dG[[3]]),
               zero, f / P3, -f * P2 / P3^2, P2 / P3,
               dv(parts$R[[2]][[1]], parts$R[[3]][[1]]), dv(parts$R[[2]][[2]], parts$R[[3]][[2]]),
               dv(parts$R[[2]][[3]], parts$R[[3]][[3]]))
    values <- matrix(0, 10, 2 * nobs)
    values[, c(TRUE, FALSE)] <- t(U)
    values[, c(FALSE, TRUE)] <- t(V)
    J@x <- as.vector(values)[ord]
    J
  }
}

# Text file for the Ceres program: sizes, observations (camera, point,
# u, v; 0-based indices), then the starting unknowns, one a line.
write_bundle_problem <- function(P, file) {
  con <- file(file, "w")
  on.exit(close(con))
  writeLines(paste(P$ncam, P$npts, length(P$cam)), con)
  obs <- matrix(P$obs, ncol = 2, byrow = TRUE)
  writeLines(sprintf("%d %d %.17g %.17g", P$cam - 1L, P$pt - 1L, obs[, 1], obs[, 2]), con)
  writeLines(sprintf("%.17g", P$start), con)
}
