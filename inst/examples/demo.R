# ketrin demo: minimise the chained Rosenbrock function
#   f(x) = sum_{i<n} 100 (x[i+1] - x[i]^2)^2 + (1 - x[i])^2
# written as R code with ketrin's modelling layer, then solved by base R's
# nlminb with ketrin's exact gradient and Hessian.
library(ketrin)

n <- 300L
cat(sprintf("ketrin %s: chained Rosenbrock with %d variables\n", kt_engine_version(), n))
stopifnot(identical(kt_selftest_dgemm(), c(58, 64, 139, 154)))

m <- ketrin_model("rosenbrock")
x <- variable(m, n, name = "x", start = seq(-1, 2, length.out = n))
f <- sum(100 * (x[2:n] - x[1:(n - 1)]^2)^2 + (1 - x[1:(n - 1)])^2)
obj <- nlp(f)

total <- system.time(fit <- nlminb(obj$par, obj$fn, obj$gr, obj$he,
              control = list(iter.max = 500, eval.max = 1000, rel.tol = 1e-14)))[["elapsed"]]
cat(sprintf("nlminb: %s after %d iterations (%d function, %d gradient evaluations)\n",
            fit$message, fit$iterations, fit$evaluations[["function"]],
            fit$evaluations[["gradient"]]))
cat(sprintf("objective at the optimum: %.3e\n", fit$objective))
cat(sprintf("max |x - 1|: %.3e\n", max(abs(fit$par - 1))))
cat("first entries of the optimum:", format(head(fit$par, 6), digits = 8), "\n")
cat(sprintf("time in ketrin evaluations: %.3f s of %.3f s in nlminb\n", obj$env$time_engine, total))
obj$set_solution(fit$par)
print(obj)
stopifnot(max(abs(value(x) - 1)) < 1e-6)
cat("optimum found: all ones\n")
