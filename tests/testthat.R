library(testthat)
library(ketrin)

test_check("ketrin")
