# Graph shapes that once broke the engine, timed from R:
#   - n scalar nodes: kt_hstack of n one-entry variables, objective
#     sum(exp(h)), constraint h. Structure time and engine memory.
#   - a 40-fold sharing chain: e <- sin(x); e <- e + e, 40 times (2^40 paths
#     through 42 nodes). Forward, gradient, Jacobian and Hessian in one go,
#     checked against the closed form.
#
# Run after `make install`:  R_LIBS=.rlib Rscript bench/bench_graphs.R
library(ketrin)

for (n in c(1e4, 1e5)) {
  gc()
  t0 <- proc.time()[[3]]
  vars <- lapply(seq_len(n) - 1L, function(i) kt_variable(1L, 1L, i, n))
  h <- kt_hstack(vars, n)
  f <- kt_sum(kt_exp(h), -1L)
  prob <- kt_problem(f, list(h), FALSE)
  t1 <- proc.time()[[3]]
  kt_init_jacobian_coo(prob)
  t2 <- proc.time()[[3]]
  kt_init_hessian_coo(prob)
  t3 <- proc.time()[[3]]
  m <- kt_engine_memory()
  x <- rep(0.1, n)
  kt_objective_forward(prob, x)
  kt_constraint_forward(prob, x)
  g <- kt_gradient(prob)
  hv <- kt_hessian_values(prob, 1, rep(0, n))
  t4 <- proc.time()[[3]]
  stopifnot(isTRUE(all.equal(g, exp(x))), isTRUE(all.equal(hv, exp(x))))
  cat(sprintf(paste0("%g scalar nodes: build %.2f s, Jacobian structure %.2f s, Hessian structure %.2f s ",
                     "(engine peak %.0f MB, held %.0f MB), one iterate %.3f s\n"),
              n, t1 - t0, t2 - t1, t3 - t2, m[["peak"]] / 2^20, m[["bytes"]] / 2^20, t4 - t3))
  rm(vars, h, f, prob)
}

n <- 3L
x <- kt_variable(n, 1L, 0L, n)
e <- kt_sin(x)
for (i in 1:40) e <- kt_add(e, e)
p <- kt_problem(kt_sum(e, -1L), list(e), FALSE)
t0 <- proc.time()[[3]]
invisible(kt_init_jacobian_coo(p))
invisible(kt_init_hessian_coo(p))
pt <- c(0.1, 0.2, 0.3)
invisible(kt_objective_forward(p, pt))
invisible(kt_constraint_forward(p, pt))
g <- kt_gradient(p)
J <- kt_jacobian_values(p)
H <- kt_hessian_values(p, 1, c(1, 0, 0))
elapsed <- proc.time()[[3]] - t0
stopifnot(isTRUE(all.equal(g, 2^40 * cos(pt))), isTRUE(all.equal(J, 2^40 * cos(pt))),
          isTRUE(all.equal(H, -2^40 * sin(pt) * c(2, 1, 1))))
cat(sprintf("40-fold sharing chain: structures and one iterate %.3f s, exact\n", elapsed))
