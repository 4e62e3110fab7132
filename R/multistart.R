# Many solves of one NLP: from several starts (nlp_multistart) and along the
# values of a parameter (nlp_sweep).
#
# The solves run through the future framework when future.apply is installed:
# in the workers of whatever future::plan() the user set (in this process
# under the default sequential plan). A worker receives the NLP serialised:
# its engine handles arrive as null external pointers, and the layer
# recompiles the problem at its first use there (.ensure / nlp_engine test
# .is_null_ptr), once per chunk of work, since a chunk's elements share the
# chunk's copy of the object. Solutions come back with the worker's copy as
# their problem; they get the caller's object again (vcov(), nlp_sdreport())
# and their evaluations are added to its counts. Without future.apply, or
# with options(ketrin.future = FALSE), the solves run here, in order.

# Whether the solves go through future.apply.
.use_future <- function() {
  isTRUE(getOption("ketrin.future", TRUE)) && requireNamespace("future.apply", quietly = TRUE)
}

# lapply, through future.apply when it is there. Random numbers a solve or a
# callback draws come from parallel-safe streams (future.seed = TRUE), so a
# run is reproducible under set.seed() whatever the plan.
.kt_lapply <- function(X, FUN, ...) {
  if (.use_future()) {
    future.apply::future_lapply(X, FUN, ..., future.seed = TRUE, future.packages = "ketrin")
  } else {
    lapply(X, FUN, ...)
  }
}

# A progress signaller for `steps` solves: progressr's when it is installed
# (shown under the user's progressr::handlers()), else a function that does
# nothing. It belongs to the caller's frame, as progressr wants.
.progressor <- function(steps, envir = parent.frame()) {
  if (requireNamespace("progressr", quietly = TRUE)) {
    progressr::progressor(steps = steps, envir = envir)
  } else {
    .no_progress
  }
}
.no_progress <- function(...) invisible()

# What the many-solve functions share: the object checked, the solver
# checked, the options joined, Ipopt's log off unless asked for.
.many_setup <- function(obj, solver, options, dots) {
  if (!inherits(obj, "ketrin_nlp")) .kt_abort("`obj` must be a ketrin_nlp object (from nlp())", "argument", call = NULL)
  .solver_name(solver)
  if (!is.list(options)) .kt_abort("`options` must be a named list", "argument", call = NULL)
  options <- c(options, dots)
  if (is.null(options$print_level)) options$print_level <- 0L
  options
}

# Solutions as the caller's: a solution made in another process names the
# worker's copy of the problem and was not counted in the caller's object.
.adopt_solutions <- function(obj, sols) {
  env <- .subset2(obj, "env")
  lapply(sols, function(s) {
    theirs <- attr(s, "nlp")
    if (is.null(theirs) || !identical(.subset2(theirs, "env"), env)) .count_solve(env, s)
    attr(s, "nlp") <- obj
    s
  })
}

# One solve with the ketrin warnings it raised kept (their classes and
# messages), not signalled: the caller decides what to say about them.
.solve_noting <- function(obj, start, solver, options, callback) {
  noted <- list()
  sol <- withCallingHandlers(
    nlp_solve(obj, solver = solver, start = start, options = options, callback = callback),
    ketrin_warning = function(w) {
      noted[[length(noted) + 1L]] <<- w
      invokeRestart("muffleWarning")
    })
  attr(sol, "warnings") <- noted
  sol
}

# The table of a set of solves.
.solve_table <- function(sols) {
  num <- function(f) vapply(sols, function(s) as.double(f(s) %||% NA_real_)[1L], 1)
  data.frame(status = vapply(sols, function(s) s$status, ""),
             objective = num(function(s) s$objective),
             iterations = as.integer(num(function(s) s$iterations)),
             kkt_ok = vapply(sols, function(s) isTRUE(s$converged) && isTRUE(s$kkt$ok), TRUE),
             time = num(function(s) s$time[["total"]]),
             stringsAsFactors = FALSE)
}

# ---- multistart ----------------------------------------------------------------

#' Solve from many starts and keep the best solution
#'
#' Nonconvex problems have local optima, and a local solver finds the one
#' whose basin holds its start. `nlp_multistart()` solves `obj` with
#' [nlp_solve()] from `n` random starts (or from the `starts` given) and
#' returns the best solution: the lowest objective (the highest for
#' `sense = "maximize"`) among the solves that converged at a point that
#' passes ketrin's KKT check (`sol$kkt`), with a table of all the solves.
#'
#' Random starts are drawn entry by entry: uniformly between the bounds when
#' both are finite, else uniformly within `spread * max(1, |s|)` of the
#' variable's start value `s` (projected into its bounds), cut at a finite
#' bound. They are drawn in this R session before any solve, start after
#' start, so `set.seed()` makes them reproducible, whatever the
#' [future::plan()], and the first `k` starts of `n` are those of `k`.
#'
#' @section Parallel solves:
#' When the package future.apply is installed, the solves run through
#' `future.apply::future_lapply()` in the workers of the [future::plan()]
#' set by the user (e.g. `future::plan(future::multisession, workers = 4)`;
#' the default plan solves in this session, one after the other). Each
#' worker receives a copy of the problem and compiles it again once. Random
#' numbers drawn during the solves come from parallel-safe streams
#' (`future.seed = TRUE`). With progressr installed, each finished solve
#' signals progress (shown under `progressr::with_progress()` or
#' `progressr::handlers(global = TRUE)`). Without future.apply, or with
#' `options(ketrin.future = FALSE)`, the solves run in this session, in order.
#'
#' @param obj a `ketrin_nlp` object (from [nlp()]).
#' @param n the number of random starts (when `starts` is not given).
#' @param starts `NULL`, or the starts to solve from: a matrix with one row
#'   per start and one column per variable (in the order of `obj$par`, or
#'   matched by column names when they are `obj$par`'s names), or a list of
#'   numeric vectors or solutions (their points).
#' @param spread the half-width of the random starts of entries without two
#'   finite bounds, relative to `max(1, |start value|)`.
#' @param solver,options,callback,... as in [nlp_solve()] (each solve gets
#'   them). Ipopt's log is off (`print_level = 0`) unless the options set
#'   `print_level`.
#' @param keep whether to keep every solution (as `sol$solutions`, in the
#'   order of the starts).
#' @return The best solution, a `ketrin_solution` (of class
#'   `ketrin_multistart` too), with the element `multistart`: a data frame
#'   with one row per start, `start` (its index), `status`, `objective`,
#'   `iterations`, `kkt_ok` (converged and passing the KKT check), `time`
#'   (seconds) and `best`. When no solve converged at a KKT point, the best
#'   of the converged ones, else the least infeasible solution, is returned
#'   with a warning.
#' @seealso [nlp_sweep()] for solves along a parameter's values.
#' @examples
#' if (ipopt_available()) {
#'   m <- ketrin_model()
#'   x <- variable(m, start = 1, lower = -3, upper = 3, name = "x")
#'   # two local minima: x = -1.30 (the global one) and x = 1.13
#'   obj <- nlp(x^4 - 3 * x^2 + x)
#'   set.seed(1)
#'   best <- nlp_multistart(obj, n = 6)
#'   print(best)
#'   print(best$multistart)
#' }
#' @export
nlp_multistart <- function(obj, n = 10L, starts = NULL, spread = 1, solver = "ipopt", options = list(),
                           callback = NULL, keep = FALSE, ...) {
  options <- .many_setup(obj, solver, options, list(...))
  env <- .subset2(obj, "env")
  if (!is.null(starts) && !missing(n)) {
    .kt_abort("give either `n` (random starts) or `starts`, not both", "argument", call = NULL)
  }
  X <- if (is.null(starts)) .random_starts(env, n, spread) else .given_starts(env, starts)
  p <- .progressor(length(X))
  sols <- .kt_lapply(X, .multistart_one, obj = obj, solver = solver, options = options, callback = callback, p = p)
  sols <- .adopt_solutions(obj, sols)
  tab <- .solve_table(sols)
  best <- .best_start(sols, tab, env$sense)
  tab <- cbind(start = seq_along(sols), tab)
  tab$best <- seq_along(sols) == best
  # a property of the problem, not of a start: said once
  dof <- Find(function(w) inherits(w, "ketrin_warning_degrees_of_freedom"),
              unlist(lapply(sols, attr, "warnings"), recursive = FALSE))
  if (!is.null(dof)) warning(dof)
  if (!tab$kkt_ok[best]) {
    .kkt_warning(sprintf(paste0("no start of %d converged to a point that passes the KKT check: the solution is ",
                                "that of start %d (%s); see `sol$multistart`"),
                         length(sols), best, tab$status[best]), "multistart")
  }
  sol <- sols[[best]]
  attr(sol, "warnings") <- NULL
  sol$multistart <- tab
  if (isTRUE(keep)) {
    sol$solutions <- lapply(sols, function(s) {
      attr(s, "warnings") <- NULL
      s
    })
  }
  class(sol) <- c("ketrin_multistart", class(sol))
  sol
}

# One start's solve (a namespace function: a closure made in nlp_multistart()
# would carry that call's frame, every start in it, to each worker).
.multistart_one <- function(x, obj, solver, options, callback, p) {
  s <- .solve_noting(obj, x, solver, options, callback)
  p()
  s
}

# The best of the solves: converged at a KKT point and lowest objective (in
# the problem's sense); else converged and lowest objective; else the least
# infeasible. Ties go to the first start.
.best_start <- function(sols, tab, sense) {
  f <- if (identical(sense, "maximize")) -tab$objective else tab$objective
  conv <- vapply(sols, function(s) isTRUE(s$converged), TRUE)
  tier <- ifelse(tab$kkt_ok, 1L, ifelse(conv, 2L, 3L))
  primal <- vapply(sols, function(s) as.double(s$kkt$primal %||% NA_real_)[1L], 1)
  key <- ifelse(tier < 3L, f, primal)
  order(tier, key, seq_along(sols), na.last = TRUE)[1L]
}

# n random starts (a list of points), drawn row by row.
.random_starts <- function(env, n, spread) {
  if (!is.numeric(n) || length(n) != 1L || is.na(n) || n < 1 || n != round(n) || n > .Machine$integer.max) {
    .kt_abort("`n` must be a positive whole number (the number of random starts)", "argument", call = NULL)
  }
  if (!is.numeric(spread) || length(spread) != 1L || !is.finite(spread) || spread <= 0) {
    .kt_abort("`spread` must be a positive number", "argument", call = NULL)
  }
  lo <- env$lower
  up <- env$upper
  s <- pmin(pmax(.current_x(env, named = FALSE), lo), up)
  w <- spread * pmax(1, abs(s))
  both <- is.finite(lo) & is.finite(up)
  a <- pmax(lo, s - w)
  b <- pmin(up, s + w)
  a[both] <- lo[both]
  b[both] <- up[both]
  nv <- length(s)
  lapply(seq_len(n), function(k) a + (b - a) * stats::runif(nv))
}

# The starts the user gave, as a list of checked points.
.given_starts <- function(env, starts) {
  if (is.matrix(starts)) {
    nm <- .par_names_of(env)
    if (!is.null(colnames(starts)) && ncol(starts) == length(nm) && setequal(colnames(starts), nm)) {
      starts <- starts[, nm, drop = FALSE]
    } else if (ncol(starts) != length(nm)) {
      .kt_abort(sprintf("`starts` has %d columns, expected %d (one per variable: %s)", ncol(starts), length(nm),
                        .blocks_desc(.solution_map(env)$blocks)), "length", call = NULL)
    }
    X <- lapply(seq_len(nrow(starts)), function(k) .check_point(env, starts[k, ], sprintf("starts[%d, ]", k)))
  } else if (is.list(starts) && !inherits(starts, "ketrin_solution")) {
    X <- lapply(seq_along(starts), function(k) {
      s <- starts[[k]]
      what <- sprintf("starts[[%d]]", k)
      if (is.list(s)) .solution_x_for(env, s, what) else .check_point(env, s, what)
    })
  } else {
    .kt_abort("`starts` must be a matrix (one row per start) or a list of points or solutions", "argument",
              call = NULL)
  }
  if (!length(X)) .kt_abort("`starts` holds no start", "argument", call = NULL)
  X
}

#' @rdname nlp_multistart
#' @param x a `ketrin_multistart` solution.
#' @param digits significant digits.
#' @export
print.ketrin_multistart <- function(x, digits = getOption("digits"), ...) {
  NextMethod()
  tab <- x$multistart
  ok <- sum(tab$kkt_ok)
  cat(sprintf("  multistart   start %d is the best of %d; %d converged at a KKT point\n", which(tab$best),
              nrow(tab), ok))
  if (ok) {
    f <- signif(tab$objective[tab$kkt_ok], 6L)
    u <- sort(unique(f), decreasing = identical(x$sense, "maximize"))
    more <- if (length(u) > 6L) " ..." else ""
    cat(sprintf("  optima found %s%s (objective, to 6 digits)\n",
                paste(format(u[seq_len(min(6L, length(u)))], digits = digits), collapse = ", "), more))
  }
  invisible(x)
}

# ---- parameter sweeps ----------------------------------------------------------

#' Solve along the values of a parameter
#'
#' `nlp_sweep()` solves `obj` once for each value of a parameter of its
#' model (as `value(parameter) <- v; nlp_solve(obj)` would, reusing the
#' compiled problem) and returns the solutions in the order of the values.
#' Run in order, each solve starts from the previous converged solution
#' (`start = previous`: its point and multipliers), which usually takes
#' fewer iterations than starting again from the start values when the
#' values change little from one to the next (a continuation); a
#' warm-started solve that fails is solved again from `start`. The
#' parameter's value is the same after the sweep as before it.
#'
#' @section Parallel solves:
#' When the package future.apply is installed, the values run through
#' `future.apply::future_lapply()` in the workers of the [future::plan()]
#' set by the user (the default plan solves in this session). The values are
#' cut into as many runs of consecutive values as there are workers
#' (`future::nbrOfWorkers()`); each worker solves its run in order, warm
#' starts within it, and compiles its copy of the problem once. The first
#' value of each run starts from `start`, so a sweep in `w` workers makes
#' `w` cold starts instead of one. With progressr installed each solve
#' signals progress. Without future.apply, or with
#' `options(ketrin.future = FALSE)`, the whole sweep runs in this session,
#' in order.
#'
#' A solution of a sweep records the parameter values it was solved with:
#' [value()]`(e, sol)` evaluates expressions with them. [vcov()] and
#' [nlp_sdreport()] use the model's current values; set
#' `value(parameter) <- v` first.
#'
#' @param obj a `ketrin_nlp` object (from [nlp()]).
#' @param parameter a parameter of `obj`'s model (from [parameter()]).
#' @param values the values: for a parameter of one value a numeric vector;
#'   else a matrix with one row per value (and as many columns as the
#'   parameter has values, column-major for a matrix parameter), or a list
#'   of vectors or matrices of the parameter's size.
#' @param solver,start,options,callback,... as in [nlp_solve()]; `start` is
#'   where the first solve (of each worker's run) starts. Ipopt's log is off
#'   (`print_level = 0`) unless the options set `print_level`.
#' @param warm_start whether each solve starts from the previous converged
#'   solution (`FALSE`: every solve starts from `start`).
#' @return A list of class `ketrin_sweep`: one `ketrin_solution` per value,
#'   in order, with the attribute `parameter` (its name) and `values` (a
#'   list). `as.data.frame()` gives its table (`value`, `status`,
#'   `objective`, `iterations`, `kkt_ok`, `time`, `warm`: whether the solve
#'   kept its warm start), and `print()` shows it.
#' @seealso [nlp_multistart()], [nlp_solve()]
#' @examples
#' if (ipopt_available()) {
#'   m <- ketrin_model()
#'   x <- variable(m, 2, name = "x")
#'   a <- parameter(m, value = 0, name = "a")
#'   obj <- nlp(sum((x - a)^2) + exp(x[1]), list(sum(x) <= 1))
#'   sw <- nlp_sweep(obj, a, seq(0, 2, by = 0.5))
#'   print(sw)
#'   print(sapply(sw, function(s) s$x))
#' }
#' @export
nlp_sweep <- function(obj, parameter, values, solver = "ipopt", start = NULL, options = list(), callback = NULL,
                      warm_start = TRUE, ...) {
  options <- .many_setup(obj, solver, options, list(...))
  env <- .subset2(obj, "env")
  m <- env$model
  if (!methods::is(parameter, "ktParameter")) {
    .kt_abort("`parameter` must be a parameter (from parameter())", "argument", call = NULL)
  }
  if (!identical(.mod(parameter), m)) {
    .kt_abort(sprintf("`parameter` belongs to a different model (%s, the problem to %s)",
                      .model_name(.mod(parameter)), .model_name(m)), "model", call = NULL)
  }
  k <- .data(m, .id(parameter))
  values <- .sweep_values(m$params[[k]], values)
  if (!is.null(start)) {
    # checked once here, with the user's name for it
    if (is.list(start)) .solution_x_for(env, start, "start") else .check_point(env, start, "start")
  }
  nv <- length(values)
  runs <- if (warm_start && .use_future()) {
    w <- min(nv, future::nbrOfWorkers())
    unname(split(seq_len(nv), ceiling(seq_len(nv) * w / nv)))
  } else if (warm_start) {
    list(seq_len(nv))
  } else {
    as.list(seq_len(nv))
  }
  p <- .progressor(nv)
  out <- .kt_lapply(lapply(runs, function(r) values[r]), .sweep_run, obj = obj, k = k, solver = solver,
                    start = start, options = options, callback = callback, warm_start = warm_start, p = p)
  sols <- .adopt_solutions(obj, unlist(out, recursive = FALSE))
  structure(sols, class = "ketrin_sweep", parameter = m$params[[k]]$name, values = values)
}

# The values of a sweep as a list of checked vectors of the parameter's size.
.sweep_values <- function(p, values) {
  size <- length(p$value)
  shp <- if (p$vec) format(size) else sprintf("%d x %d", p$d1, p$d2)
  if (size == 1L && is.numeric(values) && (is.null(dim(values)) || ncol(values) == 1L)) {
    values <- as.list(as.double(values))
  } else if (is.matrix(values) && is.numeric(values)) {
    if (ncol(values) != size) {
      .kt_abort(sprintf("`values` has %d columns, expected %d (parameter `%s` is %s; one row per value)",
                        ncol(values), size, p$name, shp), "length", call = NULL)
    }
    values <- lapply(seq_len(nrow(values)), function(r) values[r, ])
  } else if (!is.list(values)) {
    .kt_abort(sprintf(paste0("`values` must be a matrix with %d columns (one row per value) or a list of values: ",
                             "parameter `%s` is %s"), size, p$name, shp), "argument", call = NULL)
  }
  if (!length(values)) .kt_abort("`values` holds no value", "argument", call = NULL)
  lapply(seq_along(values), function(r) {
    v <- values[[r]]
    what <- sprintf("`values[[%d]]`", r)
    if (!(is.numeric(v) || is.logical(v))) .kt_abort(sprintf("%s must be numeric", what), "argument", call = NULL)
    if (length(v) != size) {
      .kt_abort(sprintf("%s has length %d, expected %d (parameter `%s` is %s)", what, length(v), size, p$name, shp),
                "length", call = NULL)
    }
    if (any(!is.finite(v))) .kt_abort(sprintf("%s must be finite", what), "domain", call = NULL)
    as.double(v)
  })
}

# One run of a sweep, in order, wherever it runs: the parameter is that of
# the object's own model (in a worker, the worker's copy), and gets its value
# back at the end.
.sweep_run <- function(vals, obj, k, solver, start, options, callback, warm_start, p) {
  m <- .subset2(obj, "env")$model
  par <- .wrap(m, m$params[[k]]$id, "ktParameter")
  old <- m$params[[k]]$value
  on.exit(value(par) <- old, add = TRUE)
  prev <- start
  out <- vector("list", length(vals))
  for (j in seq_along(vals)) {
    value(par) <- vals[[j]]
    s <- nlp_solve(obj, solver = solver, start = prev, options = options, callback = callback)
    warm <- !identical(prev, start)
    if (warm && !isTRUE(s$converged)) {
      s <- nlp_solve(obj, solver = solver, start = start, options = options, callback = callback)
      warm <- FALSE
    }
    attr(s, "warm") <- warm
    if (warm_start && isTRUE(s$converged)) prev <- s
    out[[j]] <- s
    p()
  }
  out
}

#' @rdname nlp_sweep
#' @param x a `ketrin_sweep`.
#' @param row.names,optional ignored.
#' @export
as.data.frame.ketrin_sweep <- function(x, row.names = NULL, optional = FALSE, ...) {
  sols <- unclass(x)
  vals <- attr(x, "values")
  tab <- cbind(value = NA_real_, .solve_table(sols))
  tab$value <- if (all(lengths(vals) == 1L)) unlist(vals) else I(vals)
  tab$warm <- vapply(sols, function(s) isTRUE(attr(s, "warm")), TRUE)
  tab
}

#' @rdname nlp_sweep
#' @param digits significant digits.
#' @export
print.ketrin_sweep <- function(x, digits = getOption("digits"), ...) {
  tab <- as.data.frame(x)
  cat(sprintf("ketrin sweep over parameter `%s`: %d values, %d converged at a KKT point\n", attr(x, "parameter"),
              nrow(tab), sum(tab$kkt_ok)))
  if (is.list(tab$value)) {
    tab$value <- vapply(tab$value, function(v) {
      s <- paste(format(utils::head(v, 3L), digits = 4L), collapse = ", ")
      if (length(v) > 3L) paste0(s, ", ...") else s
    }, "")
  }
  print(tab, digits = digits, row.names = FALSE)
  invisible(x)
}
