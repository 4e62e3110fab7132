# Inference at a solution: the covariance of M-estimates from the Hessian of
# the objective (reduced to the directions the active constraints leave
# free), and standard errors of any expression by the delta method.

# The problem a solution came from (kept by nlp_solve()).
.solution_nlp <- function(sol, what) {
  obj <- attr(sol, "nlp", exact = TRUE)
  if (!inherits(obj, "ketrin_nlp")) {
    .kt_abort(sprintf("%s needs the problem of the solution: solve with nlp_solve() (a solution of ipopt_solve() on a problem handle has none)",
                      what), "argument", call = NULL)
  }
  obj
}

# A short description of a direction in the variables: its largest entries.
.direction_label <- function(v, names) {
  v <- v / v[which.max(abs(v))]
  k <- utils::head(order(-abs(v)), 4L)
  k <- k[abs(v[k]) >= 1e-3]
  coef <- base::ifelse(abs(abs(v[k]) - 1) < 1e-6, "", sprintf("%.3g*", abs(v[k])))
  terms <- sprintf("%s %s%s", base::ifelse(v[k] < 0, "-", "+"), coef, names[k])
  s <- sub("^\\+ ", "", paste(terms, collapse = " "))
  if (sum(abs(v) >= 1e-3) > length(k)) s <- paste(s, "...")
  s
}

# The covariance Z (Z' H Z)^-1 Z' at x, where H is the Hessian of the
# Lagrangian (minimisation form, the solution's multipliers) and the columns
# of Z span the directions that keep the active constraints (equality rows,
# inequality rows and variables on a bound) satisfied to first order.
.vcov_at <- function(obj, x, multipliers, active_tol) {
  env <- .subset2(obj, "env")
  n <- length(x)
  m <- env$m
  vnames <- .par_names_of(env)
  if (!all(is.finite(x))) .kt_abort("the solution has no finite point to compute a covariance at", "domain", call = NULL)
  g <- obj$gr(x)
  J <- if (m) obj$jacobian(x, "dgCMatrix") else NULL
  mu <- .kkt_multipliers(obj, x, multipliers, g, J, active_tol)
  if (m && anyNA(mu$constraints)) {
    .kt_abort("the constraint multipliers are unknown (the solver returned none and the problem is too large to estimate them)",
              "unsupported", call = NULL)
  }
  H <- obj$lagrangian_hessian(x, 1, if (m) mu$constraints else double(), "matrix")
  lo <- env$lower
  up <- env$upper
  at_bound <- lo == up | .at_lower(x, lo, active_tol) | .at_upper(x, up, active_tol)
  rows <- integer()
  if (m) {
    cl <- env$c_lower
    cu <- env$c_upper
    c <- obj$con(x)
    rows <- base::which(cl == cu | .at_lower(c, cl, active_tol) | .at_upper(c, cu, active_tol))
  }
  fixed_rows <- matrix(0, sum(at_bound), n)
  fixed_rows[cbind(seq_len(sum(at_bound)), base::which(at_bound))] <- 1
  A <- rbind(if (length(rows)) as.matrix(J[rows, , drop = FALSE]), fixed_rows)
  if (is.null(A) || !nrow(A)) {
    Z <- diag(1, n)
  } else {
    q <- qr(t(A))
    Z <- qr.Q(q, complete = TRUE)[, setdiff(seq_len(n), seq_len(q$rank)), drop = FALSE]
  }
  V <- matrix(0, n, n, dimnames = list(vnames, vnames))
  if (!ncol(Z)) return(V)
  what <- if (ncol(Z) < n) "reduced Hessian of the Lagrangian" else "Hessian of the objective"
  if (!all(is.finite(H))) .kt_abort(sprintf("the %s is not finite at the solution", what), "hessian", call = NULL)
  Hr <- crossprod(Z, H %*% Z)
  Hr <- (Hr + t(Hr)) / 2
  e <- eigen(Hr, symmetric = TRUE)
  ev <- e$values
  big <- max(abs(ev))
  small <- 100 * ncol(Z) * .Machine$double.eps * big
  k <- length(ev)
  if (ev[k] <= small) {
    dir <- .direction_label(drop(Z %*% e$vectors[, k]), vnames)
    if (ev[k] < -small) {
      .kt_abort(sprintf(paste0("the %s is not positive definite at the solution (eigenvalue %.3g along %s): ",
                               "the point is not a strict local minimum, and vcov() needs one"),
                        what, ev[k], dir), c("indefinite", "hessian"), call = NULL)
    }
    .kt_abort(sprintf(paste0("the %s is singular at the solution (eigenvalue %.3g of %d, the largest %.3g): ",
                             "the estimates are not identified along %s"),
                      what, ev[k], k, big, dir), c("singular", "hessian"), call = NULL)
  }
  W <- Z %*% e$vectors
  V[] <- W %*% (t(W) / ev)
  (V + t(V)) / 2
}

#' Covariance of the estimates at a solution
#'
#' For M-estimation (a negative log-likelihood, a least-squares criterion,
#' ...) minimised by [nlp_solve()], `vcov(sol)` is the inverse of the Hessian
#' of the objective at the solution: for a negative log-likelihood, the
#' usual asymptotic covariance of the maximum-likelihood estimates (a
#' maximised log-likelihood gives the same, the objective being negated in the
#' minimisation form).
#'
#' Under constraints, the Hessian is that of the Lagrangian (with the
#' solution's multipliers), restricted to the directions that keep the active
#' constraints satisfied: equality rows, inequality rows within
#' `active_tol * (1 + |bound|)` of a bound, and variables on a bound. With `Z`
#' a basis of these directions (the null space of the active rows' Jacobian),
#' the covariance is `Z (Z' H Z)^-1 Z'`: variables on a bound have zero
#' variance, and estimates under `sum(p) == 1` have covariances whose rows sum
#' to zero. When the solver returned no multipliers they are estimated (see
#' [nlp_kkt()]).
#'
#' Scale the result as the criterion needs: for a residual sum of squares
#' `S`, `2 * S / (n - p) * vcov(sol)` is the covariance [stats::nls()]
#' reports for a model linear in its parameters (and the Gauss-Newton
#' approximation of it otherwise).
#'
#' An error of class `ketrin_error_hessian` is raised when the (reduced)
#' Hessian is not positive definite: `ketrin_error_singular` when it is
#' singular (the estimates are not identified; the message names the
#' direction), `ketrin_error_indefinite` when it has a negative eigenvalue
#' (not a local minimum).
#'
#' @param object a `ketrin_solution` from [nlp_solve()].
#' @param active_tol the distance to a bound, relative to `1 + |bound|`, at
#'   which a constraint or a variable counts as active.
#' @param ... unused.
#' @return The covariance matrix, with the variables' names (`obj$par`).
#' @seealso [nlp_sdreport()] for standard errors of functions of the
#'   estimates.
#' @examples
#' if (ipopt_available()) {
#'   # logistic regression by maximum likelihood
#'   set.seed(1)
#'   X <- cbind(1, rnorm(50))
#'   y <- rbinom(50, 1, plogis(X %*% c(-0.5, 1)))
#'   m <- ketrin_model()
#'   beta <- variable(m, 2, name = "beta")
#'   eta <- X %*% beta
#'   sol <- nlp_solve(nlp(sum(log1p(exp(eta))) - sum(y * eta)), print_level = 0L)
#'   print(vcov(sol))
#'   print(vcov(glm(y ~ X[, 2], family = binomial)))
#' }
#' @importFrom stats vcov
#' @export
vcov.ketrin_solution <- function(object, active_tol = 1e-6, ...) {
  obj <- .solution_nlp(object, "vcov()")
  if (!isTRUE(object$converged)) {
    .kkt_warning(sprintf("the solver did not converge (%s): the covariance is computed at its last point",
                         object$status %||% "unknown status"), "convergence")
  }
  .vcov_at(obj, as.double(object$x), object$multipliers, active_tol)
}

# Values and Jacobians (with respect to the problem's variables) of
# expressions at the problem's point x: variables and slices of them are read
# from x, expressions of constants and parameters are constant, and the
# others are compiled together as the rows of one auxiliary problem.
.expr_jacobian <- function(obj, exprs, x) {
  env <- .subset2(obj, "env")
  m <- env$model
  lay <- env$layout
  n <- lay$n
  vals <- vector("list", length(exprs))
  jacs <- vector("list", length(exprs))
  pending <- integer()
  not_in_problem <- function(blocks) {
    nm <- vapply(m$blocks[blocks], function(b) b$name, "")
    .kt_abort(sprintf("an expression depends on %s, which the solved problem does not: its estimate is unknown",
                      paste0("variable '", nm, "'", collapse = ", ")), "argument", call = NULL)
  }
  for (k in seq_along(exprs)) {
    e <- exprs[[k]]
    id <- .id(e)
    s <- .size(e)
    if (.kind(e) <= .KIND_PARAM) {
      vals[[k]] <- as.double(value(e))
      jacs[[k]] <- Matrix::sparseMatrix(i = integer(), j = integer(), x = double(), dims = c(s, n))
    } else if (m$op[id] == "var") {
      dat <- .data(m, id)
      off <- .block_offset(lay, dat[1L])
      if (is.na(off)) not_in_problem(dat[1L])
      cols <- off + dat[2L] + seq_len(s)
      vals[[k]] <- as.double(x[cols])
      jacs[[k]] <- Matrix::sparseMatrix(i = seq_len(s), j = cols, x = 1, dims = c(s, n))
    } else {
      pending <- c(pending, k)
    }
  }
  if (length(pending)) {
    aux <- nlp(sum(exprs[[pending[1L]]]), lapply(exprs[pending], constraint))
    aenv <- .subset2(aux, "env")
    alay <- aenv$layout
    offs <- .block_offset(lay, alay$blocks)
    if (anyNA(offs)) not_in_problem(alay$blocks[is.na(offs)])
    cols <- unlist(lapply(seq_along(offs), function(b) offs[b] + seq_len(alay$sizes[b])), use.names = FALSE)
    xa <- as.double(x[cols])
    v <- aux$con(xa)
    Ja <- methods::as(aux$jacobian(xa, "dgCMatrix"), "TsparseMatrix")
    Jf <- Matrix::sparseMatrix(i = Ja@i + 1L, j = cols[Ja@j + 1L], x = Ja@x, dims = c(length(v), n))
    last <- cumsum(vapply(exprs[pending], .size, 1L))
    first <- last - vapply(exprs[pending], .size, 1L) + 1L
    for (r in seq_along(pending)) {
      vals[[pending[r]]] <- v[first[r]:last[r]]
      jacs[[pending[r]]] <- Jf[first[r]:last[r], , drop = FALSE]
    }
  }
  list(values = vals, jacobians = jacs)
}

#' Standard errors of functions of the estimates (delta method)
#'
#' `nlp_sdreport()` reports estimates and standard errors of expressions of
#' the variables at a solution, by the delta method: with `G` the Jacobian of
#' the expressions (exact, from ketrin's derivatives) and `V = vcov(sol)`, the
#' covariance of the reported values is `G V G'`. This is what TMB's
#' `sdreport()` reports for `ADREPORT`ed quantities; here the quantities are
#' any expressions of the model, given after the solve.
#'
#' Expressions are evaluated at the solution's point with the parameters'
#' current values. Each expression may have any shape; every entry is one row
#' of the report, named after the argument's name (or the expression as
#' written) with its index. With no expressions, the variables themselves are
#' reported.
#'
#' @param sol a `ketrin_solution` from [nlp_solve()].
#' @param ... expressions of the model's variables, optionally named
#'   (`odds = exp(beta[2])`).
#' @param vcov the covariance of the variables to use; by default
#'   `vcov(sol)`.
#' @return A data frame of class `ketrin_sdreport` with columns `estimate`
#'   and `std_error` and one row per reported entry (row names as above); its
#'   attribute `"cov"` (also returned by `vcov()` on the report) is the
#'   covariance of all reported entries.
#' @seealso [vcov.ketrin_solution()]
#' @examples
#' if (ipopt_available()) {
#'   m <- ketrin_model()
#'   mu <- variable(m, 1, name = "mu")
#'   log_sigma <- variable(m, 1, name = "log_sigma")
#'   y <- c(4.2, 5.1, 3.9, 6.0, 5.5, 4.8)
#'   nll <- sum(log_sigma + (y - mu)^2 / (2 * exp(2 * log_sigma)))
#'   sol <- nlp_solve(nlp(nll), print_level = 0L)
#'   nlp_sdreport(sol, sigma = exp(log_sigma), cv = exp(log_sigma) / mu)
#' }
#' @export
nlp_sdreport <- function(sol, ..., vcov = NULL) {
  if (!inherits(sol, "ketrin_solution")) .kt_abort("`sol` must be a solution of nlp_solve()", "argument")
  obj <- .solution_nlp(sol, "nlp_sdreport()")
  env <- .subset2(obj, "env")
  n <- env$layout$n
  x <- as.double(sol$x)
  V <- vcov %||% stats::vcov(sol)
  if (!is.matrix(V) || !is.numeric(V) || any(dim(V) != n)) {
    .kt_abort(sprintf("`vcov` must be a %d x %d numeric matrix (one row and column per variable)", n, n), "argument")
  }
  exprs <- list(...)
  labels <- names(exprs) %||% rep("", length(exprs))
  written <- vapply(as.list(substitute(list(...)))[-1L], function(e) paste(deparse(e, width.cutoff = 60L), collapse = " "), "")
  labels[!nzchar(labels)] <- written[!nzchar(labels)]
  if (!length(exprs)) {
    G <- Matrix::Diagonal(n)
    est <- x
    rn <- .par_names_of(env)
  } else {
    for (k in seq_along(exprs)) {
      e <- exprs[[k]]
      if (!.is_expr(e)) .kt_abort(sprintf("`%s` is not a ketrin expression", labels[k]), "argument")
      if (!identical(.mod(e), env$model)) {
        .kt_abort(sprintf("`%s` belongs to a different model than the solution's problem", labels[k]), "model")
      }
    }
    r <- .expr_jacobian(obj, exprs, x)
    est <- unlist(r$values, use.names = FALSE)
    G <- do.call(rbind, r$jacobians)
    rn <- unlist(lapply(seq_along(exprs), function(k) {
      e <- exprs[[k]]
      .entry_names(labels[k], .mod(e)$d1[.id(e)], .mod(e)$d2[.id(e)], .mod(e)$d2[.id(e)] == 1L || .mod(e)$d1[.id(e)] == 1L)
    }), use.names = FALSE)
  }
  C <- as.matrix(G %*% V %*% Matrix::t(G))
  C <- (C + t(C)) / 2
  dimnames(C) <- list(rn, rn)
  out <- data.frame(estimate = est, std_error = sqrt(base::pmax(diag(C), 0)), row.names = make.unique(rn))
  attr(out, "cov") <- C
  class(out) <- c("ketrin_sdreport", "data.frame")
  out
}

#' @export
vcov.ketrin_sdreport <- function(object, ...) attr(object, "cov")
