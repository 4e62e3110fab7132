# Distribution functions and functions of two arguments on expressions:
# pnorm, dnorm, plogis, qlogis, atan2, beta and lbeta. R does not dispatch
# these on S4 objects, so they get S4 generics whose default is the stats or
# base function itself (calls on numbers are unchanged) and methods for
# expressions built from the engine's atoms. The Math group members among
# the special functions (atan, asin, acos, acosh, log1p, expm1, lgamma,
# gamma, digamma, trigamma) are in `.math` (R/expr.R).

#' Special functions on expressions
#'
#' Besides the Math group (`atan`, `asin`, `acos`, `acosh`, `log1p`,
#' `expm1`, `lgamma`, `gamma`, `digamma`, `trigamma`, and the others listed
#' in [ktExpr-class]), expressions work with the normal and logistic
#' distribution functions `pnorm()`, `dnorm()`, `plogis()`, `qlogis()`, and
#' with `atan2()`, `beta()` and `lbeta()`. Each is an engine atom with exact
#' first and second derivatives, or a composition of such atoms:
#' `pnorm(x, log.p = TRUE)` is computed without forming `pnorm(x)`, so it stays
#' finite far in the lower tail (about -1e154), where `log(pnorm(x))` is
#' `-Inf`; `plogis(x, log.p = TRUE)` is `-softplus(-x)`; `log1p()` and
#' `expm1()` keep their accuracy near 0.
#'
#' The distribution parameters (`mean`, `sd`, `location`, `scale`) are
#' numbers or expressions, recycled as R does; `sd` and `scale` must be
#' positive. `lower.tail`, `log.p` and `log` are single `TRUE` or `FALSE`.
#' `atan2()`, `beta()` and `lbeta()` take an expression and a number in either
#' position, or two expressions, recycled as R's arithmetic recycles them.
#' Values follow R's functions, including `NaN` outside a domain (`asin(2)`,
#' `gamma(-1)`, `lbeta(-1, 2)`) and infinities at poles (`lgamma(0)`).
#'
#' On numbers these functions are the stats and base functions, with the same
#' arguments and defaults.
#'
#' @param q,x,p,y,a,b expressions or numbers (as in the stats and base functions).
#' @param mean,sd,location,scale distribution parameters: numbers or expressions.
#' @param lower.tail,log.p,log single logical values, as in the stats functions.
#' @return An expression, or for numeric arguments what the stats or base
#'   function returns.
#' @examples
#' m <- ketrin_model()
#' x <- variable(m, 3, start = c(-40, 0, 2))
#' value(pnorm(x, log.p = TRUE))
#' value(dnorm(x, mean = 1, sd = 2, log = TRUE))
#' value(atan2(x, -1))
#' value(lbeta(exp(x / 10), 2))
#' pnorm(1.96)
#' @name special-functions
#' @aliases pnorm dnorm plogis qlogis atan2 beta lbeta
#' @importFrom stats pnorm dnorm plogis qlogis
NULL

#' @rdname special-functions
#' @export
setGeneric("pnorm", signature = "q")
#' @rdname special-functions
#' @export
setGeneric("dnorm", signature = "x")
#' @rdname special-functions
#' @export
setGeneric("plogis", signature = "q")
#' @rdname special-functions
#' @export
setGeneric("qlogis", signature = "p")
#' @rdname special-functions
#' @export
setGeneric("atan2", signature = c("y", "x"))
#' @rdname special-functions
#' @export
setGeneric("beta", signature = c("a", "b"))
#' @rdname special-functions
#' @export
setGeneric("lbeta", signature = c("a", "b"))

# A single TRUE or FALSE (a number counts as R's functions count it).
.flag_arg <- function(v, name) {
  if (!(is.logical(v) || is.numeric(v)) || length(v) != 1L || is.na(v)) {
    .abort_user(sprintf("`%s` must be TRUE or FALSE", name), "argument")
  }
  as.logical(v)
}

# A scale parameter: numbers must all be positive (an expression is taken as
# it is; its values are the model's business).
.positive_arg <- function(v, name) {
  if (is.numeric(v) && !anyNA(v) && any(v <= 0)) {
    .abort_user(sprintf("`%s` must be positive", name), "domain")
  }
  v
}

# (x - centre) / scale, an expression of x's model.
.standardize <- function(x, centre, scale, scale_name) {
  .positive_arg(scale, scale_name)
  (x - centre) / scale
}

# An elementwise function of two arguments of one shape: numbers and
# expressions conformed as R's arithmetic conforms them.
.binary_special <- function(op, a, b) {
  m <- .common_model(a, b)
  r <- .conform(.as_node(m, a), .as_node(m, b))
  kind <- max(.kind(r[[1L]]), .kind(r[[2L]]))
  if (kind >= .KIND_AFFINE) kind <- .KIND_NONLINEAR
  .node(m, op, c(.id(r[[1L]]), .id(r[[2L]])), NULL, r[[3L]], r[[4L]], r[[5L]], kind)
}

.pnorm <- function(q, mean, sd, lower.tail, log.p) {
  z <- .standardize(q, mean, sd, "sd")
  if (!.flag_arg(lower.tail, "lower.tail")) z <- -z
  .un(if (.flag_arg(log.p, "log.p")) "log_pnorm" else "pnorm", z)
}

.dnorm <- function(x, mean, sd, log) {
  z <- .standardize(x, mean, sd, "sd")
  if (.flag_arg(log, "log")) return(-0.5 * z^2 - (log(sd) + 0.5 * log(2 * pi)))
  .un("dnorm", z) / sd
}

# σ(z) = plogis(z); its logarithm is -softplus(-z).
.plogis <- function(q, location, scale, lower.tail, log.p) {
  z <- .standardize(q, location, scale, "scale")
  if (!.flag_arg(lower.tail, "lower.tail")) z <- -z
  if (.flag_arg(log.p, "log.p")) return(-.un("logistic", -z))
  .un("plogis", z)
}

# location + scale·logit(p); for a log probability l, logit(e^l) is
# l - log(1 - e^l) = l - log(-expm1(l)); the upper tail negates the logit.
.qlogis <- function(p, location, scale, lower.tail, log.p) {
  .positive_arg(scale, "scale")
  r <- if (.flag_arg(log.p, "log.p")) p - log(-expm1(p)) else .un("qlogis", p)
  if (!.flag_arg(lower.tail, "lower.tail")) r <- -r
  location + scale * r
}

#' @rdname special-functions
#' @export
setMethod("pnorm", "ktExpr", function(q, mean = 0, sd = 1, lower.tail = TRUE, log.p = FALSE) {
  .pnorm(q, mean, sd, lower.tail, log.p)
})
#' @rdname special-functions
#' @export
setMethod("dnorm", "ktExpr", function(x, mean = 0, sd = 1, log = FALSE) .dnorm(x, mean, sd, log))
#' @rdname special-functions
#' @export
setMethod("plogis", "ktExpr", function(q, location = 0, scale = 1, lower.tail = TRUE, log.p = FALSE) {
  .plogis(q, location, scale, lower.tail, log.p)
})
#' @rdname special-functions
#' @export
setMethod("qlogis", "ktExpr", function(p, location = 0, scale = 1, lower.tail = TRUE, log.p = FALSE) {
  .qlogis(p, location, scale, lower.tail, log.p)
})

#' @rdname special-functions
#' @export
setMethod("atan2", signature("ktExpr", "ANY"), function(y, x) .binary_special("atan2", y, x))
#' @rdname special-functions
#' @export
setMethod("atan2", signature("ANY", "ktExpr"), function(y, x) .binary_special("atan2", y, x))
#' @rdname special-functions
#' @export
setMethod("atan2", signature("ktExpr", "ktExpr"), function(y, x) .binary_special("atan2", y, x))

#' @rdname special-functions
#' @export
setMethod("lbeta", signature("ktExpr", "ANY"), function(a, b) .binary_special("lbeta", a, b))
#' @rdname special-functions
#' @export
setMethod("lbeta", signature("ANY", "ktExpr"), function(a, b) .binary_special("lbeta", a, b))
#' @rdname special-functions
#' @export
setMethod("lbeta", signature("ktExpr", "ktExpr"), function(a, b) .binary_special("lbeta", a, b))

# B(a, b) = exp(log B(a, b)): exact derivatives, and no overflow of Γ on the way
#' @rdname special-functions
#' @export
setMethod("beta", signature("ktExpr", "ANY"), function(a, b) exp(.binary_special("lbeta", a, b)))
#' @rdname special-functions
#' @export
setMethod("beta", signature("ANY", "ktExpr"), function(a, b) exp(.binary_special("lbeta", a, b)))
#' @rdname special-functions
#' @export
setMethod("beta", signature("ktExpr", "ktExpr"), function(a, b) exp(.binary_special("lbeta", a, b)))
