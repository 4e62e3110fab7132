# The model: an environment that owns every node of its expressions in an
# arena of growable vectors indexed by node id. Nodes hold the integer ids of
# their children, never child objects, so building a node never copies or
# walks a subgraph (R checks for reference cycles when an object is stored in
# an attribute or a list, which would make chains quadratic).
#
# Arena columns, one entry per node id:
#   op    character: "var", "param", "const" or an operator name
#   args  list of integer child ids
#   data  list: operator data (exponent, axis, 0-based positions, values, ...)
#   d1,d2 integer: the shape the engine node will have
#   vec   logical: the expression is an R vector (no dim attribute)
#   kind  integer: 0 constant, 1 parameter-only, 2 affine, 3 nonlinear
# Ids grow bottom-up: a node's children always have smaller ids.

.KIND_CONST <- 0L
.KIND_PARAM <- 1L
.KIND_AFFINE <- 2L
.KIND_NONLINEAR <- 3L

#' Create a model
#'
#' A model owns variables, parameters and every expression built from them.
#' Expressions are built with ordinary R operators and functions, then handed
#' to [nlp()] with constraints to obtain solver-ready functions.
#'
#' @param name a label used when printing.
#' @return An object of class `ketrin_model` (an environment).
#' @seealso [variable()], [parameter()], [nlp()]
#' @examples
#' m <- ketrin_model("demo")
#' x <- variable(m, 3, name = "x", start = 1)
#' m
#' @export
ketrin_model <- function(name = "model") {
  if (!is.character(name) || length(name) != 1L || is.na(name)) {
    .kt_abort("`name` must be a single string", "argument")
  }
  # the base environment as parent: the arena writer runs in the model's frame
  m <- new.env(parent = baseenv())
  m$name <- name
  m$n <- 0L
  cap <- 64L
  m$cap <- cap
  m$op <- character(cap)
  # each row's arguments and data: in the integer and double columns when
  # they fit, else in the lists of chunks (src/host/layer_arena.h); the C
  # code that appends rows grows the columns
  m$args <- list(NULL)
  m$data <- list(NULL)
  for (col in c("d1", "d2", "kind", "ak", "a1", "a2", "dk", "di", "dj")) m[[col]] <- integer(cap)
  m$vec <- logical(cap)
  m$dn <- double(cap)
  m$blocks <- list()   # variable blocks in declaration order
  m$params <- list()   # parameter blocks in declaration order
  m$epoch <- 0L        # bumped by every parameter update
  m$nvar <- 0L         # scalars in all variable blocks
  # a number per model made in this session, so that messages can tell
  # apart two models of the same name
  .model_serial$n <- .model_serial$n + 1L
  m$serial <- .model_serial$n
  class(m) <- "ketrin_model"
  m
}

# Argument ids and data of row `id` (as they were given); of rows `ids` as
# lists.
.args <- function(m, id) kt_layer_row(m, id, 0L, FALSE)
.data <- function(m, id) kt_layer_row(m, id, 1L, FALSE)
.args_of <- function(m, ids) kt_layer_row(m, ids, 0L, TRUE)
.data_of <- function(m, ids) kt_layer_row(m, ids, 1L, TRUE)

.model_serial <- new.env(parent = emptyenv())
.model_serial$n <- 0L

.state <- new.env(parent = emptyenv())

# The C fast paths copy the same class prototypes as .wrap.
.onLoad <- function(libname, pkgname) {
  kt_layer_protos(.proto("ktExpr"), .proto("ktVariable"))
}

.proto <- function(cls) {
  p <- .state[[cls]]
  if (is.null(p)) {
    p <- methods::new(cls)
    .state[[cls]] <- p
  }
  p
}

# An expression object for node `id`: a copy of a class prototype with its two
# slots set by attr<- (much cheaper than new()).
.wrap <- function(m, id, cls = "ktExpr") {
  o <- .proto(cls)
  attr(o, "id") <- id
  attr(o, "model") <- m
  o
}

# Appends a node and returns its id. The row is written in place by C code
# (src/host/layer_arena.cpp): rows are only ever appended, and an R
# replacement `m$op[id] <- v` would copy the whole column at every call.
.add_node <- function(m, op, args, data, d1, d2, vec, kind) {
  kt_layer_node(m, op, args, data, d1, d2, vec, kind, 0L)
}

# A new node as an expression. A node whose operands are all constants is
# evaluated at once and becomes a constant.
.node <- function(m, op, args, data = NULL, d1, d2, vec = FALSE, kind) {
  if (kind == .KIND_CONST && !(op %in% c("const"))) {
    # every operand of a constant node is a folded constant: evaluate from
    # the operands' values only
    id <- .add_node(m, op, args, data, d1, d2, vec, kind)
    vals <- new.env(parent = emptyenv())
    for (a in args) vals[[as.character(a)]] <- matrix(.data(m, a), m$d1[a], m$d2[a])
    v <- .eval_op(m, id, vals, NULL)
    return(.const_node(m, v, d1, d2, vec))
  }
  kt_layer_node(m, op, args, data, d1, d2, vec, kind, 1L)
}

.const_node <- function(m, v, d1, d2, vec) {
  .wrap(m, .add_node(m, "const", integer(), as.double(v), d1, d2, vec, .KIND_CONST))
}

.is_model <- function(m) inherits(m, "ketrin_model")

.check_model <- function(model) {
  if (!.is_model(model)) .kt_abort("`model` must be a model made by ketrin_model()", "argument", sys.call(-1L))
}

.shape_arg <- function(dim, what = "dim") {
  if (!is.numeric(dim) || !(length(dim) %in% 1:2) || anyNA(dim) || any(dim < 1) ||
      any(dim != round(dim)) || any(dim > .Machine$integer.max)) {
    .kt_abort(sprintf("`%s` must be one or two positive whole numbers", what), "argument", sys.call(-1L))
  }
  as.integer(dim)
}

# Bounds of `what` (a variable, a constraint) that no point can satisfy are
# refused where they are written: a lower bound of Inf, an upper bound of
# -Inf, or a lower bound above the upper one.
.check_bounds <- function(lower, upper, what, call) {
  bad <- function(k) {
    k <- which(k)
    s <- if (length(k) > 3L) paste0(paste(k[1:3], collapse = ", "), ", ...") else paste(k, collapse = ", ")
    if (length(lower) == 1L) "" else sprintf(" (entries %s)", s)
  }
  if (any(lower == Inf)) {
    .kt_abort(sprintf("%s has a lower bound of Inf%s: no value satisfies it", what, bad(lower == Inf)),
              "argument", call)
  }
  if (any(upper == -Inf)) {
    .kt_abort(sprintf("%s has an upper bound of -Inf%s: no value satisfies it", what, bad(upper == -Inf)),
              "argument", call)
  }
  if (any(lower > upper)) {
    .kt_abort(sprintf("%s: `lower` exceeds `upper`%s", what, bad(lower > upper)), "argument", call)
  }
}

.fill_arg <- function(v, size, what, call) {
  if (!is.numeric(v) && !is.logical(v)) .kt_abort(sprintf("`%s` must be numeric", what), "argument", call)
  v <- as.double(v)
  if (length(v) == 1L) return(rep(v, size))
  if (length(v) != size) {
    .kt_abort(sprintf("`%s` has length %d, expected 1 or %d", what, length(v), size), "length", call)
  }
  v
}

#' Declare variables
#'
#' `variable()` adds a block of optimisation variables to a model: a vector
#' (`dim` of length one) or a matrix (`dim = c(nrow, ncol)`), with bounds and a
#' start value. The result is an expression usable with R's arithmetic, math
#' functions, indexing and matrix operations.
#'
#' @param model a model made by [ketrin_model()].
#' @param dim number of entries, or `c(nrow, ncol)` for a matrix.
#' @param name a name used in printed output and in the names of `obj$par`.
#' @param lower,upper bounds, recycled over the entries (column-major).
#' @param start start values, recycled over the entries; they are projected
#'   into the bounds.
#' @return An expression of class `ktVariable`.
#' @examples
#' m <- ketrin_model()
#' x <- variable(m, 3, lower = 0, start = c(1, 2, 3))
#' X <- variable(m, c(2, 2), name = "X")
#' value(x)
#' dim(X)
#' @export
variable <- function(model, dim = 1L, name = NULL, lower = -Inf, upper = Inf, start = 0) {
  .check_model(model)
  shape <- .shape_arg(dim)
  vec <- length(shape) == 1L
  d1 <- shape[1L]
  d2 <- if (vec) 1L else shape[2L]
  size <- d1 * d2
  if (size > .Machine$integer.max - model$nvar) .kt_abort("too many variables", "argument")
  call <- sys.call()
  lower <- .fill_arg(lower, size, "lower", call)
  upper <- .fill_arg(upper, size, "upper", call)
  start <- .fill_arg(start, size, "start", call)
  k <- length(model$blocks) + 1L
  if (is.null(name)) name <- paste0("x", k)
  if (!is.character(name) || length(name) != 1L) .kt_abort("`name` must be a single string", "argument")
  if (anyNA(lower) || anyNA(upper) || anyNA(start)) .kt_abort("bounds and start values must not be NA", "argument")
  .check_bounds(lower, upper, sprintf("variable `%s`", name), call)
  if (any(!is.finite(start))) .kt_abort("`start` must be finite", "argument")
  id <- .add_node(model, "var", integer(), c(k, 0L), d1, d2, vec, .KIND_AFFINE)
  model$blocks[[k]] <- list(name = name, d1 = d1, d2 = d2, vec = vec, size = size,
                            offset = model$nvar, lower = lower, upper = upper,
                            value = pmin(pmax(start, lower), upper), id = id)
  model$nvar <- model$nvar + size
  .wrap(model, id, "ktVariable")
}

#' Declare parameters
#'
#' A parameter is a constant of the model whose value can be changed after the
#' problem has been compiled, with `value(a) <- v`: the next evaluation uses the
#' new value without rebuilding anything. Expressions of parameters only (such
#' as `1 / a` or `exp(a)`) are parameters too.
#'
#' `parameter()` reads like [variable()]: `parameter(m, 3)` is a vector of
#' three values (zeros until set), `parameter(m, c(2, 2), value = 1)` a 2 x 2
#' matrix of ones, and `parameter(m, value = v)` takes the shape of `v`.
#'
#' @param model a model made by [ketrin_model()].
#' @param dim number of entries, or `c(nrow, ncol)` for a matrix; by default
#'   the shape of `value`.
#' @param value the value: a number (recycled over `dim`), a vector or a
#'   matrix.
#' @param name a name used in printed output.
#' @return An expression of class `ktParameter`.
#' @examples
#' m <- ketrin_model()
#' a <- parameter(m, value = 2, name = "a")
#' value(a) <- 3
#' value(a)
#' B <- parameter(m, c(2, 3), value = 1, name = "B")
#' dim(B)
#' @export
parameter <- function(model, dim = NULL, value = 0, name = NULL) {
  .check_model(model)
  if (!is.null(dim) && (!is.numeric(dim) || !(length(dim) %in% 1:2) || anyNA(dim) || any(dim < 1) ||
                        any(dim != round(dim)) || any(dim > .Machine$integer.max))) {
    .kt_abort("`dim` must be one or two positive whole numbers (the value is given as `value =`)", "argument")
  }
  if (.is_Matrix(value)) value <- as.matrix(value)
  if (!(is.numeric(value) || is.logical(value)) || length(value) == 0L) {
    .kt_abort("`value` must be a non-empty numeric vector or matrix", "argument")
  }
  dv <- base::dim(value)
  if (length(dv) > 2L) .kt_abort("`value` must be a vector or a matrix", "argument")
  if (anyNA(value) || any(!is.finite(value))) .kt_abort("`value` must be finite", "domain")
  if (is.null(dim)) {
    vec <- is.null(dv)
    d1 <- if (vec) length(value) else dv[1L]
    d2 <- if (vec) 1L else dv[2L]
  } else {
    vec <- length(dim) == 1L
    d1 <- as.integer(dim[1L])
    d2 <- if (vec) 1L else as.integer(dim[2L])
    value <- .fill_arg(value, d1 * d2, "value", sys.call())
  }
  k <- length(model$params) + 1L
  if (is.null(name)) name <- paste0("p", k)
  if (!is.character(name) || length(name) != 1L) .kt_abort("`name` must be a single string", "argument")
  id <- .add_node(model, "param", integer(), k, d1, d2, vec, .KIND_PARAM)
  model$params[[k]] <- list(name = name, d1 = d1, d2 = d2, vec = vec,
                            value = as.double(value), version = 0L, id = id)
  .wrap(model, id, "ktParameter")
}

#' @export
print.ketrin_model <- function(x, ...) {
  nb <- length(x$blocks)
  np <- length(x$params)
  npv <- sum(vapply(x$params, function(p) length(p$value), 1))
  cat(sprintf("<ketrin model '%s'> %d variable block(s) (%d scalars), %d parameter(s) (%d values), %d nodes\n",
              x$name, nb, x$nvar, np, npv, x$n))
  for (b in x$blocks) {
    shp <- if (b$vec) format(b$size) else sprintf("%d x %d", b$d1, b$d2)
    cat(sprintf("  variable   %-8s %-9s x[%d:%d]  start %s  bounds %s\n", b$name, shp,
                b$offset + 1L, b$offset + b$size, .fmt_vals(b$value), .fmt_bounds(b$lower, b$upper)))
  }
  for (p in x$params) {
    shp <- if (p$vec) format(length(p$value)) else sprintf("%d x %d", p$d1, p$d2)
    cat(sprintf("  parameter  %-8s %-9s %s\n", p$name, shp, .fmt_vals(p$value)))
  }
  invisible(x)
}

#' @export
str.ketrin_model <- function(object, ...) {
  cat(sprintf("ketrin_model '%s': %d variable block(s), %d parameter(s), %d nodes\n",
              object$name, length(object$blocks), length(object$params), object$n))
  invisible()
}

.fmt_vals <- function(v) {
  u <- unique(v)
  if (length(u) == 1L) return(format(u, digits = 4))
  if (length(v) <= 4L) return(paste(format(v, digits = 4), collapse = " "))
  paste(paste(format(v[1:3], digits = 4), collapse = " "), "...")
}

.fmt_bounds <- function(lo, up) {
  l <- unique(lo)
  u <- unique(up)
  if (length(l) == 1L && length(u) == 1L) {
    sprintf("%s%s, %s%s", if (is.finite(l)) "[" else "(", format(l), format(u), if (is.finite(u)) "]" else ")")
  } else {
    "varying"
  }
}
