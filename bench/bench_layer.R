# Cost of the modelling layer over the raw entry points, per iterate, and the
# compile time of loop-built models.
#   Rscript bench/bench_layer.R            (with ketrin installed)
# Per iterate: objective, gradient and the Hessian values at a new point,
# through obj$fn/obj$gr/obj$lagrangian_hessian (with the dsCMatrix template)
# and through kt_objective_forward/kt_gradient/kt_hessian_values directly.
library(ketrin)

# Mean time of one call over `reps` calls timed together (the clock's
# resolution is a millisecond).
mean_time <- function(f, reps) {
  system.time(for (k in seq_len(reps)) f(k))[["elapsed"]] / reps
}

rosenbrock_layer <- function(n) {
  m <- ketrin_model()
  x <- variable(m, n, start = 0.5)
  nlp(sum(100 * (x[2:n] - x[1:(n - 1)]^2)^2 + (1 - x[1:(n - 1)])^2))
}

rosenbrock_raw <- function(n) {
  x <- kt_variable(n, 1L, 0L, n)
  lead <- kt_variable(n - 1L, 1L, 0L, n)
  lagged <- kt_variable(n - 1L, 1L, 1L, n)
  hundred <- kt_parameter(1L, 1L, -1L, n, 100)
  ones <- kt_parameter(n - 1L, 1L, -1L, n, rep(1, n - 1L))
  valley <- kt_add(lagged, kt_neg(kt_power(lead, 2)))
  offset <- kt_add(ones, kt_neg(lead))
  f <- kt_sum(kt_add(kt_scalar_mult(hundred, kt_power(valley, 2)), kt_power(offset, 2)), -1L)
  prob <- kt_problem(f, list(), FALSE)
  kt_init_jacobian_coo(prob)
  kt_init_hessian_coo(prob)
  prob
}

cat("== cost per iterate (objective + gradient + Hessian values at a new point)\n")
cat(sprintf("%-22s %12s %12s %8s\n", "problem", "layer (ms)", "raw (ms)", "ratio"))
for (n in c(1e4, 1e6)) {
  n <- as.integer(n)
  reps <- if (n > 1e5) 5L else 200L
  obj <- rosenbrock_layer(n)
  prob <- rosenbrock_raw(n)
  base <- seq(0.1, 1.9, length.out = n)
  obj$lagrangian_hessian(base, 1, numeric(0))
  # one raw iterate too: the first touch of the engine's arrays (page faults)
  # is not part of an iterate's cost
  kt_objective_forward(prob, base); kt_gradient(prob); kt_hessian_values(prob, 1, numeric(0))
  layer <- mean_time(function(k) {
    p <- base + k * 1e-3
    obj$fn(p)
    obj$gr(p)
    obj$lagrangian_hessian(p, 1, numeric(0))
  }, reps)
  raw <- mean_time(function(k) {
    p <- base + k * 1e-3
    kt_objective_forward(prob, p)
    kt_constraint_forward(prob, p)
    kt_gradient(prob)
    kt_jacobian_values(prob)
    kt_hessian_values(prob, 1, numeric(0))
  }, reps)
  cat(sprintf("%-22s %12.2f %12.2f %8.2f\n", sprintf("Rosenbrock n = %d", n), 1e3 * layer, 1e3 * raw,
              layer / raw))
}

if (has_operator("kt_elementwise_mult")) {
  m <- ketrin_model()
  x <- variable(m, 4, lower = 1, upper = 5, start = c(1, 5, 5, 1))
  obj <- nlp(x[1] * x[4] * (x[1] + x[2] + x[3]) + x[3], list(x[1] * x[2] * x[3] * x[4] >= 25, sum(x^2) == 40))
  prob <- ketrin:::nlp_engine(obj)$problem
  kt_init_hessian_coo(prob)
  base <- c(1, 5, 5, 1)
  lam <- c(0.5, 0.5)
  layer <- mean_time(function(k) {
    p <- base + k * 1e-6
    obj$fn(p); obj$gr(p); obj$con(p); obj$jacobian(p); obj$lagrangian_hessian(p, 1, lam)
  }, 20000L)
  raw <- mean_time(function(k) {
    p <- base + k * 1e-6
    kt_objective_forward(prob, p); kt_constraint_forward(prob, p); kt_gradient(prob)
    kt_jacobian_values(prob); kt_hessian_values(prob, 1, lam)
  }, 20000L)
  cat(sprintf("%-22s %12.4f %12.4f %8.2f\n", "HS071", 1e3 * layer, 1e3 * raw, layer / raw))
} else {
  cat("HS071: skipped, this build has no kt_elementwise_mult\n")
}

# Building models: each cell in a fresh R process (the heap a cell leaves
# behind would slow the next one's collections), CPU time (user + system).
cell <- function(code) {
  out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE, stderr = FALSE)
  out[length(out)]
}
cat("\n== loop-built model: for (i in 1:n) s <- s + (x[i] - i/n)^2 * exp(x[i]) (CPU s; MB)\n")
cat("R held / peak: the R heap the model and the nlp hold after value(s), and its peak from the loop to\n")
cat("value(s) (garbage included: it follows the collector's trigger), both above the session's heap after\n")
cat("library(ketrin) (Matrix and methods alone hold 127 MB of heap and 231 MB of resident memory).\n")
cat(sprintf("%-8s %9s %9s %9s %9s %9s %9s %9s %9s\n", "n", "build", "nlp()", "b+nlp", "fn+gr", "value(s)",
            "R held", "R peak", "engine"))
for (n in c(1e4, 1e5)) {
  cat(cell(sprintf('suppressMessages(library(ketrin)); n <- %dL; cpu <- function(t) sum(t[c(1L, 2L)])
    base <- sum(gc(reset = TRUE)[, 2L])
    m <- ketrin_model(); x <- variable(m, n, start = 0.5)
    b <- cpu(system.time({ s <- 0; for (i in 1:n) s <- s + (x[i] - i/n)^2 * exp(x[i]) }))
    c <- cpu(system.time(obj <- nlp(s)))
    p <- rep(0.3, n); g <- cpu(system.time({ obj$fn(p); obj$gr(p) }))
    v <- cpu(system.time(value(s)))
    g2 <- gc()
    cat(sprintf("%%-8d %%9.2f %%9.2f %%9.2f %%9.2f %%9.2f %%9.0f %%9.0f %%9.0f\\n", n, b, c, b + c, g, v,
                sum(g2[, 2L]) - base, sum(g2[, 6L]) - base, kt_engine_memory()[[2L]] / 2^20))', as.integer(n))),
      "\n")
}
cat("\n== clnlbeam (bench_ipopt.R), N = 10^4: vectorised against a scalar loop over i with 2N scalar constraints (CPU s)\n")
cat(cell('suppressMessages(library(ketrin)); cpu <- function(t) sum(t[c(1L, 2L)]); N <- 10000L; h <- 1 / N; alpha <- 350
  vars <- function() { m <- ketrin_model("clnlbeam")
    list(t = variable(m, N + 1, lower = -1, upper = 1), x = variable(m, N + 1, lower = -0.05, upper = 0.05),
         u = variable(m, N + 1)) }
  vec <- cpu(system.time({ v <- vars(); t <- v$t; x <- v$x; u <- v$u; a <- 2:(N + 1); b <- 1:N
    o1 <- nlp(sum(0.5 * h * (u[a]^2 + u[b]^2) + 0.5 * alpha * h * (cos(t[a]) + cos(t[b]))),
              list(x[a] - x[b] - 0.5 * h * (sin(t[a]) + sin(t[b])) == 0, t[a] - t[b] - 0.5 * h * u[a] - 0.5 * h * u[b] == 0)) }))
  build <- cpu(system.time({ v <- vars(); t <- v$t; x <- v$x; u <- v$u; f <- 0; cons <- vector("list", 2 * N)
    for (i in 1:N) {
      f <- f + 0.5 * h * (u[i + 1]^2 + u[i]^2) + 0.5 * alpha * h * (cos(t[i + 1]) + cos(t[i]))
      cons[[2 * i - 1]] <- x[i + 1] - x[i] - 0.5 * h * (sin(t[i + 1]) + sin(t[i])) == 0
      cons[[2 * i]] <- t[i + 1] - t[i] - 0.5 * h * u[i + 1] - 0.5 * h * u[i] == 0
    } }))
  comp <- cpu(system.time(o2 <- nlp(f, cons)))
  p <- seq(-0.04, 0.04, length.out = 3 * (N + 1))
  stopifnot(abs(o1$fn(p) - o2$fn(p)) < 1e-9, max(abs(o1$con(p) - o2$con(p)[c(seq(1, 2 * N, 2), seq(2, 2 * N, 2))])) < 1e-12)
  cat(sprintf("vectorised %.2f   loop: build %.2f  nlp() %.2f  (%.0fx)\\n", vec, build, comp, (build + comp) / vec))'), "\n")
cat("\n== vectorised Rosenbrock, n = 10^6 (CPU s)\n")
cat(cell('suppressMessages(library(ketrin)); n <- 1e6L; cpu <- function(t) sum(t[c(1L, 2L)])
  m <- ketrin_model(); x <- variable(m, n, start = 0.5)
  f <- sum(100 * (x[2:n] - x[1:(n - 1)]^2)^2 + (1 - x[1:(n - 1)])^2)
  c <- cpu(system.time(obj <- nlp(f)))
  h <- cpu(system.time(obj$lagrangian_hessian(obj$par, 1, numeric(0))))
  cat(sprintf("nlp() %.2f   first Lagrangian Hessian %.2f\\n", c, h))'), "\n")

# cumsum and cumprod are engine atoms: values and gradients cost O(n), with no
# n x n matrix anywhere.
cat("\n== cumulative sum: nlp(sum(cumsum(x)^2)), then fn + gr at a new point (CPU s; MB)\n")
cat(sprintf("%-8s %9s %9s %11s %11s\n", "n", "nlp()", "fn+gr", "R max MB", "engine MB"))
for (n in c(1e4, 1e5)) {
  cat(cell(sprintf('suppressMessages(library(ketrin)); n <- %dL; cpu <- function(t) sum(t[c(1L, 2L)])
    m <- ketrin_model(); x <- variable(m, n, start = 0.5)
    c <- cpu(system.time(obj <- nlp(sum(cumsum(x)^2))))
    p <- seq(0, 1, length.out = n); g <- cpu(system.time({ obj$fn(p); obj$gr(p) }))
    cat(sprintf("%%-8d %%9.3f %%9.4f %%11.0f %%11.1f\\n", n, c, g, sum(gc()[, 6L]),
                kt_engine_memory()[[2L]] / 2^20))', as.integer(n))), "\n")
}
