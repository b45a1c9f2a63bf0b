library(testthat)
library(vorsel)

test_check("vorsel")
