# ketrin demo: the engine's version and the BLAS self-test.
library(ketrin)
cat("ketrin engine", kt_engine_version(), "\n")
r <- kt_selftest_dgemm()
cat("BLAS self-test (row-major 2x3 %*% 3x2):", r, "\n")
stopifnot(identical(r, c(58, 64, 139, 154)))
cat("BLAS bridge OK\n")
