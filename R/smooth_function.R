# Functions with the user's own derivatives: an elementwise operator whose
# value, first and second derivatives are R functions of a numeric vector.

#' Smooth functions with their own derivatives
#'
#' `smooth_function()` turns three vectorised R functions, the value `f`, its
#' derivative `f'` and its second derivative `f''`, into a function that
#' applies elementwise to expressions (and, given numbers, just calls
#' `value`). Functions R has and the engine does not (Bessel functions,
#' say) can then appear in models, with exact derivatives.
#'
#' Each of the three functions is called once per evaluation pass with the
#' whole vector of arguments (never once per entry) and must return as many
#' numbers, none `NA` or `NaN`. A result of the wrong length or type, an `NA`
#' or an R error inside one of them stops the evaluation with an error of
#' class `ketrin_error_user_function` naming the function and which of the
#' three failed; the problem stays usable, and the next evaluation at a good
#' point works.
#'
#' @param value,gradient,hessian functions of a numeric vector returning a
#'   numeric vector of the same length: `f(x)`, `f'(x)` and `f''(x)`,
#'   entry by entry.
#' @param name the name used in printed expressions and error messages
#'   (by default the expression given as `value`, when it is a name).
#' @return A function of one argument: an expression (the result is an
#'   expression of the same shape) or numbers (the result of `value`).
#' @examples
#' # the modified Bessel function K_1 and its derivatives:
#' # K_1' = -(K_0 + K_2) / 2 and K_1'' = (3 K_1 + K_3) / 4
#' k1 <- smooth_function(
#'   function(x) besselK(x, 1),
#'   function(x) -(besselK(x, 0) + besselK(x, 2)) / 2,
#'   function(x) (3 * besselK(x, 1) + besselK(x, 3)) / 4,
#'   name = "besselK1")
#' k1(c(0.5, 1, 2))
#' m <- ketrin_model()
#' x <- variable(m, 3, lower = 0.1, start = 1)
#' obj <- nlp(sum(k1(2 * x)^2) + sum((x - 1:3)^2))
#' obj$gr(obj$par)
#' fit <- nlminb(obj$par, obj$fn, obj$gr, obj$he, lower = 0.1)
#' round(fit$par, 4)
#' @export
smooth_function <- function(value, gradient, hessian, name = NULL) {
  if (is.null(name)) {
    s <- substitute(value)
    name <- if (is.name(s)) as.character(s) else "smooth_function"
  }
  for (k in c("value", "gradient", "hessian")) {
    if (!is.function(get(k))) .kt_abort(sprintf("`%s` must be a function", k), "argument")
  }
  if (!is.character(name) || length(name) != 1L || is.na(name) || !nzchar(name)) {
    .kt_abort("`name` must be a single non-empty string", "argument")
  }
  fns <- list(value = value, gradient = gradient, hessian = hessian, name = name)
  function(x) {
    if (.is_expr(x)) return(.un("smooth", x, fns))
    value(x)
  }
}

# One of the three functions (which = 1 value, 2 gradient, 3 hessian) at the
# numbers x, checked as the engine checks it: the plain R evaluation of the
# node (value(), constant folding, derived parameters).
.apply_smooth <- function(fns, which, x) {
  what <- c("value", "gradient", "hessian")[which]
  r <- tryCatch(fns[[what]](x), error = function(e) {
    .user_function_error(fns$name, what, paste("failed:", conditionMessage(e)))
  })
  if (!is.double(r) && !is.integer(r)) {
    .user_function_error(fns$name, what, sprintf("returned an object of type '%s', not numbers", typeof(r)))
  }
  if (length(r) != length(x)) {
    .user_function_error(fns$name, what, sprintf("returned %d values for %d entries", length(r), length(x)))
  }
  bad <- which(is.na(r))
  if (length(bad)) {
    k <- bad[1L]
    .user_function_error(fns$name, what, sprintf("returned %s at entry %d (argument %.17g)",
                                                 if (is.nan(r[k])) "NaN" else "NA", k, x[k]))
  }
  as.double(r)
}

# The error of a failed user function; also raised by the engine's host.
.user_function_error <- function(name, which, detail) {
  .kt_abort(sprintf("smooth function '%s': its %s %s", name, which, detail), "user_function", call = NULL)
}
