# The robust fit of the README (a profile of 10^5 unknowns with 1 % gross
# outliers, plain against Huber) and the figures of the README and of
# ?vorsel_loss, from the package's top directory:
#   Rscript bench/robust_figure.R
# prints the output pasted under the README's chunk and writes
# man/figures/robust-fit.png and man/figures/losses.png.
library(vorsel)
library(Matrix)
set.seed(7)
m <- 1e5
t <- seq(0, 20 * pi, length.out = m)
truth <- 0.8 * sin(t) + 0.3 * sin(t / 7)
direct <- tanh(truth) + rnorm(m, sd = 0.01)
bad <- sample(m, m / 100)
direct[bad] <- direct[bad] + sample(c(-1, 1), m / 100, TRUE) * runif(m / 100, 0.5, 1.5)
obs <- c(direct, diff(truth) + rnorm(m - 1, sd = 0.01))
D <- bandSparse(m - 1, m, 0:1, list(rep(-1, m - 1), rep(1, m - 1)))
fn <- function(u) c(tanh(u), diff(u))
jac <- function(u) rbind(Diagonal(x = 1 - tanh(u)^2), D)
print(system.time(plain <- vorsel(rep(0, m), fn, jac, obs = obs)))
print(system.time(robust <- vorsel(rep(0, m), fn, jac, obs = obs, loss = vorsel_loss("huber", 0.05))))
print(robust, max_print = 4)
# the largest error at the outliers, and over all unknowns
print(rbind(plain = c(outliers = max(abs(coef(plain) - truth)[bad]), all = max(abs(coef(plain) - truth))),
            huber = c(outliers = max(abs(coef(robust) - truth)[bad]), all = max(abs(coef(robust) - truth)))))
# sandwich intervals, from sparse solves
print(confint(robust, parm = c(1, 50000)))

window <- 1:2500
png("man/figures/robust-fit.png", width = 800, height = 420, res = 96)
par(mar = c(4, 4, 1, 1))
plot(window, truth[window], type = "l", lwd = 3, col = "grey70", xlab = "index", ylab = "u",
     ylim = range(truth[window], coef(plain)[window]))
lines(window, coef(plain)[window], col = "firebrick")
lines(window, coef(robust)[window], col = "navy", lty = 2)
inside <- bad[bad %in% window]
rug(inside, col = "firebrick")
legend("bottomleft", c("truth", "least squares", "huber, scale 0.05", "gross outliers"), bty = "n",
       col = c("grey70", "firebrick", "navy", "firebrick"), lty = c(1, 1, 2, 1), lwd = c(3, 1, 1, 1))
invisible(dev.off())

r <- seq(0, 4, length.out = 401)
losses <- c("linear", "huber", "soft_l1", "cauchy", "arctan", "tukey")
values <- sapply(losses, function(name) loss_value(vorsel_loss(name), r))
png("man/figures/losses.png", width = 600, height = 420, res = 96)
par(mar = c(4, 4, 1, 1))
matplot(r, values, type = "l", lty = 1, lwd = 2, col = 1:6, ylim = c(0, 4), xlab = "residual r (scale a = 1)",
        ylab = expression(a^2 * rho(r^2 / a^2)))
legend("topleft", losses, lty = 1, lwd = 2, col = 1:6, bty = "n")
invisible(dev.off())
