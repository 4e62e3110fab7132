# ketrin against TMB, from R, on the chained Rosenbrock function
#   f(x) = sum_{i<n-1} 100 (x[i+1] - x[i]^2)^2 + (1 - x[i])^2
# at n = 1e4, 1e5, 1e6: the objective, its gradient and its sparse Hessian per
# call, the set-up, and memory per variable.
#
# ketrin: the graph of demo.R built with the kt_* calls, kt_objective_forward,
# kt_gradient (reads the forward pass just made), kt_hessian_values (values in
# the lower-triangle coordinate pattern).
# TMB: bench/peers/rosenbrock_tmb.cpp taped by MakeADFun(random = "x"), so that
# the tape has the sparse Hessian of the random effects; obj$env$f(x, order = 0)
# for f, obj$env$f(x, order = 1, doforward = 0) for the gradient (a reverse
# sweep over the forward pass just made, like ketrin's), obj$env$spHess(x,
# random = TRUE) for the Hessian (a dsCMatrix; its construction is part of
# TMB's call).
#
# Run after `make install` (TMB: Debian r-cran-tmb, tools/install-bench-deps.sh):
#   R_LIBS=.rlib Rscript bench/bench_peers.R
# Environment: KETRIN_PEERS_SIZES (comma-separated, default 1e4,1e5,1e6),
# KETRIN_PEERS_DIR (where the TMB template is compiled, default build/peers).
#
# Times are CPU time of this process (proc.time(), user + system), per call:
# batches of at least 50 ms, the minimum over rounds, each round at a new
# iterate, ketrin and TMB alternated within every round (the machine is shared:
# wall clocks punish whichever contender runs longer). Both sides' f, gradient
# and Hessian entries are compared (relative 1e-10) before anything is timed.
#
# Memory is measured in a fresh R process per contender and size (callr): the
# growth of the resident set over the set-up and one iterate (f, g, H), peak
# (VmHWM, reset through /proc/self/clear_refs) and held afterwards, per
# variable; for ketrin also its tracked engine memory (kt_engine_memory()),
# which is the figure to trust for ketrin: at small n its structures fit in
# heap the R process already holds, and the resident set barely moves.
suppressPackageStartupMessages(library(ketrin))

if (!requireNamespace("TMB", quietly = TRUE)) {
  cat("TMB is not installed: skipping the TMB comparison (tools/install-bench-deps.sh installs r-cran-tmb)\n")
  quit(status = 0)
}
suppressPackageStartupMessages(library(Matrix))

sizes <- as.integer(as.numeric(strsplit(Sys.getenv("KETRIN_PEERS_SIZES", "1e4,1e5,1e6"), ",")[[1]]))
build_dir <- Sys.getenv("KETRIN_PEERS_DIR", file.path("build", "peers"))
template <- file.path("bench", "peers", "rosenbrock_tmb.cpp")
if (!file.exists(template)) stop("bench_peers.R: run from the package root (", template, " not found)", call. = FALSE)

# --- TMB's template, compiled once into build_dir ----------------------------
dir.create(build_dir, recursive = TRUE, showWarnings = FALSE)
tmb_src <- file.path(build_dir, "rosenbrock_tmb.cpp")
tmb_so <- file.path(build_dir, paste0("rosenbrock_tmb", .Platform$dynlib.ext))
compile_cpu <- NA_real_
if (!file.exists(tmb_so) || !file.exists(tmb_src) ||
    !identical(readLines(tmb_src), readLines(template))) {
  file.copy(template, tmb_src, overwrite = TRUE)
  t0 <- proc.time()
  wd <- setwd(build_dir)
  status <- tryCatch(TMB::compile("rosenbrock_tmb.cpp"), error = function(e) e)
  setwd(wd)
  dt <- proc.time() - t0
  compile_cpu <- dt[["user.child"]] + dt[["sys.child"]]
  if (inherits(status, "error") || !identical(status, 0L) && !identical(status, 0)) {
    cat("TMB could not compile", template, ": skipping the TMB comparison\n")
    quit(status = 0)
  }
}
dyn.load(tmb_so)
tmb_dll <- "rosenbrock_tmb"

# --- the contenders -----------------------------------------------------------
point <- function(n, it) {
  i <- seq_len(n) - 1
  -1 + 2.5 * i / (n - 1) + 1e-3 * it + 0.1 * sin(0.7 * i)
}

ketrin_setup <- function(n) {
  x <- kt_variable(n, 1L, 0L, n)
  lead <- kt_index(x, n - 1L, 1L, 0:(n - 2L))
  lagged <- kt_index(x, n - 1L, 1L, 1:(n - 1L))
  hundred <- kt_parameter(1L, 1L, -1L, n, 100)
  ones <- kt_parameter(n - 1L, 1L, -1L, n, rep(1, n - 1L))
  valley <- kt_add(lagged, kt_neg(kt_power(lead, 2)))
  offset <- kt_add(ones, kt_neg(lead))
  f <- kt_sum(kt_add(kt_scalar_mult(hundred, kt_power(valley, 2)), kt_power(offset, 2)), -1L)
  prob <- kt_problem(f, list(), FALSE)
  kt_init_hessian_coo(prob)
  prob
}

tmb_setup <- function(n) {
  TMB::MakeADFun(data = list(), parameters = list(x = point(n, 0)), random = "x",
                 DLL = tmb_dll, silent = TRUE)
}

contender <- function(name, setup) {
  list(name = name, setup = setup)
}

# f, g, H closures over a built object; g and H read the forward pass of f at
# the same point, which the timing runs (untimed) before their batches.
ketrin_calls <- function(prob) list(
  f = function(x) kt_objective_forward(prob, x),
  g = function(x) kt_gradient(prob),
  h = function(x) kt_hessian_values(prob, 1, numeric(0)),
  before_g = function(x) kt_objective_forward(prob, x),
  before_h = function(x) { kt_objective_forward(prob, x); kt_gradient(prob) })

tmb_calls <- function(obj) list(
  f = function(x) obj$env$f(x, order = 0),
  g = function(x) obj$env$f(x, order = 1, doforward = 0),
  h = function(x) obj$env$spHess(x, random = TRUE),
  before_g = function(x) obj$env$f(x, order = 0),
  before_h = function(x) NULL)

# --- checks -------------------------------------------------------------------
relative_error <- function(a, b) max(abs(a - b)) / max(1, max(abs(b)))
check <- function(what, n, err, tol = 1e-10) {
  if (!(err <= tol))
    stop(sprintf("bench_peers.R: n = %d: %s: TMB and ketrin differ (relative %.3g)", n, what, err), call. = FALSE)
}

check_values <- function(n, prob, obj) {
  x <- point(n, 0.5)
  k <- ketrin_calls(prob)
  t <- tmb_calls(obj)
  f_k <- k$f(x); g_k <- k$g(x); h_k <- k$h(x)
  f_t <- t$f(x); g_t <- as.numeric(t$g(x)); H_t <- t$h(x)
  check("objective", n, relative_error(f_t, f_k))
  check("gradient", n, relative_error(g_t, g_k))
  pattern <- kt_hessian_sparsity(prob)
  H_k <- sparseMatrix(i = pattern$cols + 1L, j = pattern$rows + 1L, x = h_k, dims = c(n, n), symmetric = TRUE)
  H_t <- as(H_t, "symmetricMatrix")
  if (!identical(dim(H_t), c(n, n))) stop("bench_peers.R: TMB's Hessian has the wrong shape", call. = FALSE)
  diff <- as(H_k - H_t, "CsparseMatrix")
  check("Hessian entries", n, if (length(diff@x)) max(abs(diff@x)) / max(1, max(abs(h_k))) else 0)
  # The same number of stored entries: TMB's pattern is the tridiagonal band too.
  check("Hessian pattern size", n, abs(length(triu(H_t)@x) - length(h_k)), tol = 0)
}

# --- timing -------------------------------------------------------------------
cpu <- function() { t <- proc.time(); t[["user.self"]] + t[["sys.self"]] }

# CPU seconds per call of fun(x), over `inner` calls after before(x) (untimed).
batch <- function(fun, before, x, inner) {
  before(x)
  t0 <- cpu()
  for (k in seq_len(inner)) fun(x)
  (cpu() - t0) / inner
}

# Calls per batch so that a batch takes at least 50 ms of CPU.
calibrate <- function(fun, before, x) {
  inner <- 1L
  repeat {
    before(x)
    t0 <- cpu()
    for (k in seq_len(inner)) fun(x)
    if (cpu() - t0 >= 0.05 || inner >= 2^16) return(inner)
    inner <- inner * 2L
  }
}

# --- memory, in a fresh R process ---------------------------------------------
memory_of <- function(which, n) {
  callr::r(function(which, n, tmb_so, tmb_dll) {
    suppressPackageStartupMessages(library(ketrin))
    status <- function() {
      s <- readLines("/proc/self/status")
      kb <- function(key) as.numeric(sub("\\D*(\\d+).*", "\\1", grep(paste0("^", key, ":"), s, value = TRUE)))
      c(rss = kb("VmRSS"), hwm = kb("VmHWM")) * 1024
    }
    point <- function(n, it) {
      i <- seq_len(n) - 1
      -1 + 2.5 * i / (n - 1) + 1e-3 * it + 0.1 * sin(0.7 * i)
    }
    x <- point(n, 1)
    x0 <- point(n, 0)
    if (which == "TMB") {
      dyn.load(tmb_so)
      # TMB's own start-up work (its first tape of anything) stays outside.
      invisible(TMB::MakeADFun(data = list(), parameters = list(x = x0[1:10]), random = "x",
                               DLL = tmb_dll, silent = TRUE))
    }
    gc(full = TRUE)
    base <- status()[["rss"]]
    engine_base <- kt_engine_memory()
    writeLines("5", "/proc/self/clear_refs")
    if (which == "ketrin") {
      x_h <- kt_variable(n, 1L, 0L, n)
      lead <- kt_index(x_h, n - 1L, 1L, 0:(n - 2L))
      lagged <- kt_index(x_h, n - 1L, 1L, 1:(n - 1L))
      hundred <- kt_parameter(1L, 1L, -1L, n, 100)
      ones <- kt_parameter(n - 1L, 1L, -1L, n, rep(1, n - 1L))
      valley <- kt_add(lagged, kt_neg(kt_power(lead, 2)))
      offset <- kt_add(ones, kt_neg(lead))
      f <- kt_sum(kt_add(kt_scalar_mult(hundred, kt_power(valley, 2)), kt_power(offset, 2)), -1L)
      prob <- kt_problem(f, list(), FALSE)
      kt_init_hessian_coo(prob)
      kt_objective_forward(prob, x); kt_gradient(prob); h <- kt_hessian_values(prob, 1, numeric(0))
    } else {
      obj <- TMB::MakeADFun(data = list(), parameters = list(x = x0), random = "x", DLL = tmb_dll, silent = TRUE)
      obj$env$f(x, order = 0); obj$env$f(x, order = 1, doforward = 0); h <- obj$env$spHess(x, random = TRUE)
    }
    after <- status()
    engine <- kt_engine_memory()
    c(peak = after[["hwm"]] - base, held = after[["rss"]] - base,
      tracked_peak = if (which == "ketrin") engine[["peak"]] - engine_base[["bytes"]] else NA,
      tracked_held = if (which == "ketrin") engine[["bytes"]] - engine_base[["bytes"]] else NA) / n
  }, args = list(which = which, n = n, tmb_so = normalizePath(tmb_so), tmb_dll = tmb_dll),
  # glibc hands freed memory at the top of the heap back at once, so that the
  # resident set before the set-up holds no free heap the set-up could reuse.
  env = c(callr::rcmd_safe_env(), MALLOC_TRIM_THRESHOLD_ = "0"))
}

# --- the run ------------------------------------------------------------------
rows <- list()
add_row <- function(n, quantity, ketrin, tmb) {
  rows[[length(rows) + 1L]] <<- data.frame(n = n, quantity = quantity, ketrin_ms = 1e3 * ketrin,
                                           tmb_ms = 1e3 * tmb, stringsAsFactors = FALSE)
}
mem_rows <- list()

for (n in sizes) {
  big <- n >= 1e6
  setup_rounds <- if (big) 2L else 5L
  rounds <- if (big) 5L else 9L

  # Set-up: both built afresh each round, alternated; the last ones are kept.
  s_k <- s_t <- numeric(0)
  prob <- obj <- NULL
  for (r in seq_len(setup_rounds)) {
    prob <- NULL; obj <- NULL; invisible(gc())
    t0 <- cpu(); prob <- ketrin_setup(n); s_k <- c(s_k, cpu() - t0)
    if (r < setup_rounds) { prob <- NULL; invisible(gc()) }
    t0 <- cpu(); obj <- tmb_setup(n); s_t <- c(s_t, cpu() - t0)
    if (r < setup_rounds) { obj <- NULL; invisible(gc()) }
  }
  check_values(n, prob, obj)

  k <- ketrin_calls(prob)
  t <- tmb_calls(obj)
  x <- point(n, 1)
  inner <- list(
    k = c(f = calibrate(k$f, identity, x), g = calibrate(k$g, k$before_g, x), h = calibrate(k$h, k$before_h, x)),
    t = c(f = calibrate(t$f, identity, x), g = calibrate(t$g, t$before_g, x), h = calibrate(t$h, t$before_h, x)))
  times <- list(k = list(f = NULL, g = NULL, h = NULL), t = list(f = NULL, g = NULL, h = NULL))
  for (r in seq_len(rounds)) {
    x <- point(n, r)
    # Alternate which contender goes first.
    order <- if (r %% 2L) c("k", "t") else c("t", "k")
    for (who in order) {
      calls <- if (who == "k") k else t
      times[[who]]$f <- c(times[[who]]$f, batch(calls$f, identity, x, inner[[who]][["f"]]))
      times[[who]]$g <- c(times[[who]]$g, batch(calls$g, calls$before_g, x, inner[[who]][["g"]]))
      times[[who]]$h <- c(times[[who]]$h, batch(calls$h, calls$before_h, x, inner[[who]][["h"]]))
    }
  }
  # The timed calls left both at the last iterate: check once more there.
  check_values(n, prob, obj)

  add_row(n, "f", min(times$k$f), min(times$t$f))
  add_row(n, "gradient", min(times$k$g), min(times$t$g))
  add_row(n, "Hessian", min(times$k$h), min(times$t$h))
  add_row(n, "f + g + H", min(times$k$f) + min(times$k$g) + min(times$k$h),
          min(times$t$f) + min(times$t$g) + min(times$t$h))
  add_row(n, "set-up", min(s_k), min(s_t))
  rm(prob, obj, k, t); invisible(gc())

  mk <- memory_of("ketrin", n)
  mt <- memory_of("TMB", n)
  mem_rows[[length(mem_rows) + 1L]] <- data.frame(n = n, k_tracked_peak = mk[["tracked_peak"]],
    k_tracked_held = mk[["tracked_held"]], k_rss_peak = mk[["peak"]], k_rss_held = mk[["held"]],
    t_rss_peak = mt[["peak"]], t_rss_held = mt[["held"]])
}

tab <- do.call(rbind, rows)
cat("Chained Rosenbrock from R: ketrin against TMB (", as.character(packageVersion("TMB")),
    ", MakeADFun(random = \"x\")).\n", sep = "")
cat("CPU milliseconds per call, minimum over rounds, contenders alternated; ratio = TMB / ketrin.\n")
cat("ketrin: kt_objective_forward, kt_gradient, kt_hessian_values (lower-triangle values).\n")
cat("TMB: env$f(order = 0), env$f(order = 1, doforward = 0), env$spHess(random = TRUE) (a dsCMatrix).\n")
cat("set-up: ketrin's graph from R + kt_problem + kt_init_hessian_coo; TMB's MakeADFun (compiled template).\n")
if (!is.na(compile_cpu)) cat(sprintf("TMB's template compiled in this run: %.1f s CPU (not in set-up).\n", compile_cpu))
cat("\n")
cat(sprintf("%8s  %-10s %12s %12s %8s\n", "n", "quantity", "ketrin ms", "TMB ms", "ratio"))
for (i in seq_len(nrow(tab))) {
  r <- tab[i, ]
  cat(sprintf("%8d  %-10s %12.3f %12.3f %8.1f\n", r$n, r$quantity, r$ketrin_ms, r$tmb_ms, r$tmb_ms / r$ketrin_ms))
}
mem <- do.call(rbind, mem_rows)
cat("\nMemory, bytes per variable, set-up + one iterate in a fresh R process. ketrin tracked: the\n")
cat("engine's own count (peak, held after). RSS: growth of the resident set (peak = VmHWM after a\n")
cat("reset through /proc/self/clear_refs; held = VmRSS afterwards); includes R's vectors of the call.\n\n")
cat(sprintf("%8s %14s %14s %12s %12s %12s %12s %8s\n", "n", "ketrin trk pk", "ketrin trk hd",
            "ketrin RSS pk", "ketrin RSS hd", "TMB RSS pk", "TMB RSS hd", "pk ratio"))
for (i in seq_len(nrow(mem))) {
  r <- mem[i, ]
  cat(sprintf("%8d %14.0f %14.0f %12.0f %12.0f %12.0f %12.0f %8.1f\n", r$n, r$k_tracked_peak, r$k_tracked_held,
              r$k_rss_peak, r$k_rss_held, r$t_rss_peak, r$t_rss_held, r$t_rss_peak / r$k_rss_peak))
}
