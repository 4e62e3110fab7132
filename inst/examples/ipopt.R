# ketrin with Ipopt: problems out of reach of R's dense solvers, solved with
# exact sparse derivatives and the whole solve in compiled code.
#   1. the chained Rosenbrock function with 100,000 variables
#   2. HS071 (Hock and Schittkowski, problem 71), with an inequality and an
#      equality constraint and bounds
library(ketrin)

if (!ipopt_available()) {
  cat("ketrin was built without Ipopt: install coinor-libipopt-dev and reinstall ketrin to run this example\n")
  quit(save = "no")
}

report <- function(sol, build) {
  t <- sol$time
  cat(sprintf("%s after %d iterations, objective %.10g\n", sol$status, sol$iterations, sol$objective))
  cat(sprintf("time: model %.2f s, solve %.2f s = Ipopt %.2f s + ketrin evaluations %.3f s (%.1f%%) + structure %.3f s\n",
              build, t[["total"]], t[["ipopt"]], t[["ketrin"]], 100 * t[["ketrin"]] / t[["total"]],
              t[["structure"]]))
}

# 1. sum_{i<n} 100 (x[i+1] - x[i]^2)^2 + (1 - x[i])^2 from x = 0.5: a tridiagonal
# Hessian of 100,000 rows, where nlminb's dense Newton steps would need an
# 80 GB matrix.
n <- 1e5
cat(sprintf("== chained Rosenbrock, %d variables (Ipopt %s)\n", n, kt_ipopt_version()))
build <- system.time({
  m <- ketrin_model("rosenbrock")
  x <- variable(m, n, name = "x", start = 0.5)
  rosen <- nlp(sum(100 * (x[2:n] - x[1:(n - 1)]^2)^2 + (1 - x[1:(n - 1)])^2))
})[["elapsed"]]
sol <- nlp_solve(rosen, print_level = 5L)   # Ipopt's iteration log and summary
report(sol, build)
stopifnot(sol$converged, sol$objective < 1e-12, max(abs(sol$x - 1)) < 1e-6)

# 2. HS071: min x1 x4 (x1 + x2 + x3) + x3 s.t. x1 x2 x3 x4 >= 25,
# sum(x^2) = 40, 1 <= x <= 5; f* = 17.0140173. The products are written as
# exp(sum(log)) over the positive box.
cat("\n== HS071\n")
build <- system.time({
  m <- ketrin_model("hs071")
  y <- variable(m, 4, name = "x", lower = 1, upper = 5, start = c(1, 5, 5, 1))
  hs071 <- nlp(exp(log(y[1]) + log(y[4]) + log(sum(y[1:3]))) + y[3],
               list(exp(sum(log(y))) >= 25, sum(y^2) == 40))
})[["elapsed"]]
sol <- nlp_solve(hs071, print_level = 0L)
print(sol)
cat("constraint multipliers:", format(sol$multipliers$constraints, digits = 6), "\n")
report(sol, build)
stopifnot(sol$converged, abs(sol$objective - 17.0140173) < 1e-6)
