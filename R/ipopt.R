# Solving with Ipopt: the whole solve runs in C++ (src/ipopt/), Ipopt's
# callbacks calling the problem driver directly; R is only called once per
# iteration, and only when a `callback` is given.

#' Solve a nonlinear program with Ipopt
#'
#' Solves `obj` (from [nlp()]) with the interior-point solver Ipopt, using
#' ketrin's exact sparse gradient, constraint Jacobian and Hessian of the
#' Lagrangian. The whole solve runs in compiled code: no R function is called
#' per evaluation. Ipopt's iteration log is printed on the R console (set
#' `print_level = 0` to silence it); Ctrl-C stops the solve at the end of the
#' current iteration and returns the last iterate with status
#' `"User_Requested_Stop"`.
#'
#' A solve leaves the model as it was: it changes no start value, so solving
#' the same or another problem of the model again starts where it started,
#' and the adapters ([as_nlminb()], ...) start from the start values too.
#' The result holds the solution: `sol$x`, [value()]`(e, sol)` for any
#' expression `e` at the solution, [dual()]`(sol, "name")` for a constraint's
#' multipliers. To continue from a solution, pass it as `start`: the solve
#' then starts from its point and multipliers (Ipopt's
#' `warm_start_init_point`), which usually takes fewer iterations after a small
#' change of parameters (`value(a) <- v` reuses the compiled problem and its
#' sparsity structures). To make a solution the start values, write
#' `start(x) <- value(x, sol)` (or `obj$set_solution(sol)`).
#'
#' @section Defaults from the problem's structure:
#' ketrin knows what Ipopt cannot see, and tells it, unless `options` sets
#' the option itself:
#' \itemize{
#'   \item `jac_c_constant = "yes"` when every equality row (equal lower and
#'     upper bounds) is affine, `jac_d_constant = "yes"` when every other row
#'     is: Ipopt then asks for the constraint Jacobian once.
#'   \item `hessian_constant = "yes"` when the objective is a polynomial of
#'     degree at most two (sums, multiples, products of two affine terms,
#'     squares of affine terms, quadratic forms) and every row is affine: the
#'     Hessian of the Lagrangian is then constant and asked for once. Not set
#'     under `hessian_approximation = "limited-memory"`.
#' }
#' These save evaluations (the Hessian once instead of once per iteration),
#' not Ipopt's own work: measured on the sparse QP and LP of
#' `bench/bench_ipopt.R`, the solve times are the same to within the noise, as
#' ketrin's evaluations are under 2\% of a solve. While a solve runs, the
#' memory the linear solver (MUMPS) frees at each factorisation is kept by the
#' C allocator instead of being returned to the system and faulted in again
#' (glibc; restored when the solve ends): measured on the same benchmarks,
#' 0.5--0.8 times the CPU time with the same iterates. Set the environment
#' variable `KETRIN_IPOPT_KEEP_MEMORY=0` to turn it off. Other defaults
#' (`linear_solver`: only MUMPS is installed with Debian's Ipopt;
#' `nlp_scaling_method`, `mumps_mem_percent`) are Ipopt's own.
#'
#' @param obj a `ketrin_nlp` object.
#' @param solver the solver; `"ipopt"` (the default and, for now, the only one).
#' @param start where to start: `NULL` for the variables' start values
#'   (projected into their bounds), a numeric vector with one value per
#'   variable (in the order of `obj$par`), or a previous solution of this
#'   problem (a `ketrin_solution`, or a list with `x` and `multipliers`) to
#'   warm-start from its point and multipliers.
#' @param options a named list of Ipopt options, e.g. `list(tol = 1e-10,
#'   max_iter = 200L, print_level = 0L, linear_solver = "mumps")`. Any Ipopt
#'   option can be given by name; unknown names and invalid values are errors.
#'   String options accept `TRUE` / `FALSE` for `"yes"` / `"no"`.
#' @param warm `NULL`, or a previous solution whose multipliers start the
#'   solve (the point is `start`'s, or the solution's own when `start` is
#'   `NULL`). `start = sol` does both at once.
#' @param callback `NULL`, or a function called once per iteration with a
#'   named numeric vector (`iter`, `objective`, `inf_pr`, `inf_du`, `mu`, ...);
#'   returning `FALSE` stops the solve with status `"User_Requested_Stop"`. It
#'   may evaluate `obj` (`obj$fn(p)`, `obj$gr(p)`, ...): results are always
#'   those at the point asked for. An error in it stops the solve and is
#'   raised once Ipopt has returned.
#' @param ... further Ipopt options by name, added to `options`.
#' @return A `ketrin_solution`: a list with
#'   \describe{
#'     \item{`x`}{the point, named like `obj$par`.}
#'     \item{`objective`}{the objective at `x`, in the sense of the problem.}
#'     \item{`constraints`}{the constraint values, one per row, named by
#'       constraint (`budget`, `cap[2]`, ...).}
#'     \item{`multipliers`}{`constraints` (one per row, named like
#'       `constraints`), `lower` and `upper` (the bound multipliers, named like
#'       `x`, non-negative): Ipopt's multipliers of the minimisation form, with
#'       \eqn{\nabla f + J^T\lambda - z_L + z_U = 0} at a solution. [dual()]
#'       gives them by constraint, shaped like it.}
#'     \item{`status`, `converged`, `message`}{Ipopt's status name (e.g.
#'       `"Solve_Succeeded"`), whether it reports convergence, and a sentence
#'       saying what happened.}
#'     \item{`iterations`, `history`}{the number of iterations and a data frame
#'       with one row per iteration: objective, primal and dual
#'       infeasibility, barrier parameter `mu`, step sizes...}
#'     \item{`time`}{seconds: `total`, `ipopt`, `ketrin` evaluations and
#'       `structure` building.}
#'     \item{`evaluations`}{how many times Ipopt asked for each quantity.}
#'     \item{`sense`, `solver`}{the problem's sense and the solver's name.}
#'   }
#'   `kkt` holds ketrin's own check of the first-order conditions at `x`
#'   (see [nlp_kkt()]; a warning says when a claimed success fails it), and
#'   [vcov()][vcov.ketrin_solution] and [nlp_sdreport()] give inference at `x`.
#'   See [print.ketrin_solution()] for its print, summary and plot methods.
#' @seealso [value()] and [dual()] to read a solution, [ipopt_solve()] for a
#'   raw problem handle.
#' @examples
#' if (ipopt_available()) {
#'   m <- ketrin_model()
#'   x <- variable(m, 10, start = -1)
#'   obj <- nlp(sum(100 * (x[2:10] - x[1:9]^2)^2 + (1 - x[1:9])^2))
#'   sol <- nlp_solve(obj, print_level = 0L)
#'   sol
#'   value(x[1:3], sol)
#'
#'   # multipliers by constraint
#'   w <- variable(m, 3, name = "w", lower = 0)
#'   p <- nlp(sum((w - c(0.5, 0.3, 0.1))^2), list(budget = sum(w) == 1))
#'   s <- nlp_solve(p, print_level = 0L)
#'   dual(s, "budget")
#'
#'   # a warm start from the previous solution
#'   s2 <- nlp_solve(p, start = s, print_level = 0L)
#'   s2$iterations
#' }
#' @export
nlp_solve <- function(obj, solver = "ipopt", start = NULL, options = list(), warm = NULL,
                      callback = NULL, ...) {
  solver <- .solver_name(solver)
  if (!inherits(obj, "ketrin_nlp")) {
    .kt_abort("`obj` must be a ketrin_nlp object (from nlp()); use ipopt_solve() for a problem handle",
              "argument", call = NULL)
  }
  env <- .subset2(obj, "env")
  options <- c(options, list(...))
  eng <- nlp_engine(obj)
  options <- .structure_options(env, options)
  init <- .solve_start(env, start, warm, eng$start)
  if (!identical(options$hessian_approximation, "limited-memory")) .warn_dense_cumulative(env, "hessian")
  sol <- .ipopt_run(eng$problem, init$x, eng$lower, eng$upper, eng$constraint_lower,
                    eng$constraint_upper, options, init$multipliers, callback, eng$sense)
  .count_solve(env, sol)
  sol <- .as_nlp_solution(env, sol)
  # KKT check (sol$kkt) and its warnings; the solution keeps its problem for vcov() (R/kkt.R)
  sol <- .after_solve(obj, sol, init$x, options)
  sol
}

# ---- what the problem's structure tells Ipopt ---------------------------------

# Ipopt cannot see that a Jacobian or the Hessian of the Lagrangian is
# constant; the layer can. `jac_c_constant` (every equality row affine),
# `jac_d_constant` (every other row affine) and `hessian_constant` (an
# objective of degree at most two over affine constraints) make Ipopt
# evaluate these once and reuse them. Ipopt then keeps the first values it
# received whatever the point, obj_factor and multipliers of later requests,
# so each is set only when it is exact; options the user gave win.
.structure_options <- function(env, options) {
  st <- .problem_structure(env)
  add <- list()
  if (st$n_eq > 0L && st$eq_affine) add$jac_c_constant <- "yes"
  if (st$n_ineq > 0L && st$ineq_affine) add$jac_d_constant <- "yes"
  if (st$eq_affine && st$ineq_affine && st$objective_quadratic &&
      !identical(options$hessian_approximation, "limited-memory")) {
    add$hessian_constant <- "yes"
  }
  c(options, add[setdiff(names(add), names(options))])
}

# Which constraint rows are equalities (Ipopt's c: equal bounds) and whether
# each kind is affine, and whether the objective is at most quadratic; kept
# in the object (the arena's rows never change; parameter values may, but
# they do not change degrees).
.problem_structure <- function(env) {
  if (!is.null(env$structure)) return(env$structure)
  g <- env$constraints
  sizes <- vapply(g, function(k) k$size, 1L)
  affine <- rep(vapply(g, function(k) k$affine, TRUE), sizes)
  eq <- env$c_lower == env$c_upper
  env$structure <- list(n_eq = sum(eq), n_ineq = sum(!eq), eq_affine = all(affine[eq]),
                        ineq_affine = all(affine[!eq]),
                        objective_quadratic = .degree_at_most_two(env$model, env$obj_id))
  env$structure
}

# Operators by how they combine their operands' polynomial degrees: a linear
# operator's value is a linear map of its operands (degree: the largest of
# theirs); a product's degree is the sum of its operands'.
.LINEAR_OPS <- c("add", "neg", "promote", "broadcast", "reshape", "transpose", "sum", "index", "cumsum",
                 "hstack", "vstack", "diag_vec", "diag_mat", "trace", "upper_tri", "lmat", "lmat_dense",
                 "rmat", "rmat_dense")
.PRODUCT_OPS <- c("smul", "vmul", "emul", "matmul", "lmat_param", "rmat_param", "lkron", "rkron", "conv")
.SQUARE_OPS <- c("quad_form", "quad_form_dense", "quad_form_param")

# Whether expression `id` is a polynomial of degree at most two in the
# variables. Constants and parameters have degree 0, affine nodes (the
# arena's kind) degree 1; every nonlinear node reachable from `id` must be
# a linear operator (of anything), a product whose operands' degrees add up
# to at most two, or a square (`^2`, a quadratic form) of an affine
# operand. A nonlinear operand is counted as degree 2: it is itself checked, so by induction every node
# has degree at most two. Anything else (any other power, a function, a
# smooth function) is not quadratic: a wrong answer would give Ipopt a
# wrong Hessian.
.degree_at_most_two <- function(m, id) {
  if (m$kind[id] <= .KIND_AFFINE) return(TRUE)
  ids <- .mark(m, id)
  ids <- ids[m$kind[ids] == .KIND_NONLINEAR]
  ops <- m$op[ids]
  if (!all(ops %in% c(.LINEAR_OPS, .PRODUCT_OPS, .SQUARE_OPS, "pow"))) return(FALSE)
  check <- !(ops %in% .LINEAR_OPS)
  ids <- ids[check]
  ops <- ops[check]
  if (!length(ids)) return(TRUE)
  args <- .args_of(m, ids)
  len <- lengths(args)
  if (any(len == 0L)) return(FALSE)
  # the degree bound of every operand, then their sum and the first one's, per node
  deg <- c(0L, 0L, 1L, 2L)[m$kind[unlist(args, use.names = FALSE)] + 1L]
  sums <- rowsum(deg, rep(seq_along(ids), len))
  total <- integer(length(ids))
  total[as.integer(rownames(sums))] <- as.integer(sums[, 1L])
  first <- deg[cumsum(len) - len + 1L]
  ok <- logical(length(ids))
  prod <- ops %in% .PRODUCT_OPS
  ok[prod] <- total[prod] <= 2L
  sq <- ops %in% .SQUARE_OPS
  ok[sq] <- total[sq] <= 1L
  # x^p: degree 2 * deg(x) when p is 2; p = 1 keeps the degree
  pw <- which(ops == "pow")
  if (length(pw)) {
    p <- vapply(.data_of(m, ids[pw]), function(d) if (is.numeric(d) && length(d) == 1L) d else NA_real_, 0)
    ok[pw] <- !is.na(p) & ((p == 2 & first[pw] <= 1L) | p == 1)
  }
  all(ok)
}

# The point and multipliers a solve of an NLP starts from, checked with the
# names the user gave them (`start`, `warm`, `multipliers$constraints`).
.solve_start <- function(env, start, warm, default) {
  from_solution <- is.list(start)
  if (from_solution && !is.null(warm)) {
    .kt_abort("give a previous solution as `start` (its point and multipliers), not as both `start` and `warm`",
              "argument", call = NULL)
  }
  x <- if (is.null(start)) {
    if (is.list(warm)) .solution_x_for(env, warm, "warm") else default
  } else if (from_solution) {
    .solution_x_for(env, start, "start")
  } else {
    .check_point(env, start, "start")
  }
  source <- if (from_solution) start else warm
  what <- if (from_solution) "start" else "warm"
  mult <- NULL
  if (!is.null(source)) {
    if (!is.list(source)) .kt_abort("`warm` must be NULL or a previous solution", "argument", call = NULL)
    if (!from_solution) .check_solution_fits(env, source, what)
    mult <- .warm_multipliers(source, env$layout$n, env$m, what)
  }
  list(x = x, multipliers = mult)
}

# The multipliers of a previous solution for a warm start: each of
# `multipliers$constraints` (one per constraint row), `$lower` and `$upper`
# (one per variable) that is given and finite. Wrong lengths are errors
# named as the user sees them.
.warm_multipliers <- function(sol, n, m, what) {
  mult <- sol$multipliers
  if (is.null(mult)) return(NULL)
  if (!is.list(mult)) .kt_abort(sprintf("`%s$multipliers` must be a list", what), "argument", call = NULL)
  parts <- list(constraints = m, lower = n, upper = n)
  out <- list()
  for (p in names(parts)) {
    v <- mult[[p]]
    if (is.null(v)) next
    arg <- sprintf("`%s$multipliers$%s`", what, p)
    if (!is.numeric(v)) .kt_abort(sprintf("%s must be numeric", arg), "argument", call = NULL)
    if (length(v) != parts[[p]]) {
      per <- if (p == "constraints") "one per constraint row" else "one per variable"
      hint <- if (identical(what, "start")) sprintf("; to start from its point only, pass `start = %s$x`", what) else ""
      .kt_abort(sprintf("%s has length %d, expected %d (%s)%s", arg, length(v), parts[[p]], per, hint),
                "length", call = NULL)
    }
    # a failed solve leaves no multipliers (NA): start without them
    if (all(is.finite(v))) out[[p]] <- unname(as.double(v))
  }
  if (!length(out)) return(NULL)
  out
}

# Adds a solve's evaluations to the object's counts (print(obj), summary(obj)).
.count_solve <- function(env, sol) {
  e <- sol$evaluations
  add <- c(solves = 1, iterations = sol$iterations, objective = e[["objective"]],
           constraints = e[["constraints"]], gradient = e[["gradient"]], jacobian = e[["jacobian"]],
           hessian = e[["hessian"]], seconds = sol$time[["total"]])
  env$solves <- env$solves + add[names(env$solves)]
  nnz <- attr(sol, "nnz")
  if (!is.null(nnz) && !is.na(nnz[["hessian"]])) env$hessian_nnz <- nnz[["hessian"]]
  invisible(env)
}

#' Solve a problem handle with Ipopt
#'
#' The lower-level form of [nlp_solve()]: solves
#' `min f(x)` subject to `constraint_lower <= g(x) <= constraint_upper` and
#' `lower <= x <= upper`, where `f` and `g` are the objective and the stacked
#' constraints of a problem made by [kt_problem()]. Infinite bounds mean none.
#'
#' @param problem a problem handle from [kt_problem()].
#' @param start the starting point (one value per variable); by default the
#'   point of `warm`.
#' @param lower,upper variable bounds, recycled to the length of `start`.
#' @param constraint_lower,constraint_upper constraint bounds, recycled to the
#'   number of scalar constraints.
#' @param warm `NULL`, or a previous solution (a list with `x` and
#'   `multipliers`: `constraints`, `lower`, `upper`) to warm-start from.
#' @param options,callback,... as in [nlp_solve()].
#' @param sense `"minimize"`, or `"maximize"` when the problem's objective is
#'   the negated objective of a maximisation: the reported objective and
#'   history are then negated back.
#' @return A `ketrin_solution` (see [nlp_solve()]), its vectors unnamed.
#' @export
ipopt_solve <- function(problem, start, lower = -Inf, upper = Inf, constraint_lower = -Inf,
                        constraint_upper = Inf, options = list(), warm = NULL, callback = NULL,
                        sense = c("minimize", "maximize"), ...) {
  sense <- match.arg(sense)
  if (!is.null(warm) && !is.list(warm)) .kt_abort("`warm` must be NULL or a previous solution", "argument", call = NULL)
  if (missing(start)) {
    if (is.null(warm)) .kt_abort("`start` is missing, with no `warm` solution to take it from", "argument", call = NULL)
    start <- warm$x
  }
  if (!is.numeric(start)) .kt_abort("`start` must be a numeric vector", "argument", call = NULL)
  if (anyNA(start)) .kt_abort(sprintf("`start` must not hold NA or NaN (entry %d)", which(is.na(start))[1L]),
                              "domain", call = NULL)
  if (any(!is.finite(start))) .kt_abort(sprintf("`start` must be finite (entry %d)", which(!is.finite(start))[1L]),
                                        "domain", call = NULL)
  n <- length(start)
  # The number of scalar constraints, from one forward at the start.
  m <- tryCatch(length(kt_constraint_forward(problem, as.double(start))), error = function(e) {
    .kt_abort(sprintf("`start` does not fit `problem`: %s", conditionMessage(e)), "argument", call = NULL)
  })
  mult <- if (is.null(warm)) NULL else .warm_multipliers(warm, n, m, "warm")
  sol <- .ipopt_run(problem, start, .recycle(lower, n, "lower"), .recycle(upper, n, "upper"),
                    .recycle(constraint_lower, m, "constraint_lower"),
                    .recycle(constraint_upper, m, "constraint_upper"),
                    c(options, list(...)), mult, callback, sense)
  attr(sol, "nnz") <- NULL
  sol
}

#' Whether ketrin was built with Ipopt
#'
#' @return `TRUE` when the package was built against Ipopt (found by
#'   `pkg-config ipopt` when it was installed), `FALSE` otherwise.
#' @export
ipopt_available <- function() nzchar(kt_ipopt_version())

.solver_name <- function(solver) {
  if (!is.character(solver) || length(solver) != 1L || is.na(solver)) {
    .kt_abort("`solver` must be a single string", "argument", call = NULL)
  }
  if (solver != "ipopt") .kt_abort(sprintf("unknown `solver` \"%s\"; available: \"ipopt\"", solver), "argument",
                                   call = NULL)
  if (!ipopt_available()) {
    .kt_abort(paste0("ketrin was built without Ipopt: install it (Debian/Ubuntu: apt-get install ",
                     "coinor-libipopt-dev) and reinstall ketrin"), "unsupported", call = NULL)
  }
  solver
}

.recycle <- function(v, n, what) {
  if (!is.numeric(v)) .kt_abort(sprintf("`%s` must be numeric", what), "argument", call = NULL)
  if (length(v) == n) return(as.double(v))
  if (length(v) == 1L) return(rep(as.double(v), n))
  .kt_abort(sprintf("`%s` has length %d, expected 1 or %d", what, length(v), n), "length", call = NULL)
}

# What each Ipopt status means, in a sentence; `sense` words unboundedness.
.status_message <- function(status, sense) {
  switch(status,
    Solve_Succeeded = "optimal solution found: the point satisfies the optimality conditions to Ipopt's tolerance `tol`",
    Solved_To_Acceptable_Level = paste0("solved to an acceptable level only: the point satisfies the looser ",
                                        "`acceptable_*` tolerances, not `tol`"),
    Infeasible_Problem_Detected = paste0("the problem seems infeasible: Ipopt converged to a point that minimises the ",
                                         "constraint violation without reaching zero (the constraints may have no ",
                                         "common solution, or the start is in a bad region)"),
    Search_Direction_Becomes_Too_Small = paste0("the search direction became too small to make progress: the point may ",
                                                "be nearly optimal, but `tol` was not reached (often a scaling or ",
                                                "precision issue)"),
    Diverging_Iterates = sprintf(paste0("the iterates diverged: the objective seems unbounded %s, or variables grow ",
                                        "without bound; add bounds or constraints that keep the problem bounded"),
                                 if (identical(sense, "maximize")) "above" else "below"),
    User_Requested_Stop = "the solve was stopped before convergence: the result holds the last iterate",
    Feasible_Point_Found = "a feasible point of the square system (as many equations as free variables) was found",
    Maximum_Iterations_Exceeded = paste0("the iteration limit `max_iter` was reached before convergence: the result ",
                                         "holds the last iterate (raise `max_iter`, or warm-start from it)"),
    Restoration_Failed = paste0("the restoration phase failed: Ipopt found no less infeasible point (the problem may ",
                                "be infeasible, badly scaled, or degenerate at this point)"),
    Error_In_Step_Computation = paste0("the step could not be computed: the linear systems were singular or too ",
                                       "ill-conditioned (the problem may be degenerate at this point)"),
    Maximum_CpuTime_Exceeded = "the time limit `max_cpu_time` was reached: the result holds the last iterate",
    Not_Enough_Degrees_Of_Freedom = "more equality constraints than free variables: the problem has too few degrees of freedom",
    Invalid_Problem_Definition = "Ipopt refused the problem's definition (bounds or sizes)",
    Invalid_Option = "an Ipopt option has an invalid value",
    Invalid_Number_Detected = paste0("an evaluation gave NaN or Inf at a point Ipopt tried (outside the domain of ",
                                     "log, sqrt, ... ?): add bounds that keep the functions defined"),
    Unrecoverable_Exception = "Ipopt stopped on an unrecoverable error",
    NonIpopt_Exception_Thrown = "Ipopt stopped on an error outside Ipopt",
    Insufficient_Memory = "Ipopt ran out of memory",
    Internal_Error = "Ipopt stopped on an internal error",
    sprintf("Ipopt returned the status %s", status))
}

.ipopt_run <- function(problem, start, lower, upper, cl, cu, options, mult, callback, sense) {
  if (!ipopt_available()) .solver_name("ipopt")
  if (!is.list(options)) .kt_abort("`options` must be a named list", "argument", call = NULL)
  if (length(options) && (is.null(names(options)) || any(!nzchar(names(options))))) {
    .kt_abort("every Ipopt option must be named", "argument", call = NULL)
  }
  w <- NULL
  if (length(mult)) {
    w <- list(z_lower = mult$lower, z_upper = mult$upper, lambda = mult$constraints)
    w <- w[!vapply(w, is.null, TRUE)]
    # A warm start gains from starting with a small barrier parameter and
    # keeping the given point and multipliers close to where they are;
    # `options` override these.
    defaults <- list(warm_start_init_point = "yes", mu_init = 1e-6,
                     warm_start_bound_push = 1e-6, warm_start_mult_bound_push = 1e-6)
    options <- c(options, defaults[setdiff(names(defaults), names(options))])
  }
  for (b in list(c("lower", "upper"), c("constraint_lower", "constraint_upper"))) {
    lo <- if (b[1] == "lower") lower else cl
    up <- if (b[1] == "lower") upper else cu
    bad <- which(lo > up)
    if (length(bad)) {
      .kt_abort(sprintf("`%s` exceeds `%s` at entry %d (%g > %g)", b[1], b[2], bad[1], lo[bad[1]], up[bad[1]]),
                "argument", call = NULL)
    }
  }
  sign <- if (identical(sense, "maximize")) -1 else 1
  # The user's function sees the history row in the problem's sense; an error
  # in it stops the solve and is raised once Ipopt has returned.
  # Ctrl-C while it runs stops the solve as between iterations.
  failed <- NULL
  interrupted <- FALSE
  hook <- NULL
  if (!is.null(callback)) {
    if (!is.function(callback)) .kt_abort("`callback` must be NULL or a function", "argument", call = NULL)
    hook <- function(row) {
      row[["objective"]] <- sign * row[["objective"]]
      tryCatch(!isFALSE(callback(row)), error = function(e) {
        failed <<- e
        FALSE
      }, interrupt = function(e) {
        interrupted <<- TRUE
        FALSE
      })
    }
  }
  r <- kt_ipopt_solve(problem, as.double(start), as.double(lower), as.double(upper),
                      as.double(cl), as.double(cu), options, w, hook)
  if (!is.null(failed)) {
    .kt_abort(sprintf("`callback` failed at an Ipopt iteration: %s", conditionMessage(failed)), "callback",
              call = NULL)
  }
  if (identical(r$callback_exit, "restart")) .kt_abort(sub(": the result.*$", "; the solve was stopped", r$message),
                                                       "callback", call = NULL)
  if (interrupted) r$message <- "interrupted by the user: the result holds the last iterate"
  if (!nzchar(r$message)) r$message <- .status_message(r$status, sense)
  h <- as.data.frame(r$history)
  h$objective <- sign * h$objective
  h$mode <- factor(c("regular", "restoration")[h$mode + 1L], levels = c("regular", "restoration"))
  structure(list(
    x = r$x,
    objective = sign * r$objective,
    constraints = r$constraints,
    multipliers = r$multipliers,
    status = r$status,
    converged = r$status %in% c("Solve_Succeeded", "Solved_To_Acceptable_Level"),
    message = r$message,
    iterations = r$iterations,
    history = h,
    time = r$time,
    evaluations = r$evaluations,
    sense = sense,
    solver = paste("Ipopt", kt_ipopt_version())
  ), class = "ketrin_solution", nnz = r$nnz)
}
