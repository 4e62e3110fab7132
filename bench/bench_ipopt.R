# Ipopt through ketrin on large sparse problems, and R's own solvers on the
# sizes they can handle.
#
#   Rscript bench/bench_ipopt.R          # the full tables (about 10 minutes, 3 GB)
#   KETRIN_BENCH_QUICK=1 Rscript ...     # the two smaller sizes of each
#
# Problems:
#   chained Rosenbrock  sum_{i<n} 100 (x[i+1] - x[i]^2)^2 + (1 - x[i])^2 from x = 0.5
#   clnlbeam            the nonlinear beam of Maurer and Mittelmann: t, x, u of
#                       length N + 1, h = 1/N, alpha = 350,
#                       min sum_i 0.5 h (u[i+1]^2 + u[i]^2) + 0.5 alpha h (cos t[i+1] + cos t[i])
#                       s.t. x[i+1] - x[i] - 0.5 h (sin t[i+1] + sin t[i]) = 0,
#                            t[i+1] - t[i] - 0.5 h u[i+1] - 0.5 h u[i] = 0,
#                            -1 <= t <= 1, -0.05 <= x <= 0.05
#                       From 0, the value reported in the literature (350) is
#                       the starting point itself, a KKT point: Ipopt spends
#                       its 4 iterations driving mu to 0, one factorisation of
#                       the KKT system of 5 N rows each. From t = x =
#                       0.05 cos(i h) Ipopt finds the lower 329.88 in a few
#                       hundred iterations (one row at N = 5000).
#
#   sparse QP           sum((x - t)^2) + sum((x[i+1] - x[i])^2), t = 0.5 + 0.4 sin(i / 10),
#                       s.t. x[3k-2] + x[3k-1] + x[3k] = 1, x[i+1] - x[i] <= 0.05, 0 <= x <= 1
#   LP                  min sum((1 + 0.5 sin(i)) x[i]) s.t. x[i] + x[i+1] >= 1, 0 <= x <= 1
#                       (both get jac_c/jac_d_constant and hessian_constant from
#                       nlp_solve(); the last table compares with them off)
#
# Measured (CPU seconds of the solve, process user + system time, runs
# alternated on the shared 2-core machine; Ipopt 3.11.9, MUMPS 5.5 sequential):
#   structure options (jac_*_constant, hessian_constant) on / off: QP n = 10^5
#     6.5-8.7 / 7.3-8.6 s, LP n = 10^5 19.8-20.1 / 18.6-19.6 s: no difference
#     beyond the noise. They save evaluations (Hessian 1 instead of 8 and 20,
#     Jacobian 2 instead of 10 and 22), but ketrin's evaluations are 0.03-0.07 s
#     of those solves; same iterates and optimum.
#   perf profile of one chained Rosenbrock solve at n = 10^6 (18 iterations,
#     whole Rscript process incl. building the model): MUMPS 31% (factorisation
#     kernels, mumps_build_sort_index 4%), SCOTCH ordering 4%, reference BLAS 5%,
#     glibc memset 16% and kernel page faults 18% (MUMPS's work arrays mapped and
#     zeroed afresh at every factorisation), R 11% (model building), ketrin 3.5%,
#     Ipopt's own code 0.9%.
#   keeping freed memory in the allocator during a solve (the driver's default
#     since; KETRIN_IPOPT_KEEP_MEMORY=0 turns it off), on / off: Rosenbrock
#     n = 2*10^5 3.3, 4.6 / 7.9, 6.8 s (0.54x); QP n = 10^5 8.0, 8.1 / 9.6,
#     10.2 s (0.82x); Rosenbrock n = 10^6 19.4 / 31.2, 42.3 s (0.46-0.62x); identical iterates.
#
# Columns: `model` builds the nlp object (R), `total` is the solve, split into
# Ipopt's own work (`ipopt`: linear algebra and the algorithm) and ketrin's
# evaluations of the callbacks (`ketrin`, with its share of `total`).
suppressPackageStartupMessages(library(ketrin))

if (!ipopt_available()) {
  cat("ketrin was built without Ipopt: nothing to measure (install coinor-libipopt-dev)\n")
  quit(save = "no")
}
quick <- nzchar(Sys.getenv("KETRIN_BENCH_QUICK"))
sizes <- function(v) if (quick) v[-length(v)] else v

rosenbrock <- function(n) {
  m <- ketrin_model("rosenbrock")
  x <- variable(m, n, name = "x", start = 0.5)
  nlp(sum(100 * (x[2:n] - x[1:(n - 1)]^2)^2 + (1 - x[1:(n - 1)])^2))
}

clnlbeam <- function(N, start = 0) {
  h <- 1 / N
  alpha <- 350
  m <- ketrin_model("clnlbeam")
  t <- variable(m, N + 1, name = "t", lower = -1, upper = 1, start = start)
  x <- variable(m, N + 1, name = "x", lower = -0.05, upper = 0.05, start = start)
  u <- variable(m, N + 1, name = "u")
  a <- 2:(N + 1)
  b <- 1:N
  nlp(sum(0.5 * h * (u[a]^2 + u[b]^2) + 0.5 * alpha * h * (cos(t[a]) + cos(t[b]))),
      list(x[a] - x[b] - 0.5 * h * (sin(t[a]) + sin(t[b])) == 0,
           t[a] - t[b] - 0.5 * h * u[a] - 0.5 * h * u[b] == 0))
}

sparse_qp <- function(n) {
  n <- 3 * (n %/% 3)
  m <- ketrin_model("qp")
  x <- variable(m, n, name = "x", lower = 0, upper = 1, start = 0.5)
  t <- 0.5 + 0.4 * sin(seq_len(n) / 10)
  nlp(sum((x - t)^2) + sum((x[2:n] - x[1:(n - 1)])^2),
      list(x[seq(1, n, 3)] + x[seq(2, n, 3)] + x[seq(3, n, 3)] == 1, x[2:n] - x[1:(n - 1)] <= 0.05))
}

sparse_lp <- function(n) {
  m <- ketrin_model("lp")
  x <- variable(m, n, name = "x", lower = 0, upper = 1, start = 0.5)
  nlp(sum((1 + 0.5 * sin(seq_len(n))) * x), list(x[2:n] + x[1:(n - 1)] >= 1))
}

elapsed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  value <- force(expr)
  list(value = value, seconds = proc.time()[["elapsed"]] - t0)
}

ipopt_row <- function(problem, size, make) {
  gc()
  built <- elapsed(make(size))
  sol <- nlp_solve(built$value, print_level = 0L)
  t <- sol$time
  data.frame(problem = problem, size = format(size, scientific = FALSE, big.mark = ","),
             variables = length(sol$x), status = sol$status, iterations = sol$iterations,
             objective = signif(sol$objective, 8), model = round(built$seconds, 2),
             total = round(t[["total"]], 2), ipopt = round(t[["ipopt"]], 2),
             ketrin = round(t[["ketrin"]], 3),
             ketrin_share = sprintf("%.1f%%", 100 * t[["ketrin"]] / t[["total"]]),
             stringsAsFactors = FALSE)
}

show <- function(title, rows) {
  cat("\n==", title, "\n")
  print(do.call(rbind, rows), row.names = FALSE)
}

cat(sprintf("ketrin %s, Ipopt %s (MUMPS), R %s\n", kt_engine_version(), kt_ipopt_version(),
            getRversion()))

show("Ipopt: chained Rosenbrock",
     lapply(sizes(c(1e4, 1e5, 1e6)), function(n) ipopt_row("rosenbrock", n, rosenbrock)))
show("Ipopt: clnlbeam (3 (N + 1) variables, 2 N equality constraints)",
     c(lapply(sizes(c(5e3, 5e4, 5e5)), function(N) ipopt_row("clnlbeam", N, clnlbeam)),
       list(ipopt_row("clnlbeam, t = x = 0.05 cos(ih)", 5e3,
                      function(N) clnlbeam(N, 0.05 * cos((0:N) / N))))))

show("Ipopt: sparse QP (n/3 equality, n - 1 inequality rows)",
     lapply(sizes(c(1e4, 1e5, 1e6)), function(n) ipopt_row("qp", n, sparse_qp)))
show("Ipopt: LP (n - 1 inequality rows)",
     lapply(sizes(c(1e4, 1e5, 1e6)), function(n) ipopt_row("lp", n, sparse_lp)))

# The options nlp_solve() sets from the structure, on and off, alternated;
# CPU seconds of the process (the machine may be shared).
structure_row <- function(problem, size, make) {
  obj <- make(size)
  off <- list(jac_c_constant = "no", jac_d_constant = "no", hessian_constant = "no")
  cpu <- list(on = double(), off = double())
  for (r in 1:2) for (cfg in c("on", "off")) {
    gc()
    t0 <- proc.time()
    s <- nlp_solve(obj, options = if (cfg == "off") off else list(), print_level = 0L)
    cpu[[cfg]] <- c(cpu[[cfg]], sum((proc.time() - t0)[1:2]))
    if (cfg == "on") ev <- s$evaluations
  }
  data.frame(problem = problem, size = format(size, scientific = FALSE, big.mark = ","),
             iterations = s$iterations, cpu_on = round(min(cpu$on), 2), cpu_off = round(min(cpu$off), 2),
             ratio = round(min(cpu$on) / min(cpu$off), 2), hessian_evals_on = ev[["hessian"]],
             stringsAsFactors = FALSE)
}
show("structure options on / off (jac_c_constant, jac_d_constant, hessian_constant)",
     list(structure_row("qp", 1e5, sparse_qp), structure_row("lp", 1e5, sparse_lp)))

# R's solvers over the same nlp objects: nlminb with ketrin's exact gradient
# and dense Hessian (Newton steps, O(n^3)), nloptr's L-BFGS with the gradient
# and SLSQP (dense quasi-Newton) with the constraint Jacobian.
other_row <- function(problem, size, solver, make, run) {
  gc()
  obj <- make(size)
  r <- elapsed(run(obj))
  data.frame(problem = problem, size = format(size, scientific = FALSE, big.mark = ","),
             variables = length(obj$par), solver = solver, iterations = r$value$iterations,
             objective = signif(r$value$objective, 8), total = round(r$seconds, 2),
             stringsAsFactors = FALSE)
}

with_ipopt <- function(obj) {
  s <- nlp_solve(obj, print_level = 0L)
  list(iterations = s$iterations, objective = s$objective)
}
with_nlminb <- function(obj) {
  fit <- stats::nlminb(obj$par, obj$fn, obj$gr, obj$he,
                       control = list(iter.max = 1000, eval.max = 2000, rel.tol = 1e-12))
  list(iterations = fit$iterations, objective = fit$objective)
}
have_nloptr <- requireNamespace("nloptr", quietly = TRUE)
with_lbfgs <- function(obj) {
  fit <- nloptr::nloptr(obj$par, eval_f = function(x) list(objective = obj$fn(x), gradient = obj$gr(x)),
                        opts = list(algorithm = "NLOPT_LD_LBFGS", xtol_rel = 1e-12, ftol_rel = 1e-14,
                                    maxeval = 20000))
  list(iterations = fit$iterations, objective = fit$objective)
}
with_slsqp <- function(obj) {
  fit <- nloptr::nloptr(obj$par, eval_f = function(x) list(objective = obj$fn(x), gradient = obj$gr(x)),
                        lb = obj$lower, ub = obj$upper,
                        eval_g_eq = function(x) list(constraints = obj$con(x),
                                                     jacobian = obj$jacobian(x, format = "matrix")),
                        opts = list(algorithm = "NLOPT_LD_SLSQP", xtol_rel = 1e-10, maxeval = 2000))
  list(iterations = fit$iterations, objective = fit$objective)
}

rows <- list()
for (n in c(100, 300, 1000)) {
  rows[[length(rows) + 1L]] <- other_row("rosenbrock", n, "nlminb", rosenbrock, with_nlminb)
  rows[[length(rows) + 1L]] <- other_row("rosenbrock", n, "ipopt", rosenbrock, with_ipopt)
}
if (have_nloptr) {
  for (n in sizes(c(1e3, 1e4, 1e5))) {
    rows[[length(rows) + 1L]] <- other_row("rosenbrock", n, "nloptr L-BFGS", rosenbrock, with_lbfgs)
  }
  for (N in c(50, 200)) {
    rows[[length(rows) + 1L]] <- other_row("clnlbeam", N, "nloptr SLSQP", clnlbeam, with_slsqp)
    rows[[length(rows) + 1L]] <- other_row("clnlbeam", N, "ipopt", clnlbeam, with_ipopt)
  }
}
show("R's solvers on the sizes they handle (same nlp objects, ketrin derivatives)", rows)
