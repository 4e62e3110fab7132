# The NLP object: solver-ready closures over one engine problem, with a cache
# keyed by x so that each point is evaluated once however a solver
# interleaves its calls. The cache never trusts the engine to be where it left
# it: before a derivative is read from the engine's nodes, the engine is asked
# whether its last forwards ran at the cached point (kt_evaluated_at), since a
# solve, a user's callback or the raw entry points may have moved it.

.flatten_constraints <- function(constraints) {
  if (is.null(constraints)) return(list())
  if (inherits(constraints, "ktConstraint")) return(list(constraints))
  if (!is.list(constraints)) .kt_abort("`constraints` must be a constraint or a list of constraints", "argument",
                                       call = sys.call(-1L))
  # one list per element, joined once: appending one by one made a loop's
  # thousands of constraints quadratic
  out <- vector("list", length(constraints))
  nms <- names(constraints)
  for (k in seq_along(constraints)) {
    c <- constraints[[k]]
    if (is.list(c)) {
      out[[k]] <- .flatten_constraints(c)
    } else if (inherits(c, "ktConstraint")) {
      if (!nzchar(c@name) && !is.null(nms) && nzchar(nms[k])) c@name <- nms[k]
      out[[k]] <- list(c)
    } else {
      .kt_abort(sprintf("element %d of `constraints` is not a constraint (write it as g <= u, g >= l, g == b or constraint())",
                        k), "argument", call = sys.call(-1L))
    }
  }
  unlist(out, recursive = FALSE, use.names = FALSE) %||% list()
}

.par_names <- function(b) {
  if (b$vec) {
    if (b$size == 1L) return(b$name)
    return(sprintf("%s[%d]", b$name, seq_len(b$size)))
  }
  sprintf("%s[%d,%d]", b$name, rep(seq_len(b$d1), b$d2), rep(seq_len(b$d2), each = b$d1))
}

#' Compile an optimisation problem
#'
#' `nlp()` turns an objective and constraints built from one model into an
#' object that serves solvers: `obj$fn`, `obj$gr`, `obj$he` (objective,
#' gradient, dense Hessian; so `nlminb(obj$par, obj$fn, obj$gr, obj$he)` and
#' `do.call(optim, obj)` work), constraint values, the sparse Jacobian and
#' Lagrangian Hessian as Matrix objects, their coordinate forms, and bounds.
#'
#' Everything is computed by the engine from exact derivatives. The solver
#' works on the minimisation form: with `sense = "maximize"` the functions
#' return `-f` and its derivatives.
#'
#' Elements of the result:
#' \describe{
#'   \item{`par`}{the start values of the variables, named `x[1]`, `X[1,1]`,
#'     ... (a solve never changes them: see [nlp_solve()] and [start()]).}
#'   \item{`fn(x, ...)`, `gr(x, ...)`, `he(x, ...)`}{objective, gradient and
#'     dense Hessian of the objective (extra arguments are ignored).}
#'   \item{`lower`, `upper`, `method`}{variable bounds (including bound
#'     constraints on variables) and `"L-BFGS-B"` when some are finite, else
#'     `"BFGS"`, for `do.call(optim, obj)`.}
#'   \item{`con(x)`}{constraint values, one per row.}
#'   \item{`jacobian(x, format)`}{the constraint Jacobian as a `dgRMatrix`,
#'     `dgCMatrix`, dense `matrix`, or the values in pattern order.}
#'   \item{`lagrangian_hessian(x, obj_factor, lambda, format)`}{the Hessian of
#'     `obj_factor * f + sum(lambda * c)` (minimisation form) as a `dsCMatrix`
#'     (upper triangle), a full `dgCMatrix`, a dense `matrix` or the values of
#'     the lower triangle in pattern order.}
#'   \item{`jacobian_pattern(index1)`, `hessian_pattern(index1)`}{coordinate
#'     lists `list(i, j, nrow, ncol)` (the Hessian's lower triangle), 1-based
#'     unless `index1 = FALSE`.}
#'   \item{`constraint_lower`, `constraint_upper`, `constraint_info`}{row bounds
#'     and a data frame of the constraint blocks.}
#'   \item{`unpack(par)`, `set_solution(par)`}{split a point into the
#'     variables' shapes; make a point (or the point of a solution from
#'     [nlp_solve()]) the variables' start values.}
#'   \item{`hessian`}{`FALSE` (a flag for `optim`, as in TMB objects).}
#' }
#'
#' Constraints are named by their names in the list (`list(budget = sum(w)
#' == 1)`) or by `constraint(..., name = )`; the names label
#' `obj$constraint_info`, the multipliers of a solution and [dual()].
#'
#' Changing a parameter with `value(a) <- v` takes effect at the next
#' evaluation with one parameter update in the engine, without recompiling.
#' An object restored with `readRDS()` recompiles itself when first used.
#'
#' @param objective a single-valued expression.
#' @param constraints a constraint or a (nested) list of constraints.
#' @param sense `"minimize"` or `"maximize"`.
#' @param name a label for printing.
#' @return An object of class `ketrin_nlp`.
#' @seealso [as_nloptr()], [as_nlminb()], [as_trust()]
#' @examples
#' m <- ketrin_model()
#' n <- 10
#' x <- variable(m, n, start = -1)
#' f <- sum(100 * (x[2:n] - x[1:(n - 1)]^2)^2 + (1 - x[1:(n - 1)])^2)
#' obj <- nlp(f)
#' fit <- nlminb(obj$par, obj$fn, obj$gr, obj$he)
#' round(fit$par, 4)
#'
#' # with constraints
#' g <- nlp(sum(x^2), list(sum(x) == 1, x[1] >= 0.5))
#' g$con(g$par)
#' g$jacobian(g$par)
#' @export
nlp <- function(objective, constraints = list(), sense = c("minimize", "maximize"), name = NULL) {
  sense <- match.arg(sense)
  if (!.is_expr(objective)) .kt_abort("`objective` must be a ketrin expression", "argument")
  m <- .mod(objective)
  if (.size(objective) != 1L) {
    .kt_abort(sprintf("`objective` must be a single value, not %s (use sum())", .shape_str(objective)), "shape")
  }
  cons <- .flatten_constraints(constraints)
  for (c in cons) {
    if (!identical(.mod(c@expr), m)) {
      nm <- .model_names(.mod(c@expr), m)
      .kt_abort(sprintf("a constraint belongs to a different model (%s, the objective to %s)", nm[1L], nm[2L]),
                "model")
    }
  }
  env <- new.env(parent = emptyenv())
  env$model <- m
  env$name <- name %||% m$name
  env$sense <- sense
  env$obj_id <- .id(objective)
  general <- list()
  bounds <- list()
  for (c in cons) {
    id <- .id(c@expr)
    if (m$op[id] == "var") {
      bounds[[length(bounds) + 1L]] <- list(id = id, lower = c@lower, upper = c@upper, name = c@name)
    } else {
      general[[length(general) + 1L]] <- list(id = id, lower = c@lower, upper = c@upper, name = c@name,
                                             size = .size(c@expr), affine = m$kind[id] <= .KIND_AFFINE)
    }
  }
  env$constraints <- general
  env$bounds <- bounds
  roots <- c(env$obj_id, vapply(general, function(k) k$id, 1L), vapply(bounds, function(k) k$id, 1L))
  lay <- .layout(m, .mark(m, roots))
  if (lay$n == 0L) .kt_abort("the problem has no variables: neither the objective nor the constraints depend on any",
                             "argument")
  env$layout <- lay
  # bounds: the variables' own, tightened by bound constraints
  lower <- unlist(lapply(m$blocks[lay$blocks], function(b) b$lower), use.names = FALSE)
  upper <- unlist(lapply(m$blocks[lay$blocks], function(b) b$upper), use.names = FALSE)
  # which bound constraint gave each entry its bounds (0: the variable's own)
  from_lower <- integer(length(lower))
  from_upper <- integer(length(upper))
  for (k in seq_along(bounds)) {
    b <- bounds[[k]]
    dat <- .data(m, b$id)
    pos <- .block_offset(lay, dat[1L]) + dat[2L] + seq_along(b$lower)
    # a bound stated again by a constraint is that constraint's (its
    # multiplier is reported for it)
    from_lower[pos[is.finite(b$lower) & b$lower >= lower[pos]]] <- k
    from_upper[pos[is.finite(b$upper) & b$upper <= upper[pos]]] <- k
    lower[pos] <- pmax(lower[pos], b$lower)
    upper[pos] <- pmin(upper[pos], b$upper)
  }
  if (any(lower > upper)) {
    nm <- unlist(lapply(m$blocks[lay$blocks], .par_names), use.names = FALSE)
    .contradicting_bounds(m, nm, lower, upper, from_lower, from_upper, bounds)
  }
  # the names of the variables ("x[1]", ...) are made when first asked for:
  # a million of them cost a second
  env$lower <- lower
  env$upper <- upper
  env$from_lower <- from_lower
  env$from_upper <- from_upper
  env$par_names <- NULL
  env$c_lower <- unlist(lapply(general, function(k) k$lower), use.names = FALSE) %||% double()
  env$c_upper <- unlist(lapply(general, function(k) k$upper), use.names = FALSE) %||% double()
  env$m <- length(env$c_lower)
  env$counts <- c(forward = 0L, gradient = 0L, jacobian = 0L, hessian = 0L, hits = 0L, calls = 0L,
                  param_updates = 0L)
  # what the solves of this object asked of the engine (Ipopt's callbacks)
  env$solves <- c(solves = 0, iterations = 0, objective = 0, constraints = 0, gradient = 0, jacobian = 0,
                  hessian = 0, seconds = 0)
  env$time_engine <- 0
  env$time_compile <- 0
  env$compiles <- 0L
  env$prob <- NULL
  .warn_dense_cumulative(env, "jacobian")
  .compile(env)
  .new_nlp(env)
}

# Refuses bounds that no point satisfies, naming the first such entry and
# the constraints (or the variable's declaration) its bounds come from.
.contradicting_bounds <- function(m, nm, lower, upper, from_lower, from_upper, bounds) {
  bad <- which(lower > upper)
  k <- bad[1L]
  src <- function(j, op, v) {
    if (j == 0L) return("its declaration")
    b <- bounds[[j]]
    if (nzchar(b$name)) sprintf("constraint '%s'", b$name)
    else sprintf("`%s %s %s`", .label_id(m, b$id, 30L), op, format(v))
  }
  more <- if (length(bad) > 1L) sprintf(" (and %d more entries)", length(bad) - 1L) else ""
  .kt_abort(sprintf("the bounds of %s contradict each other%s: lower %s from %s, upper %s from %s",
                    nm[k], more, format(lower[k]), src(from_lower[k], ">=", lower[k]),
                    format(upper[k]), src(from_upper[k], "<=", upper[k])), "argument", call = sys.call(-1L))
}

.reset_cache <- function(env) {
  env$x <- NULL
  env$level <- 0L
  env$hkey <- NULL
  env$hx <- NULL
}

.current_x <- function(env, named = TRUE) {
  m <- env$model
  x <- unlist(lapply(m$blocks[env$layout$blocks], function(b) b$value), use.names = FALSE)
  if (named) names(x) <- .par_names_of(env)
  x
}

.x_to_model <- function(env, x) {
  m <- env$model
  lay <- env$layout
  for (k in seq_along(lay$blocks)) {
    m$blocks[[lay$blocks[k]]]$value <- as.double(x[lay$offsets[k] + seq_len(lay$sizes[k])])
  }
}

.sync_params <- function(env) {
  m <- env$model
  ids <- env$param_ids
  if (length(ids)) {
    derived <- ids[m$op[ids] != "param"]
    dvals <- if (length(derived)) .interpret_many(m, derived) else NULL
    vals <- unlist(lapply(ids, function(id) {
      if (m$op[id] == "param") m$params[[.data(m, id)]]$value else as.double(dvals[[as.character(id)]])
    }), use.names = FALSE)
    if (any(!is.finite(vals))) .kt_abort("a parameter expression is not finite at the new parameter values", "domain")
    kt_update_params(env$prob, vals)
    env$counts[["param_updates"]] <- env$counts[["param_updates"]] + 1L
  }
  env$epoch <- m$epoch
  .reset_cache(env)
}

.check_x <- function(env, x) {
  if (!is.numeric(x)) .kt_abort("`x` must be a numeric vector", "argument", call = NULL)
  n <- env$layout$n
  if (length(x) != n) {
    blocks <- env$model$blocks[env$layout$blocks]
    what <- paste(vapply(blocks, function(b) sprintf("%s[1:%d]", b$name, b$size), ""), collapse = ", ")
    .kt_abort(sprintf("`x` has length %d, expected %d (variables %s of this problem)", length(x), n, what),
              "length", call = NULL)
  }
}

# Brings the engine to x and the requested level: 1 values, 2 gradient,
# 3 Jacobian. Every engine evaluation of the layer goes through here.
.ensure <- function(env, x, need) {
  if (.is_null_ptr(env$prob)) .compile(env)
  if (env$model$epoch != env$epoch) .sync_params(env)
  env$counts[["calls"]] <- env$counts[["calls"]] + 1L
  if (is.null(env$x) || !identical(x, env$x)) {
    if (!is.numeric(x)) .kt_abort("`x` must be a numeric vector", "argument", call = NULL)
    x <- as.double(x)
    if (!identical(x, env$x)) {
      .check_x(env, x)
      # a copy: some solvers (nlminb) overwrite their point vector in place
      env$x <- x + 0
      env$level <- 0L
      env$hkey <- NULL
    }
  }
  if (env$level >= need) {
    env$counts[["hits"]] <- env$counts[["hits"]] + 1L
    return(invisible(env))
  }
  t0 <- proc.time()[["elapsed"]]
  prob <- env$prob
  if (env$level < 1L) {
    .forward(env)
    env$level <- 1L
  } else {
    .engine_to_x(env)
  }
  if (need >= 2L && env$level < 2L) {
    env$g <- kt_gradient(prob)
    env$counts[["gradient"]] <- env$counts[["gradient"]] + 1L
    env$level <- 2L
  }
  if (need >= 3L && env$level < 3L) {
    env$jv <- if (env$m > 0L) kt_jacobian_values(prob) else double()
    env$counts[["jacobian"]] <- env$counts[["jacobian"]] + 1L
    env$level <- 3L
  }
  env$time_engine <- env$time_engine + proc.time()[["elapsed"]] - t0
  invisible(env)
}

# The objective's and constraints' forwards at the cached point.
.forward <- function(env) {
  env$f <- kt_objective_forward(env$prob, env$x)
  env$c <- if (env$m > 0L) kt_constraint_forward(env$prob, env$x) else double()
  env$counts[["forward"]] <- env$counts[["forward"]] + 1L
}

# Derivatives are read from the node values of the engine's last forwards:
# when those ran elsewhere (another caller drove the problem since the
# cache's forward), the forwards run again at the cached point. The values
# the cache holds stay what they are: they were computed at that point.
.engine_to_x <- function(env) {
  if (!kt_evaluated_at(env$prob, env$x)) .forward(env)
}

.hessian_values <- function(env, x, obj_factor, lambda) {
  .ensure(env, x, 3L)
  if (is.null(env$hess_sp)) .init_hessian(env)
  lambda <- as.double(lambda)
  if (length(lambda) != env$m) {
    .kt_abort(sprintf("`lambda` has length %d, expected %d (one multiplier per constraint row)",
                      length(lambda), env$m), "length", call = NULL)
  }
  key <- list(as.double(obj_factor), lambda)
  if (!is.null(env$hkey) && identical(key, env$hkey)) {
    env$counts[["hits"]] <- env$counts[["hits"]] + 1L
    return(env$hx)
  }
  t0 <- proc.time()[["elapsed"]]
  .engine_to_x(env)
  env$hx <- kt_hessian_values(env$prob, as.double(obj_factor), lambda)
  env$hkey <- key
  env$counts[["hessian"]] <- env$counts[["hessian"]] + 1L
  env$time_engine <- env$time_engine + proc.time()[["elapsed"]] - t0
  env$hx
}

.jacobian <- function(env, x, format) {
  .ensure(env, x, 3L)
  v <- env$jv
  switch(format,
    dgRMatrix = {
      J <- env$jac_R
      J@x <- .permuted(v, env$jac_perm_r)
      J
    },
    dgCMatrix = {
      J <- env$jac_C
      J@x <- v[env$jac_perm_c]
      J
    },
    matrix = {
      sp <- env$jac_sp
      D <- matrix(0, env$m, env$layout$n)
      D[sp$rows + as.double(env$m) * sp$cols + 1] <- v
      D
    },
    values = v)
}

.lag_hessian <- function(env, x, obj_factor, lambda, format) {
  v <- .hessian_values(env, x, obj_factor, lambda)
  switch(format,
    dsCMatrix = {
      H <- env$hess_S
      H@x <- .permuted(v, env$hess_perm)
      H
    },
    dgCMatrix = {
      if (is.null(env$hess_G)) .init_full_hessian(env)
      H <- env$hess_G
      H@x <- .permuted(v, env$hess_perm)[env$hess_full_src]
      H
    },
    matrix = {
      n <- env$layout$n
      if (is.null(env$hess_idx_l)) {
        sp <- env$hess_sp
        env$hess_idx_l <- sp$rows + as.double(n) * sp$cols + 1
        env$hess_idx_u <- sp$cols + as.double(n) * sp$rows + 1
      }
      D <- matrix(0, n, n)
      D[env$hess_idx_l] <- v
      D[env$hess_idx_u] <- v
      D
    },
    values = v)
}

.new_nlp <- function(env) {
  n <- env$layout$n
  fn <- function(x, ...) {
    .ensure(env, x, 1L)
    env$f
  }
  gr <- function(x, ...) {
    .ensure(env, x, 2L)
    env$g
  }
  he <- function(x, ...) .lag_hessian(env, x, 1, double(env$m), "matrix")
  con <- function(x, ...) {
    .ensure(env, x, 1L)
    env$c
  }
  jacobian <- function(x, format = c("dgRMatrix", "dgCMatrix", "matrix", "values")) {
    .jacobian(env, x, match.arg(format))
  }
  lagrangian_hessian <- function(x, obj_factor = 1, lambda = double(env$m),
                                 format = c("dsCMatrix", "dgCMatrix", "matrix", "values")) {
    .lag_hessian(env, x, obj_factor, lambda, match.arg(format))
  }
  jacobian_pattern <- function(index1 = TRUE) {
    if (.is_null_ptr(env$prob)) .compile(env)
    sp <- env$jac_sp
    list(i = sp$rows + as.integer(index1), j = sp$cols + as.integer(index1), nrow = sp$nrow, ncol = sp$ncol)
  }
  hessian_pattern <- function(index1 = TRUE) {
    if (.is_null_ptr(env$prob)) .compile(env)
    if (is.null(env$hess_sp)) .init_hessian(env)
    sp <- env$hess_sp
    list(i = sp$rows + as.integer(index1), j = sp$cols + as.integer(index1), nrow = sp$nrow, ncol = sp$ncol)
  }
  unpack <- function(par) .unpack(env, par)
  set_solution <- function(par) {
    if (inherits(par, "ketrin_solution")) par <- .solution_x_for(env, par, "par")
    .check_x(env, par)
    .x_to_model(env, par)
    invisible(par)
  }
  structure(list(
    # obj$par is named; the stored element serves do.call(optim, obj), and
    # past 10^5 variables it goes without names, which cost a second a million
    par = if (n <= 1e5) .current_x(env) else unname(.current_x(env, named = FALSE)), fn = fn, gr = gr, he = he,
    lower = env$lower, upper = env$upper,
    method = if (any(is.finite(env$lower)) || any(is.finite(env$upper))) "L-BFGS-B" else "BFGS",
    hessian = FALSE,
    con = con, jacobian = jacobian, lagrangian_hessian = lagrangian_hessian,
    jacobian_pattern = jacobian_pattern, hessian_pattern = hessian_pattern,
    constraint_lower = env$c_lower, constraint_upper = env$c_upper,
    # formed when first read: labelling thousands of constraints costs seconds
    constraint_info = NULL,
    unpack = unpack, set_solution = set_solution, sense = env$sense, env = env),
    class = c("ketrin_nlp", "list"))
}

#' @export
`$.ketrin_nlp` <- function(x, name) .nlp_element(x, name)

#' @export
`[[.ketrin_nlp` <- function(x, i, ...) .nlp_element(x, i)

# obj$par, obj$lower and obj$upper carry the variables' names;
# obj$constraint_info is formed when first read.
.nlp_element <- function(x, name) {
  if (identical(name, "constraint_info")) {
    env <- .subset2(x, "env")
    if (is.null(env$constraint_info)) env$constraint_info <- .constraint_info(env)
    return(env$constraint_info)
  }
  if (is.character(name) && length(name) == 1L && name %in% c("par", "lower", "upper")) {
    env <- .subset2(x, "env")
    if (name == "par") return(.current_x(env))
    v <- env[[name]]
    names(v) <- .par_names_of(env)
    return(v)
  }
  .subset2(x, name)
}

.par_names_of <- function(env) {
  if (is.null(env$par_names)) {
    env$par_names <- unlist(lapply(env$model$blocks[env$layout$blocks], .par_names), use.names = FALSE)
  }
  env$par_names
}

.constraint_info <- function(env) {
  g <- env$constraints
  if (!length(g)) {
    return(data.frame(name = character(), first_row = integer(), last_row = integer(), type = character(),
                      affine = logical(), stringsAsFactors = FALSE))
  }
  sizes <- vapply(g, function(k) k$size, 1L)
  last <- cumsum(sizes)
  type <- vapply(g, function(k) {
    if (all(k$lower == k$upper)) "eq" else if (all(is.infinite(k$lower) | is.infinite(k$upper))) "ineq" else "range"
  }, "")
  nm <- vapply(seq_along(g), function(k) if (nzchar(g[[k]]$name)) g[[k]]$name else .label_id(env$model, g[[k]]$id, 40L), "")
  data.frame(name = nm, first_row = last - sizes + 1L, last_row = last, type = type,
             affine = vapply(g, function(k) k$affine, TRUE), stringsAsFactors = FALSE)
}

.unpack <- function(env, par) {
  .check_x(env, par)
  m <- env$model
  lay <- env$layout
  out <- lapply(seq_along(lay$blocks), function(k) {
    b <- m$blocks[[lay$blocks[k]]]
    v <- as.double(par[lay$offsets[k] + seq_len(b$size)])
    if (b$vec) v else matrix(v, b$d1, b$d2)
  })
  names(out) <- vapply(m$blocks[lay$blocks], function(b) b$name, "")
  out
}

# ---- interface for solver drivers ----------------------------------------------

# The engine problem of an NLP, up to date: compiled, parameters pushed. The
# caller drives the problem handle itself; the layer's cache stays valid, as it
# checks where the engine is before it reads a derivative (.engine_to_x).
nlp_engine <- function(obj) {
  env <- .subset2(obj, "env")
  if (.is_null_ptr(env$prob)) .compile(env)
  if (env$model$epoch != env$epoch) .sync_params(env)
  list(problem = env$prob, start = unname(pmin(pmax(.current_x(env), env$lower), env$upper)),
       lower = unname(env$lower), upper = unname(env$upper),
       constraint_lower = env$c_lower, constraint_upper = env$c_upper, sense = env$sense)
}

# Makes a point the variables' start values (value(x), obj$par). Solvers do
# not call it: a solve leaves the model as it was; users ask for it with
# obj$set_solution() or start(x) <- value(x, sol).
nlp_store_solution <- function(obj, x) {
  env <- .subset2(obj, "env")
  .check_x(env, x)
  .x_to_model(env, x)
  invisible(obj)
}

# ---- solutions ---------------------------------------------------------------

# The names of the entries of an expression of shape d1 x d2 called `base`,
# as obj$par names a variable's: `base`, `base[i]` or `base[i,j]`.
.entry_names <- function(base, d1, d2, vec) {
  size <- d1 * d2
  if (size == 1L) return(base)
  if (vec) return(sprintf("%s[%d]", base, seq_len(size)))
  sprintf("%s[%d,%d]", base, rep(seq_len(d1), d2), rep(seq_len(d2), each = d1))
}

# A constraint's name: the one it was given, else its label.
.constraint_name <- function(m, k) if (nzchar(k$name)) k$name else .label_id(m, k$id, 40L)

# The names of the constraint rows (made once per object, like obj$par's).
.row_names_of <- function(env) {
  if (inherits(env, "ketrin_nlp")) env <- .subset2(env, "env")
  if (is.null(env$row_names)) {
    m <- env$model
    env$row_names <- unlist(lapply(env$constraints, function(k) {
      .entry_names(.constraint_name(m, k), m$d1[k$id], m$d2[k$id], m$vec[k$id])
    }), use.names = FALSE) %||% character()
  }
  env$row_names
}

# What a solution keeps of its problem so that value(), dual(), summary()
# and a later warm start can read it without the problem: the variable
# blocks (by their position in the model, name and shape), the constraints
# (their rows, or for bound constraints their entries of x and which bounds
# they gave) and the bounds. It holds no environment, so a solution saved
# with saveRDS() is small and reads back on its own.
.solution_map <- function(env) {
  if (!is.null(env$sol_map)) return(env$sol_map)
  m <- env$model
  lay <- env$layout
  blocks <- lapply(seq_along(lay$blocks), function(k) {
    b <- m$blocks[[lay$blocks[k]]]
    list(block = lay$blocks[k], name = b$name, d1 = b$d1, d2 = b$d2, vec = b$vec, offset = lay$offsets[k])
  })
  cons <- list()
  row <- 0L
  for (k in env$constraints) {
    cons[[length(cons) + 1L]] <- list(name = k$name, label = .constraint_name(m, k), id = k$id, bound = FALSE,
                                      first = row + 1L, size = k$size, d1 = m$d1[k$id], d2 = m$d2[k$id],
                                      vec = m$vec[k$id], lower = k$lower, upper = k$upper)
    row <- row + k$size
  }
  for (j in seq_along(env$bounds)) {
    b <- env$bounds[[j]]
    dat <- .data(m, b$id)
    pos <- .block_offset(lay, dat[1L]) + dat[2L] + seq_along(b$lower)
    cons[[length(cons) + 1L]] <- list(name = b$name, label = .constraint_name(m, b), id = b$id, bound = TRUE,
                                      first = pos[1L], size = length(pos), d1 = m$d1[b$id], d2 = m$d2[b$id],
                                      vec = m$vec[b$id], lower = b$lower, upper = b$upper,
                                      gives_lower = env$from_lower[pos] == j, gives_upper = env$from_upper[pos] == j)
  }
  env$sol_map <- list(model = m$name, n = lay$n, m = env$m, blocks = blocks, constraints = cons,
                      lower = env$lower, upper = env$upper)
  env$sol_map
}

# A solution of this NLP as R users read it: x and the bound multipliers
# named like obj$par, constraint values and multipliers named by row, and
# the map value() and dual() read, with the parameter values it was solved
# with.
.as_nlp_solution <- function(env, sol) {
  nm <- .par_names_of(env)
  names(sol$x) <- nm
  names(sol$multipliers$lower) <- nm
  names(sol$multipliers$upper) <- nm
  if (env$m > 0L) {
    rows <- .row_names_of(env)
    names(sol$constraints) <- rows
    names(sol$multipliers$constraints) <- rows
  }
  map <- .solution_map(env)
  params <- env$model$params
  map$params <- lapply(params, function(p) p$value)
  names(map$params) <- vapply(params, function(p) p$name, "")
  attr(sol, "ketrin") <- map
  attr(sol, "nnz") <- NULL
  sol
}

.blocks_desc <- function(blocks) {
  paste(vapply(blocks, function(b) {
    size <- b$d1 * b$d2
    if (size == 1L) b$name else sprintf("%s[1:%d]", b$name, size)
  }, ""), collapse = ", ")
}

# Refuses a solution of a problem over other variables than this one's
# (names and shapes of the blocks, in order); a list without a map (x and
# multipliers written by hand) is checked by its lengths only.
.check_solution_fits <- function(env, sol, what) {
  map <- attr(sol, "ketrin")
  if (is.null(map)) return(invisible())
  mine <- .solution_map(env)
  same <- length(map$blocks) == length(mine$blocks) &&
    all(vapply(seq_along(map$blocks), function(k) {
      a <- map$blocks[[k]]
      b <- mine$blocks[[k]]
      identical(a$name, b$name) && a$d1 == b$d1 && a$d2 == b$d2
    }, TRUE))
  if (!same) {
    .kt_abort(sprintf(paste0("`%s` is a solution of another problem: its variables are %s, this problem's are %s ",
                             "(to start from its values of the variables both have, set them with ",
                             "start(x) <- value(x, %s))"), what, .blocks_desc(map$blocks), .blocks_desc(mine$blocks), what),
              "argument", call = NULL)
  }
  invisible()
}

# The point of a solution (or of a list with `x`) for this NLP, checked.
.solution_x_for <- function(env, sol, what) {
  .check_solution_fits(env, sol, what)
  x <- sol$x
  if (is.null(x)) .kt_abort(sprintf("`%s` has no point `x`", what), "argument", call = NULL)
  .check_point(env, x, what, sol$status)
}

# A starting point: numeric, one value per variable, finite.
.check_point <- function(env, x, what, status = NULL) {
  if (!is.numeric(x)) .kt_abort(sprintf("`%s` must be a numeric vector or a solution from nlp_solve()", what),
                                "argument", call = NULL)
  n <- env$layout$n
  if (length(x) != n) {
    .kt_abort(sprintf("`%s` has length %d, expected %d (variables %s of this problem)", what, length(x), n,
                      .blocks_desc(.solution_map(env)$blocks)), "length", call = NULL)
  }
  bad <- which(!is.finite(x))
  if (length(bad)) {
    from <- if (is.null(status)) "" else sprintf(" (a solution with status %s)", status)
    .kt_abort(sprintf("`%s` must be finite%s: entry %d (%s) is %s", what, from, bad[1L], .par_names_of(env)[bad[1L]],
                      format(x[bad[1L]])), "domain", call = NULL)
  }
  unname(as.double(x))
}
