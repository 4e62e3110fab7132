# The R interpreter of a model's graph: plain R evaluation of every operator,
# used by value(), by constant folding, for derived parameters and as the
# independent oracle of the tests.

# Ids needed to evaluate `roots` (children first), found with an explicit
# stack: never recursion, and only the subgraph is visited.
.needed_ids <- function(m, roots) {
  seen <- new.env(hash = TRUE, parent = emptyenv())
  stack <- integer(64L)
  top <- 0L
  out <- integer(64L)
  nout <- 0L
  push <- function(ids) {
    k <- length(ids)
    if (top + k > length(stack)) length(stack) <<- 2L * (top + k)
    stack[top + seq_len(k)] <<- ids
    top <<- top + k
  }
  push(as.integer(roots))
  while (top > 0L) {
    id <- stack[top]
    top <- top - 1L
    key <- as.character(id)
    if (!is.null(seen[[key]])) next
    seen[[key]] <- TRUE
    nout <- nout + 1L
    if (nout > length(out)) length(out) <- 2L * nout
    out[nout] <- id
    a <- .args(m, id)
    if (length(a)) push(a)
  }
  sort(out[seq_len(nout)])
}

# Value of one node given its children's values (matrices d1 x d2). `xvals`
# (the model's whole x) and `pvals` (values by parameter number) replace the
# variables' start values and the parameters' current values when given.
.eval_op <- function(m, id, vals, xvals, pvals = NULL) {
  op <- m$op[id]
  a <- .args(m, id)
  dat <- .data(m, id)
  d1 <- m$d1[id]
  d2 <- m$d2[id]
  v <- function(k) vals[[as.character(a[k])]]
  r <- switch(op,
    var = {
      b <- m$blocks[[dat[1L]]]
      src <- if (is.null(xvals)) b$value else xvals[b$offset + seq_len(b$size)]
      src[dat[2L] + seq_len(d1 * d2)]
    },
    param = if (is.null(pvals)) m$params[[dat]]$value else pvals[[dat]],
    const = dat,
    add = v(1) + v(2),
    neg = -v(1),
    promote = rep(v(1)[1L], d1 * d2),
    broadcast = {
      c1 <- v(1)
      if (nrow(c1) == 1L && ncol(c1) == d2) rep(as.vector(c1), each = d1) else rep_len(as.vector(c1), d1 * d2)
    },
    reshape = v(1),
    transpose = t(v(1)),
    smul = v(1)[1L] * v(2),
    vmul = , emul = as.vector(v(1)) * as.vector(v(2)),
    pow = v(1)^dat,
    powp = v(1)^v(2),
    exp = exp(v(1)), log = log(v(1)), sin = sin(v(1)), cos = cos(v(1)), tan = tan(v(1)),
    sinh = sinh(v(1)), tanh = tanh(v(1)), asinh = asinh(v(1)), atanh = atanh(v(1)),
    logistic = softplus(v(1)), xexp = v(1) * exp(v(1)), normal_cdf = stats::pnorm(v(1)),
    entr = -v(1) * log(v(1)),
    atan = atan(v(1)), asin = asin(v(1)), acos = acos(v(1)), acosh = acosh(v(1)),
    log1p = log1p(v(1)), expm1 = expm1(v(1)), lgamma = lgamma(v(1)), gamma = gamma(v(1)),
    digamma = digamma(v(1)), trigamma = trigamma(v(1)), plogis = stats::plogis(v(1)),
    qlogis = stats::qlogis(v(1)), pnorm = stats::pnorm(v(1)), log_pnorm = stats::pnorm(v(1), log.p = TRUE),
    dnorm = stats::dnorm(v(1)), atan2 = base::atan2(v(1), v(2)), lbeta = base::lbeta(v(1), v(2)),
    sum = if (dat == -1L) sum(v(1)) else if (dat == 0L) colSums(v(1)) else rowSums(v(1)),
    index = as.vector(v(1))[dat + 1L],
    cumsum = cumsum(as.vector(v(1))),
    cumprod = cumprod(as.vector(v(1))),
    smooth = .apply_smooth(dat, 1L, as.vector(v(1))),
    hstack = unlist(lapply(seq_along(a), function(k) as.vector(v(k)))),
    vstack = do.call(rbind, lapply(seq_along(a), function(k) v(k))),
    diag_vec = diag(as.vector(v(1)), nrow = d1),
    diag_mat = diag(v(1)),
    trace = sum(diag(v(1))),
    upper_tri = {
      X <- v(1)
      n <- nrow(X)
      unlist(lapply(seq_len(n - 1L), function(r) X[r, (r + 1L):n]))
    },
    matmul = v(1) %*% v(2),
    lmat = , lmat_dense = as.matrix(dat$A %*% v(1)),
    rmat = , rmat_dense = as.matrix(v(1) %*% dat$B),
    lmat_param = v(1) %*% v(2),
    rmat_param = v(1) %*% v(2),
    quad_form = , quad_form_dense = {
      x <- as.vector(v(1))
      sum(x * as.vector(as.matrix(dat$Q %*% x)))
    },
    quad_form_param = {
      x <- as.vector(v(2))
      sum(x * as.vector(v(1) %*% x))
    },
    prod = if (dat == -1L) prod(v(1)) else apply(v(1), if (dat == 0L) 2L else 1L, prod),
    qol = sum(v(1)^2) / v(2)[1L],
    rel_entr = {
      x <- as.vector(v(1))
      y <- as.vector(v(2))
      x * log(x / y)
    },
    lkron = kronecker(v(1), v(2)),
    rkron = kronecker(v(2), v(1)),
    conv = {
      k <- as.vector(v(1))
      x <- as.vector(v(2))
      out <- numeric(length(k) + length(x) - 1L)
      for (i in seq_along(x)) out[i:(i + length(k) - 1L)] <- out[i:(i + length(k) - 1L)] + k * x[i]
      out
    },
    stop(sprintf("internal: no interpreter rule for operator '%s'", op))
  )
  matrix(as.double(r), d1, d2)
}

.interpret_many <- function(m, roots, xvals = NULL, pvals = NULL) {
  ids <- .needed_ids(m, roots)
  vals <- new.env(hash = TRUE, parent = emptyenv())
  for (id in ids) vals[[as.character(id)]] <- .eval_op(m, id, vals, xvals, pvals)
  vals
}

.interpret <- function(m, root, xvals = NULL, pvals = NULL) {
  vals <- .interpret_many(m, root, xvals, pvals)
  vals[[as.character(root)]]
}

.shape_value <- function(m, id, v) {
  if (m$vec[id]) as.vector(v) else v
}

#' Values of expressions, start values and parameters
#'
#' `value(e)` evaluates an expression in R at the variables' start values and
#' the parameters' current values. `value(e, sol)` evaluates it at a solution
#' from [nlp_solve()]: the variables at the solution's point and the
#' parameters at the values they had when it was solved; for a variable (or
#' a slice of one) the values are named like `obj$par` (`x[1]`, `x[2]`, ...)
#' when the variable is a vector. A solve never changes start values.
#'
#' `value(a) <- v` changes a parameter: an NLP compiled from the model picks
#' the new value at its next evaluation, with one parameter update in the
#' engine and no recompilation. `start(x) <- v` (or `value(x) <- v`) sets the
#' start values of a variable, or of a contiguous slice of one;
#' `start(x) <- sol` sets them to a solution's values; `start(x)` reads them.
#'
#' @param x an expression, a variable, a parameter or a constraint.
#' @param solution `NULL`, or a solution from [nlp_solve()] of a problem of
#'   this model over the variables the expression uses.
#' @param ... unused.
#' @param value the new value (same number of entries; for `start(x) <-`
#'   also a solution).
#' @return The value with the expression's shape (a vector or a matrix).
#' @seealso [dual()] for a solution's multipliers by constraint.
#' @examples
#' m <- ketrin_model()
#' x <- variable(m, 2, start = c(1, 2))
#' a <- parameter(m, value = 3)
#' value(a * sum(x^2))
#' value(a) <- 1
#' value(a * sum(x^2))
#' start(x) <- c(0.5, 0.5)
#' start(x)
#' if (ipopt_available()) {
#'   sol <- nlp_solve(nlp(sum((x - 3)^2) + a * x[1] * x[2]), print_level = 0L)
#'   value(x, sol)
#'   value(sum(x), sol)
#'   start(x)          # unchanged by the solve
#'   start(x) <- sol   # now the solution's values
#' }
#' @export
setGeneric("value", function(x, ...) standardGeneric("value"))

#' @rdname value
#' @export
setGeneric("value<-", function(x, value) standardGeneric("value<-"))

#' @rdname value
#' @export
setMethod("value", "ktExpr", function(x, solution = NULL, ...) {
  m <- .mod(x)
  id <- .id(x)
  if (is.null(solution)) return(.shape_value(m, id, .evaluate(m, id)))
  at <- .solution_point(m, id, solution)
  v <- .shape_value(m, id, .evaluate(m, id, at))
  if (m$op[id] == "var" && m$vec[id]) {
    dat <- .data(m, id)
    names(v) <- .par_names(m$blocks[[dat[1L]]])[dat[2L] + seq_along(v)]
  }
  v
})

# The value of node `root` at the variables' start values (or at `at`: the
# model's whole x and the parameters' values, from .solution_point): by the
# R interpreter, or for a large graph on the variables by one forward pass
# of the engine (the interpreter costs microseconds per node).
.evaluate <- function(m, root, at = NULL) {
  if (m$kind[root] >= .KIND_AFFINE) {
    ids <- .mark(m, root)
    if (length(ids) > 2000L) return(.evaluate_engine(m, root, ids, at))
  }
  .interpret(m, root, at$x, at$params)
}

.evaluate_engine <- function(m, root, ids, at = NULL) {
  lay <- .layout(m, ids)
  leaves <- ids[m$kind[ids] <= .KIND_PARAM]
  fixed <- leaves[m$op[leaves] != "const"]
  where <- match(fixed, ids)
  pvals <- vector("list", length(ids))
  if (length(fixed)) {
    vals <- .interpret_many(m, fixed, pvals = at$params)
    pvals[where] <- lapply(fixed, function(id) as.double(vals[[as.character(id)]]))
  }
  h <- .engine_nodes(m, ids, root, lay$n, lay, rep.int(-1L, length(ids)), pvals, .chains(m, ids, root)$inner)[[1L]]
  prob <- kt_problem(kt_parameter(1L, 1L, -1L, lay$n, 0), list(h), FALSE)
  x <- unlist(lapply(m$blocks[lay$blocks], function(b) {
    if (is.null(at)) b$value else at$x[b$offset + seq_len(b$size)]
  }), use.names = FALSE)
  matrix(kt_constraint_forward(prob, x), m$d1[root], m$d2[root])
}

# Where a solution puts the variables node `root` uses: the model's whole x
# (entries of other variables are never read) and the parameters' values at
# the solve. The solution must hold every variable the expression uses, and
# come from a model whose variables (and parameters) have the same names and
# shapes: the model itself, or the same model built again.
.solution_point <- function(m, root, sol) {
  map <- attr(sol, "ketrin")
  if (!inherits(sol, "ketrin_solution") || is.null(map)) {
    .abort_user("`solution` must be a solution of an NLP returned by nlp_solve()", "argument")
  }
  used <- attr(.mark(m, root), "blocks")
  have <- vapply(map$blocks, function(b) b$block, 1L)
  x <- numeric(m$nvar)
  for (k in used) {
    b <- m$blocks[[k]]
    j <- match(k, have)
    if (is.na(j)) {
      .abort_user(sprintf("`solution` holds no values of variable `%s`: it is not a variable of the problem solved (%s)",
                          b$name, .blocks_desc(map$blocks)), "model")
    }
    s <- map$blocks[[j]]
    if (!identical(s$name, b$name) || s$d1 != b$d1 || s$d2 != b$d2) {
      .abort_user(sprintf("`solution` comes from another model: its variable %d is `%s` (%d x %d), this model's `%s` (%d x %d)",
                          k, s$name, s$d1, s$d2, b$name, b$d1, b$d2), "model")
    }
    x[b$offset + seq_len(b$size)] <- sol$x[s$offset + seq_len(b$size)]
  }
  params <- lapply(m$params, function(p) p$value)
  got <- map$params
  for (k in seq_along(got)) {
    if (k > length(params)) break
    p <- m$params[[k]]
    if (identical(p$name, names(got)[k]) && length(got[[k]]) == length(p$value)) params[[k]] <- got[[k]]
  }
  list(x = x, params = params)
}

#' @rdname value
#' @export
setMethod("value", "ktConstraint", function(x, solution = NULL, ...) value(x@expr, solution))

.check_value_length <- function(value, size, what) {
  if (methods::is(value, "Matrix")) value <- as.matrix(value)
  if (!(is.numeric(value) || is.logical(value))) .abort_user("`value` must be numeric", "argument")
  if (length(value) != size) {
    .abort_user(sprintf("`value` has length %d, expected %d (%s)", length(value), size, what), "length")
  }
  if (anyNA(value) || any(!is.finite(value))) .abort_user("`value` must be finite", "domain")
  as.double(value)
}

#' @rdname value
#' @export
setReplaceMethod("value", "ktParameter", function(x, value) {
  m <- .mod(x)
  k <- .data(m, .id(x))
  p <- m$params[[k]]
  shp <- if (p$vec) format(length(p$value)) else sprintf("%d x %d", p$d1, p$d2)
  value <- .check_value_length(value, length(p$value), sprintf("parameter `%s` is %s", p$name, shp))
  m$params[[k]]$value <- value
  m$params[[k]]$version <- p$version + 1L
  m$epoch <- m$epoch + 1L
  x
})

#' @rdname value
#' @export
setReplaceMethod("value", "ktVariable", function(x, value) .set_start(x, value))

# Sets the start values of a variable (or of a contiguous slice of one): a
# vector of its size, or a solution holding it. Values outside the bounds are
# kept: a solver projects its start into them.
.set_start <- function(x, value) {
  m <- .mod(x)
  id <- .id(x)
  if (m$op[id] != "var") {
    .abort_user("only variables (or contiguous slices of one) have start values to set", "unsupported")
  }
  if (inherits(value, "ketrin_solution")) value <- value(x, value)
  dat <- .data(m, id)
  n <- .size(x)
  value <- .check_value_length(value, n, sprintf("variables %s", .var_label(m, id)))
  m$blocks[[dat[1L]]]$value[dat[2L] + seq_len(n)] <- value
  x
}

#' @rdname value
#' @export
setGeneric("start<-", function(x, value) standardGeneric("start<-"))

#' @rdname value
#' @export
setReplaceMethod("start", "ktExpr", function(x, value) .set_start(x, value))

#' @rdname value
#' @importFrom stats start
#' @export
start.ktExpr <- function(x, ...) {
  m <- .mod(x)
  if (m$op[.id(x)] != "var") .abort_user("only variables (or contiguous slices of one) have start values", "unsupported")
  value(x)
}

#' @rdname value
#' @export
setReplaceMethod("value", "ktExpr", function(x, value) {
  .abort_user("only parameters and variables have values to set", "unsupported")
})

#' Multipliers of a solution by constraint
#'
#' `dual(sol, "budget")` gives the multipliers of the constraint named
#' `budget` (a name in the constraint list, `nlp(f, list(budget = sum(w) ==
#' 1))`, or `constraint(..., name = "budget")`), shaped like the constraint:
#' a number, a vector or a matrix. `dual(sol, con)` takes the constraint
#' object itself, `dual(sol, x)` a variable's bound multipliers, and
#' `dual(sol)` lists every constraint's.
#'
#' The multipliers are Ipopt's, of the problem in its minimisation form (the
#' objective negated for `sense = "maximize"`): at a solution
#' \eqn{\nabla f + J^T\lambda - z_L + z_U = 0}. A constraint's multiplier is
#' positive when its upper bound is active, negative when its lower bound is,
#' zero when it is inactive; raising an active bound by `d` changes the
#' minimised objective by about `-lambda * d`. A bound constraint on a
#' variable (such as `x >= 0`, which [nlp()] turns into a bound of `x`) has
#' `z_U - z_L` over the entries it bounds, the same convention; so does
#' `dual(sol, x)` over the variable's own bounds.
#'
#' @param x a solution from [nlp_solve()].
#' @param constraint a constraint's name, a constraint object, a variable,
#'   or `NULL` for all constraints.
#' @param ... unused.
#' @return The multipliers with the constraint's shape, or for
#'   `constraint = NULL` a named list of them.
#' @seealso [nlp_solve()], [value()].
#' @examples
#' if (ipopt_available()) {
#'   m <- ketrin_model()
#'   w <- variable(m, 3, name = "w")
#'   f <- sum((w - c(0.5, 0.3, 0.1))^2)
#'   sol <- nlp_solve(nlp(f, list(budget = sum(w) == 1, floor = w >= 0.2)), print_level = 0L)
#'   dual(sol, "budget")
#'   dual(sol, "floor")
#'   dual(sol)
#' }
#' @export
dual <- function(x, ...) UseMethod("dual")

#' @rdname dual
#' @export
dual.ketrin_solution <- function(x, constraint = NULL, ...) {
  map <- attr(x, "ketrin")
  if (is.null(map)) {
    .kt_abort("this solution has no constraint names (it comes from ipopt_solve()); read x$multipliers",
              "argument", call = NULL)
  }
  cons <- map$constraints
  if (is.null(constraint)) {
    out <- lapply(cons, function(k) .dual_of(x, k))
    names(out) <- vapply(cons, function(k) k$label, "")
    return(out)
  }
  if (methods::is(constraint, "ktConstraint")) {
    j <- which(vapply(cons, function(k) {
      k$id == .id(constraint@expr) && identical(k$lower, constraint@lower) && identical(k$upper, constraint@upper)
    }, TRUE))
    if (!length(j)) .kt_abort("`constraint` is not a constraint of the problem this solution solves", "argument",
                              call = NULL)
    return(.dual_of(x, cons[[j[1L]]]))
  }
  if (methods::is(constraint, "ktExpr")) return(.dual_of_variable(x, map, constraint))
  if (!is.character(constraint) || length(constraint) != 1L || is.na(constraint)) {
    .kt_abort("`constraint` must be a constraint's name, a constraint, a variable or NULL", "argument", call = NULL)
  }
  names <- vapply(cons, function(k) k$name, "")
  j <- which(names == constraint)
  if (length(j) > 1L) {
    .kt_abort(sprintf("%d constraints are named '%s': give the constraint object instead", length(j), constraint),
              "argument", call = NULL)
  }
  if (!length(j)) {
    named <- unique(names[nzchar(names)])
    have <- if (length(named)) sprintf("named constraints: %s", paste(sprintf("'%s'", named), collapse = ", "))
            else "no constraint has a name (name them in the list, list(budget = ...), or with constraint(name = ))"
    .kt_abort(sprintf("no constraint named '%s' in this solution; %s", constraint, have), "argument", call = NULL)
  }
  .dual_of(x, cons[[j]])
}

# One constraint's multipliers, shaped like it.
.dual_of <- function(sol, k) {
  rows <- k$first - 1L + seq_len(k$size)
  z <- sol$multipliers
  if (k$bound) {
    # the multipliers of the bounds this constraint gave (z_U - z_L)
    v <- numeric(k$size)
    v[k$gives_upper] <- z$upper[rows][k$gives_upper]
    v[k$gives_lower] <- v[k$gives_lower] - z$lower[rows][k$gives_lower]
  } else {
    v <- unname(as.double(z$constraints[rows]))
  }
  if (k$vec) v else matrix(v, k$d1, k$d2)
}

# A variable's bound multipliers z_U - z_L, shaped (and named) like it.
.dual_of_variable <- function(sol, map, e) {
  m <- .mod(e)
  id <- .id(e)
  if (m$op[id] != "var") {
    .kt_abort("`constraint` is an expression, not a variable: only variables have bound multipliers", "argument",
              call = NULL)
  }
  dat <- .data(m, id)
  b <- m$blocks[[dat[1L]]]
  j <- match(dat[1L], vapply(map$blocks, function(s) s$block, 1L))
  if (is.na(j) || !identical(map$blocks[[j]]$name, b$name)) {
    .kt_abort(sprintf("variable `%s` is not a variable of the problem this solution solves", b$name), "argument",
              call = NULL)
  }
  at <- map$blocks[[j]]$offset + dat[2L] + seq_len(m$d1[id] * m$d2[id])
  v <- unname(sol$multipliers$upper[at] - sol$multipliers$lower[at])
  if (m$vec[id]) {
    names(v) <- .par_names(b)[dat[2L] + seq_along(v)]
    v
  } else {
    matrix(v, m$d1[id], m$d2[id])
  }
}
