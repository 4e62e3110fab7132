# Derivative checking: the engine's gradient, constraint Jacobian and
# Lagrangian Hessian against finite differences of its own values, for users
# who give derivatives of their own (smooth_function()) and want to know
# whether they are right.

# The finite-difference stencil of variable j: central differences with the
# step h = eps^(1/3) * max(1, |x_j|), or one-sided second-order differences
# when a bound leaves no room on one side. Offsets and weights of
# sum(w * F(x + o * e_j)).
.fd_stencil <- function(xj, lo, up) {
  h <- .Machine$double.eps^(1 / 3) * max(1, abs(xj))
  if (xj - h >= lo && xj + h <= up) return(list(o = c(-h, h), w = c(-1, 1) / (2 * h)))
  if (xj + 2 * h <= up) return(list(o = c(0, h, 2 * h), w = c(-3, 4, -1) / (2 * h)))
  if (xj - 2 * h >= lo) return(list(o = c(0, -h, -2 * h), w = c(3, -4, 1) / (2 * h)))
  # bounds closer than 2h apart: central differences across them
  list(o = c(-h, h), w = c(-1, 1) / (2 * h))
}

# The worst `top` entries of a comparison, as a data frame (largest error
# first) with the columns given in `where`.
.worst_table <- function(where, analytic, fd, top) {
  err <- abs(analytic - fd) / base::pmax(1, abs(analytic), abs(fd))
  k <- utils::head(order(-err), top)
  out <- cbind(where[k, , drop = FALSE], data.frame(analytic = analytic[k], finite_difference = fd[k], error = err[k]))
  rownames(out) <- NULL
  list(table = out, max = if (length(err)) max(err) else 0)
}

#' Check derivatives against finite differences
#'
#' Compares the gradient, the constraint Jacobian and the Hessian of the
#' Lagrangian that ketrin computes for `obj` at `x` with central finite
#' differences (step `eps^(1/3) * max(1, |x_j|)`; one-sided second-order
#' differences next to a bound) of its own objective values, constraint
#' values and gradients. Every derivative of the engine's own atoms is exact,
#' so a disagreement points at a function whose derivatives the user wrote:
#' a [smooth_function()] with a wrong `gradient` shows in the gradient (and
#' the Hessian), one with a wrong `hessian` in the Hessian.
#'
#' The Hessian is checked in two parts: the objective's (`obj_factor = 1`, no
#' multipliers) and the constraints' weighted by `lambda` (`obj_factor =
#' 0`), each against differences of the corresponding gradient.
#'
#' The error of an entry is `|analytic - fd| / max(1, |analytic|, |fd|)`.
#' Finite differences are accurate to about 1e-8 of the magnitudes involved;
#' errors well above that (1e-4 and more) are wrong derivatives.
#'
#' @param obj an NLP made by [nlp()].
#' @param x the point (defaults to `obj$par`).
#' @param lambda multipliers of the constraint rows for the constraints'
#'   part of the Hessian (default 1 for every row).
#' @param variables which variables to differentiate along (indices or names
#'   as in `names(obj$par)`; default all): each costs two evaluations of the
#'   gradient and Jacobian.
#' @param top the number of worst entries listed per table.
#' @return An object of class `ketrin_derivative_check`: a list with
#'   `max_error` (the worst error of all), `errors` (the worst of the
#'   gradient, the Jacobian and the Hessian), and the tables `gradient`
#'   (`variable`), `jacobian` (`constraint`, `variable`) and `hessian`
#'   (`part`, `row`, `column`), each listing the worst `top` entries with
#'   columns `analytic`, `finite_difference` and `error`.
#' @examples
#' m <- ketrin_model()
#' x <- variable(m, 3, start = c(0.5, 1, 2))
#' bad_sin <- smooth_function(sin, function(x) 1.01 * cos(x), function(x) -sin(x))
#' obj <- nlp(sum(bad_sin(x)) + sum(x^2), list(sum(exp(x)) <= 20))
#' chk <- check_derivatives(obj)
#' chk$max_error
#' chk$gradient
#' @export
check_derivatives <- function(obj, x = obj$par, lambda = NULL, variables = NULL, top = 10L) {
  env <- .nlp_env(obj)
  .check_x(env, x)
  x <- as.double(x)
  if (!all(is.finite(x))) .kt_abort("`x` must be finite", "domain")
  n <- length(x)
  m <- env$m
  vnames <- .par_names_of(env)
  rnames <- .kkt_row_names(obj)
  if (is.null(lambda)) lambda <- rep(1, m)
  if (!is.numeric(lambda) || length(lambda) != m || !all(is.finite(lambda))) {
    .kt_abort(sprintf("`lambda` must be %d finite number%s (one per constraint row)", m, if (m == 1L) "" else "s"),
              "argument")
  }
  if (!is.numeric(top) || length(top) != 1L || !(top >= 1)) .kt_abort("`top` must be a positive number", "argument")
  cols <- if (is.null(variables)) seq_len(n) else if (is.character(variables)) match(variables, vnames) else variables
  if (!is.numeric(cols) || anyNA(cols) || any(cols < 1 | cols > n | cols != round(cols))) {
    .kt_abort(sprintf("`variables` must be indices in 1..%d or names of the variables (names(obj$par))", n), "argument")
  }
  cols <- as.integer(unique(cols))
  if (as.double(length(cols)) * (n + m) > 5e7) {
    .kt_abort(sprintf("checking %d variables of a problem with %d variables and %d rows needs dense %d x %d tables; choose fewer `variables`",
                      length(cols), n, m, n + m, length(cols)), "argument")
  }
  k <- length(cols)
  fd_g <- double(k)
  fd_J <- matrix(0, m, k)
  fd_Hf <- matrix(0, n, k)
  fd_Hc <- matrix(0, n, k)
  for (t in seq_len(k)) {
    j <- cols[t]
    st <- .fd_stencil(x[j], env$lower[j], env$upper[j])
    for (s in seq_along(st$o)) {
      xs <- x
      xs[j] <- x[j] + st$o[s]
      w <- st$w[s]
      fd_g[t] <- fd_g[t] + w * obj$fn(xs)
      fd_Hf[, t] <- fd_Hf[, t] + w * obj$gr(xs)
      if (m) {
        fd_J[, t] <- fd_J[, t] + w * obj$con(xs)
        fd_Hc[, t] <- fd_Hc[, t] + w * as.double(Matrix::crossprod(obj$jacobian(xs, "dgCMatrix"), lambda))
      }
    }
  }
  g <- obj$gr(x)[cols]
  J <- if (m) obj$jacobian(x, "matrix")[, cols, drop = FALSE] else matrix(0, 0L, k)
  Hf <- obj$lagrangian_hessian(x, 1, double(m), "matrix")[, cols, drop = FALSE]
  Hc <- if (m) obj$lagrangian_hessian(x, 0, lambda, "matrix")[, cols, drop = FALSE] else matrix(0, n, k)
  top <- as.integer(top)
  gt <- .worst_table(data.frame(variable = vnames[cols]), g, fd_g, top)
  jt <- .worst_table(data.frame(constraint = rep(rnames, k), variable = rep(vnames[cols], each = m)),
                     as.double(J), as.double(fd_J), top)
  hw <- data.frame(part = rep(c("objective", "constraints"), each = n * k), row = rep(vnames, 2L * k),
                   column = rep(rep(vnames[cols], each = n), 2L))
  if (!m) hw <- hw[seq_len(n * k), , drop = FALSE]
  ht <- .worst_table(hw, c(as.double(Hf), if (m) as.double(Hc)), c(as.double(fd_Hf), if (m) as.double(fd_Hc)), top)
  errors <- c(gradient = gt$max, jacobian = jt$max, hessian = ht$max)
  structure(list(max_error = max(errors), errors = errors, gradient = gt$table, jacobian = jt$table,
                 hessian = ht$table), class = "ketrin_derivative_check")
}

#' @export
print.ketrin_derivative_check <- function(x, digits = 3L, ...) {
  cat(sprintf("derivative check against finite differences: max error %s\n", format(x$max_error, digits = digits)))
  cat(sprintf("  gradient %s, Jacobian %s, Hessian of the Lagrangian %s\n", format(x$errors[["gradient"]], digits = digits),
              format(x$errors[["jacobian"]], digits = digits), format(x$errors[["hessian"]], digits = digits)))
  for (k in c("gradient", "jacobian", "hessian")) {
    t <- x[[k]]
    if (!nrow(t) || x$errors[[k]] < 1e-6) next
    cat(sprintf("worst %s entries:\n", k))
    print(utils::head(t, 5L), digits = digits, row.names = FALSE)
  }
  invisible(x)
}
