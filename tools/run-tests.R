# Runs the test suite against the installed package and closes with one line
# "N passed, N failed" (counting expectations); exits non-zero on failure.
library(testthat)
Sys.setenv(NOT_CRAN = "true")
filter <- Sys.getenv("VORSEL_TEST_FILTER")
results <- test_dir("tests/testthat", filter = if (nzchar(filter)) filter,
                    package = "vorsel", load_package = "installed",
                    reporter = ProgressReporter$new(show_praise = FALSE),
                    stop_on_failure = FALSE, stop_on_warning = FALSE)
df <- as.data.frame(results)
failed <- sum(df$failed) + sum(df$error)
cat(sprintf("\n%d passed, %d failed, %d skipped\n", sum(df$passed), failed, sum(df$skipped)))
quit(status = if (failed > 0) 1 else 0)
