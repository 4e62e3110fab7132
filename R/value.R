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

# Value of one node given its children's values (matrices d1 x d2).
.eval_op <- function(m, id, vals, xvals) {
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
    param = m$params[[dat]]$value,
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

.interpret_many <- function(m, roots, xvals = NULL) {
  ids <- .needed_ids(m, roots)
  vals <- new.env(hash = TRUE, parent = emptyenv())
  for (id in ids) vals[[as.character(id)]] <- .eval_op(m, id, vals, xvals)
  vals
}

.interpret <- function(m, root, xvals = NULL) {
  vals <- .interpret_many(m, root, xvals)
  vals[[as.character(root)]]
}

.shape_value <- function(m, id, v) {
  if (m$vec[id]) as.vector(v) else v
}

#' Values of expressions and parameters
#'
#' `value(e)` evaluates an expression in R at the current values of the
#' variables (their start values, or the last solution written back by a
#' solver front end) and parameters. `value(a) <- v` changes a parameter: an
#' NLP compiled from the model picks the new value at its next evaluation,
#' with one parameter update in the engine and no recompilation. For a
#' variable, `value(x) <- v` sets its current (start) value.
#'
#' @param x an expression, a variable, a parameter or a constraint.
#' @param ... unused.
#' @param value the new value (same number of entries).
#' @return The value with the expression's shape (a vector or a matrix).
#' @examples
#' m <- ketrin_model()
#' x <- variable(m, 2, start = c(1, 2))
#' a <- parameter(m, value = 3)
#' value(a * sum(x^2))
#' value(a) <- 1
#' value(a * sum(x^2))
#' @export
setGeneric("value", function(x, ...) standardGeneric("value"))

#' @rdname value
#' @export
setGeneric("value<-", function(x, value) standardGeneric("value<-"))

#' @rdname value
#' @export
setMethod("value", "ktExpr", function(x, ...) {
  m <- .mod(x)
  .shape_value(m, .id(x), .evaluate(m, .id(x)))
})

# The value of node `root` at the variables' current values: by the R
# interpreter, or for a large graph on the variables by one forward pass of
# the engine (the interpreter costs microseconds per node).
.evaluate <- function(m, root) {
  if (m$kind[root] >= .KIND_AFFINE) {
    ids <- .mark(m, root)
    if (length(ids) > 2000L) return(.evaluate_engine(m, root, ids))
  }
  .interpret(m, root)
}

.evaluate_engine <- function(m, root, ids) {
  lay <- .layout(m, ids)
  leaves <- ids[m$kind[ids] <= .KIND_PARAM]
  fixed <- leaves[m$op[leaves] != "const"]
  at <- match(fixed, ids)
  pvals <- vector("list", length(ids))
  if (length(fixed)) {
    vals <- .interpret_many(m, fixed)
    pvals[at] <- lapply(fixed, function(id) as.double(vals[[as.character(id)]]))
  }
  h <- .engine_nodes(m, ids, root, lay$n, lay, rep.int(-1L, length(ids)), pvals, .chains(m, ids, root)$inner)[[1L]]
  prob <- kt_problem(kt_parameter(1L, 1L, -1L, lay$n, 0), list(h), FALSE)
  x <- unlist(lapply(m$blocks[lay$blocks], function(b) b$value), use.names = FALSE)
  matrix(kt_constraint_forward(prob, x), m$d1[root], m$d2[root])
}

#' @rdname value
#' @export
setMethod("value", "ktConstraint", function(x, ...) value(x@expr))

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
setReplaceMethod("value", "ktVariable", function(x, value) {
  m <- .mod(x)
  dat <- .data(m, .id(x))
  b <- m$blocks[[dat[1L]]]
  n <- .size(x)
  value <- .check_value_length(value, n, sprintf("variables %s", .var_label(m, .id(x))))
  m$blocks[[dat[1L]]]$value[dat[2L] + seq_len(n)] <- value
  x
})

#' @rdname value
#' @export
setReplaceMethod("value", "ktExpr", function(x, value) {
  .abort_user("only parameters and variables have values to set", "unsupported")
})
