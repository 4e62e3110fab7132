# Printing: labels rebuilt from the arena, depth-limited; show/print/summary
# and str methods; image() of sparsity patterns.

.var_label <- function(m, id) {
  dat <- .data(m, id)
  b <- m$blocks[[dat[1L]]]
  size <- m$d1[id] * m$d2[id]
  if (dat[2L] == 0L && size == b$size) return(b$name)
  if (size == 1L) return(sprintf("%s[%d]", b$name, dat[2L] + 1L))
  sprintf("%s[%d:%d]", b$name, dat[2L] + 1L, dat[2L] + size)
}

.label_id <- function(m, id, width = 70L, depth = 6L) {
  s <- .label_rec(m, id, depth)
  if (nchar(s) > width) s <- paste0(substr(s, 1L, width - 3L), "...")
  s
}

.label_rec <- function(m, id, depth) {
  if (depth <= 0L) return("...")
  op <- m$op[id]
  a <- .args(m, id)
  dat <- .data(m, id)
  L <- function(k, paren = FALSE) {
    s <- .label_rec(m, a[k], depth - 1L)
    if (paren && m$op[a[k]] %in% c("add", "neg", "smul", "vmul", "emul")) paste0("(", s, ")") else s
  }
  switch(op,
    var = .var_label(m, id),
    param = m$params[[dat]]$name,
    const = if (length(dat) == 1L) format(dat, digits = 4) else if (length(dat) <= 3L)
      paste0("c(", paste(format(dat, digits = 4), collapse = ", "), ")") else sprintf("<%d constants>", length(dat)),
    add = {
      b <- a[2L]
      if (m$op[b] == "neg") paste(L(1), "-", .label_rec(m, .args(m, b)[1L], depth - 1L)) else paste(L(1), "+", L(2))
    },
    neg = paste0("-", L(1, TRUE)),
    smul = , vmul = , emul = paste(L(1, TRUE), "*", L(2, TRUE)),
    pow = if (dat == -1) paste0("1/", L(1, TRUE)) else paste0(L(1, TRUE), "^", format(dat)),
    powp = paste0(L(1, TRUE), "^", L(2, TRUE)),
    sum = paste0(c("sum", "colSums", "rowSums")[dat + 2L], "(", L(1), ")"),
    index = sprintf("%s[<%d positions>]", L(1, TRUE), length(dat)),
    reshape = , promote = , broadcast = L(1),
    transpose = paste0("t(", L(1), ")"),
    hstack = paste0("cbind(", paste(vapply(seq_along(a), L, ""), collapse = ", "), ")"),
    vstack = paste0("rbind(", paste(vapply(seq_along(a), L, ""), collapse = ", "), ")"),
    matmul = , lmat_param = paste(L(1, TRUE), "%*%", L(2, TRUE)),
    rmat_param = paste(L(1, TRUE), "%*%", L(2, TRUE)),
    lmat = , lmat_dense = sprintf("<%d x %d matrix> %%*%% %s", nrow(dat$A), ncol(dat$A), L(1, TRUE)),
    rmat = , rmat_dense = sprintf("%s %%*%% <%d x %d matrix>", L(1, TRUE), nrow(dat$B), ncol(dat$B)),
    quad_form = , quad_form_dense = paste0("quad_form(", L(1), ", <matrix>)"),
    quad_form_param = paste0("quad_form(", L(2), ", ", L(1), ")"),
    prod = paste0(c("prod", "col_prods", "row_prods")[dat + 2L], "(", L(1), ")"),
    qol = paste0("quad_over_lin(", L(1), ", ", L(2), ")"),
    rel_entr = paste0("rel_entr(", L(1), ", ", L(2), ")"),
    lkron = paste0("kronecker(", L(1), ", ", L(2), ")"),
    rkron = paste0("kronecker(", L(2), ", ", L(1), ")"),
    conv = paste0("conv(", L(1), ", ", L(2), ")"),
    logistic = paste0("softplus(", L(1), ")"),
    smooth = paste0(dat$name, "(", L(1), ")"),
    log_pnorm = paste0("pnorm(", L(1), ", log.p = TRUE)"),
    atan2 = , lbeta = paste0(op, "(", L(1), ", ", L(2), ")"),
    diag_vec = , diag_mat = paste0("diag(", L(1), ")"),
    trace = paste0("matrix_trace(", L(1), ")"),
    paste0(op, "(", L(1), ")"))
}

.label <- function(e, width = 70L) .label_id(.mod(e), .id(e), width)

.kind_name <- function(k) c("constant", "parameter", "affine", "nonlinear")[k + 1L]

.shape_desc <- function(e) if (.isvec(e)) sprintf("vector of %d", .size(e)) else .shape_str(e)

#' @rdname ktExpr-class
#' @param object an expression.
#' @export
setMethod("show", "ktExpr", function(object) {
  m <- .mod(object)
  cat(sprintf("<ketrin expression> %s, %s, model '%s'\n", .shape_desc(object), .kind_name(.kind(object)), m$name))
  cat(.label(object, max(20L, getOption("width") - 2L)), "\n", sep = "")
  invisible(object)
})

#' @rdname ktExpr-class
#' @export
setMethod("show", "ktVariable", function(object) {
  m <- .mod(object)
  dat <- .data(m, .id(object))
  b <- m$blocks[[dat[1L]]]
  pos <- b$offset + dat[2L] + c(1L, .size(object))
  rng <- dat[2L] + seq_len(.size(object))
  cat(sprintf("<variable %s: %s, x[%d:%d] of model '%s', bounds %s>\n", .var_label(m, .id(object)),
              .shape_desc(object), pos[1L], pos[2L], m$name, .fmt_bounds(b$lower[rng], b$upper[rng])))
  invisible(object)
})

#' @rdname ktExpr-class
#' @export
setMethod("show", "ktParameter", function(object) {
  m <- .mod(object)
  id <- .id(object)
  if (m$op[id] != "param") return(methods::callNextMethod())
  p <- m$params[[.data(m, id)]]
  cat(sprintf("<parameter %s: %s of model '%s', value %s>\n", p$name, .shape_desc(object), m$name,
              .fmt_vals(p$value)))
  invisible(object)
})

#' @rdname constraint
#' @param object a constraint.
#' @export
setMethod("show", "ktConstraint", function(object) {
  lo <- unique(object@lower)
  up <- unique(object@upper)
  lab <- .label(object@expr, 50L)
  rel <- if (length(lo) == 1L && length(up) == 1L) {
    if (lo == up) sprintf("%s == %s", lab, format(lo))
    else if (is.infinite(lo)) sprintf("%s <= %s", lab, format(up))
    else if (is.infinite(up)) sprintf("%s >= %s", lab, format(lo))
    else sprintf("%s <= %s <= %s", format(lo), lab, format(up))
  } else sprintf("%s within row bounds", lab)
  nm <- if (nzchar(object@name)) paste0(" '", object@name, "'") else ""
  cat(sprintf("<constraint%s: %s, %d row(s)>\n", nm, rel, length(object@lower)))
  invisible(object)
})

#' @export
str.ktExpr <- function(object, ...) {
  cat(sprintf("ktExpr %s, %s, node %d of model '%s'\n", .shape_desc(object), .kind_name(.kind(object)),
              .id(object), .mod(object)$name))
  invisible()
}

#' @export
print.ketrin_nlp <- function(x, ...) {
  env <- .subset2(x, "env")
  n <- env$layout$n
  cnt <- env$counts
  jnnz <- length(env$jac_sp$rows)
  hnnz <- if (!is.null(env$hess_sp)) length(env$hess_sp$rows) else env$hessian_nnz
  hess <- if (is.null(hnnz)) "not built yet" else sprintf("%s nonzeros (lower triangle)", format(hnnz))
  cat(sprintf("<ketrin NLP '%s'> %s, %d variables in %d block(s), %d constraint rows, %d parameter(s)\n",
              env$name, env$sense, n, length(env$layout$blocks), env$m, length(env$param_ids)))
  dens <- if (env$m > 0L) sprintf(" (density %.3g)", jnnz / (env$m * n)) else ""
  cat(sprintf("  Jacobian: %d nonzeros%s; Hessian: %s\n", jnnz, dens, hess))
  cat(sprintf("  engine calls from R: forward=%d gradient=%d jacobian=%d hessian=%d; cache hits %d of %d calls\n",
              cnt[["forward"]], cnt[["gradient"]], cnt[["jacobian"]], cnt[["hessian"]], cnt[["hits"]],
              cnt[["calls"]]))
  sv <- env$solves
  if (!is.null(sv) && sv[["solves"]] > 0) cat("  ", .solves_line(sv), "\n", sep = "")
  sync <- if (.is_null_ptr(env$prob)) "not compiled (restored object: compiles at first use)"
          else if (env$epoch == env$model$epoch) "parameters in sync" else "parameter update pending"
  cat(sprintf("  %s; %d parameter update(s)\n", sync, cnt[["param_updates"]]))
  invisible(x)
}

#' @export
summary.ketrin_nlp <- function(object, ...) {
  env <- .subset2(object, "env")
  m <- env$model
  lay <- env$layout
  blocks <- m$blocks[lay$blocks]
  vars <- data.frame(name = vapply(blocks, function(b) b$name, ""),
                     rows = vapply(blocks, function(b) b$d1, 1L),
                     cols = vapply(blocks, function(b) b$d2, 1L),
                     first = lay$offsets + 1L, last = lay$offsets + lay$sizes,
                     stringsAsFactors = FALSE)
  params <- data.frame(name = vapply(m$params, function(p) p$name, ""),
                       size = vapply(m$params, function(p) length(p$value), 1L),
                       version = vapply(m$params, function(p) p$version, 1L),
                       stringsAsFactors = FALSE)
  n <- lay$n
  if (n * n > 1e7) warning(sprintf("dense Hessians (obj$he, nlminb, trust) of this problem hold %s doubles", format(n * n)),
                           call. = FALSE)
  structure(list(name = env$name, sense = env$sense, variables = vars, constraints = .constraint_info(env),
                 parameters = params, counts = env$counts, solves = env$solves,
                 time = c(compile = env$time_compile, engine = env$time_engine),
                 jacobian_nnz = length(env$jac_sp$rows)),
            class = "summary.ketrin_nlp")
}

#' @export
print.summary.ketrin_nlp <- function(x, ...) {
  cat(sprintf("ketrin NLP '%s' (%s)\n\nvariables:\n", x$name, x$sense))
  print(x$variables, row.names = FALSE)
  cat("\nconstraints:\n")
  if (nrow(x$constraints)) print(x$constraints, row.names = FALSE) else cat("  none\n")
  cat("\nparameters:\n")
  if (nrow(x$parameters)) print(x$parameters, row.names = FALSE) else cat("  none\n")
  cat(sprintf("\nJacobian nonzeros: %d\nengine calls from R: %s\ntime: compile %.3f s, engine evaluations %.3f s\n",
              x$jacobian_nnz, paste(names(x$counts), x$counts, sep = "=", collapse = " "),
              x$time[["compile"]], x$time[["engine"]]))
  if (!is.null(x$solves)) {
    cat(if (x$solves[["solves"]] > 0) .solves_line(x$solves) else "Ipopt solves: none", "\n", sep = "")
  }
  invisible(x)
}

# What the Ipopt solves of an NLP asked of the engine, on one line.
.solves_line <- function(sv) {
  ev <- sv[c("objective", "constraints", "gradient", "jacobian", "hessian")]
  sprintf("Ipopt solves: %s (%s iterations, %.3g s); evaluations: %s", format(sv[["solves"]]),
          format(sv[["iterations"]]), sv[["seconds"]], paste(names(ev), format(ev, trim = TRUE), sep = "=", collapse = " "))
}

#' @export
str.ketrin_nlp <- function(object, ...) {
  env <- .subset2(object, "env")
  cat(sprintf("ketrin_nlp '%s': %d variables, %d constraint rows, sense %s\n", env$name, env$layout$n, env$m,
              env$sense))
  cat(" elements:", paste(names(unclass(object)), collapse = ", "), "\n")
  invisible()
}

#' Sparsity patterns of an NLP
#'
#' Draws the pattern of the constraint Jacobian or of the Hessian of the
#' Lagrangian with `Matrix::image()`.
#'
#' @param x an NLP made by [nlp()].
#' @param which `"hessian"` or `"jacobian"`.
#' @param ... passed to `Matrix::image()`.
#' @return The lattice plot object (printed when not assigned).
#' @examples
#' m <- ketrin_model()
#' x <- variable(m, 5, start = 1)
#' obj <- nlp(sum(x[-1] * 0 + exp(diff(x))), list(sum(x^2) <= 4))
#' image(obj, "jacobian")
#' @export
image.ketrin_nlp <- function(x, which = c("hessian", "jacobian"), ...) {
  which <- match.arg(which)
  env <- .subset2(x, "env")
  if (.is_null_ptr(env$prob)) .compile(env)
  if (which == "jacobian") {
    if (env$m == 0L) .kt_abort("this problem has no constraints, so no Jacobian", "argument")
    sp <- env$jac_sp
    P <- Matrix::sparseMatrix(i = sp$rows, j = sp$cols, index1 = FALSE, dims = c(sp$nrow, sp$ncol))
    main <- sprintf("Jacobian: %d x %d, %d nonzeros", sp$nrow, sp$ncol, length(sp$rows))
  } else {
    if (is.null(env$hess_sp)) .init_hessian(env)
    sp <- env$hess_sp
    off <- sp$rows != sp$cols
    P <- Matrix::sparseMatrix(i = c(sp$rows, sp$cols[off]), j = c(sp$cols, sp$rows[off]), index1 = FALSE,
                              dims = c(sp$nrow, sp$ncol))
    main <- sprintf("Hessian of the Lagrangian: %d x %d, %d nonzeros", sp$nrow, sp$ncol, length(P@i))
  }
  Matrix::image(P, main = main, ...)
}

# ---- solutions ---------------------------------------------------------------

#' Print, summarise and plot a solution
#'
#' A `ketrin_solution` is what [nlp_solve()] and [ipopt_solve()] return.
#' `print()` shows the status and what it means, the objective, the time
#' split between Ipopt and ketrin's evaluations, and the first entries of the
#' point. `summary()` tabulates the variables by block (range of values,
#' entries at a bound) and the constraints (range of values, active rows,
#' largest multiplier). `plot()` draws the iteration history: primal and dual
#' infeasibility and the barrier parameter on a log scale.
#'
#' @param x,object a `ketrin_solution`.
#' @param digits significant digits of the numbers shown.
#' @param tol an entry is at a bound when it is within `tol * max(1, |bound|)`
#'   of it.
#' @param y unused.
#' @param ... passed to [graphics::matplot()] by `plot()`, unused otherwise.
#' @return `print()` and `plot()` return `x` invisibly; `summary()` returns a
#'   `summary.ketrin_solution` (a list with `status`, `message`, `objective`,
#'   `iterations`, `variables` and `constraints` data frames, ...), which
#'   prints itself.
#' @seealso [nlp_solve()], [value()] and [dual()] to read a solution.
#' @examples
#' if (ipopt_available()) {
#'   m <- ketrin_model()
#'   w <- variable(m, 3, name = "w", lower = 0)
#'   p <- nlp(sum((w - c(0.5, 0.3, -0.1))^2), list(budget = sum(w) == 1))
#'   sol <- nlp_solve(p, print_level = 0L)
#'   sol
#'   summary(sol)
#'   plot(sol)
#' }
#' @name ketrin_solution
NULL

#' @rdname ketrin_solution
#' @export
print.ketrin_solution <- function(x, digits = getOption("digits"), ...) {
  cat(sprintf("ketrin solution (%s): %s\n", x$solver, x$status))
  if (nzchar(x$message)) cat("  ", x$message, "\n", sep = "")
  cat(sprintf("  objective    %s (%s)\n", format(x$objective, digits = digits), x$sense))
  cat(sprintf("  iterations   %d\n", x$iterations))
  t <- x$time
  share <- if (t[["total"]] > 0) 100 * t[["ketrin"]] / t[["total"]] else 0
  cat(sprintf("  time         %.3g s: Ipopt %.3g s, ketrin evaluations %.3g s (%.1f%%), structure %.3g s\n",
              t[["total"]], t[["ipopt"]], t[["ketrin"]], share, t[["structure"]]))
  n <- length(x$x)
  k <- seq_len(min(n, 6L))
  shown <- format(x$x[k], digits = digits)
  if (!is.null(names(x$x))) shown <- paste(names(x$x)[k], "=", shown)
  cat(sprintf("  x            [%d] %s%s\n", n, paste(shown, collapse = if (is.null(names(x$x))) " " else ", "),
              if (n > 6L) " ..." else ""))
  nc <- length(x$constraints)
  map <- attr(x, "ketrin")
  if (!is.null(map) && length(map$constraints)) {
    nm <- vapply(map$constraints, function(k) k$label, "")
    more <- if (length(nm) > 4L) sprintf(", ... (%d in all)", length(nm)) else ""
    cat(sprintf("  constraints  %d row%s; %s%s (dual(sol, name) for their multipliers)\n", nc, if (nc == 1L) "" else "s",
                paste(nm[seq_len(min(4L, length(nm)))], collapse = ", "), more))
  } else if (nc) {
    cat(sprintf("  constraints  %d values\n", nc))
  }
  invisible(x)
}

#' @rdname ketrin_solution
#' @export
summary.ketrin_solution <- function(object, tol = 1e-6, ...) {
  x <- object$x
  map <- attr(object, "ketrin")
  near <- function(v, b) is.finite(b) & abs(v - b) <= tol * pmax(1, abs(b))
  blocks <- if (is.null(map)) list(list(name = "x", d1 = length(x), d2 = 1L, offset = 0L)) else map$blocks
  lower <- if (is.null(map)) rep(-Inf, length(x)) else map$lower
  upper <- if (is.null(map)) rep(Inf, length(x)) else map$upper
  vars <- do.call(rbind, lapply(blocks, function(b) {
    at <- b$offset + seq_len(b$d1 * b$d2)
    v <- x[at]
    data.frame(name = b$name, size = length(at), min = if (length(v)) min(v) else NA_real_,
               max = if (length(v)) max(v) else NA_real_, at_lower = sum(near(v, lower[at])),
               at_upper = sum(near(v, upper[at])), stringsAsFactors = FALSE)
  }))
  cons <- NULL
  if (!is.null(map) && length(map$constraints)) {
    cons <- do.call(rbind, lapply(map$constraints, function(k) {
      rows <- k$first - 1L + seq_len(k$size)
      d <- .dual_of(object, k)
      if (k$bound) {
        v <- x[rows]
        active <- (k$gives_lower & near(v, k$lower)) | (k$gives_upper & near(v, k$upper))
      } else {
        v <- object$constraints[rows]
        active <- near(v, k$lower) | near(v, k$upper)
      }
      type <- if (k$bound) "bound" else if (all(k$lower == k$upper)) "eq"
              else if (all(is.infinite(k$lower) | is.infinite(k$upper))) "ineq" else "range"
      data.frame(name = k$label, rows = k$size, type = type, min = min(v), max = max(v),
                 active = sum(active), max_abs_dual = if (all(is.na(d))) NA_real_ else max(abs(d)),
                 stringsAsFactors = FALSE)
    }))
  } else if (length(object$constraints)) {
    v <- object$constraints
    d <- object$multipliers$constraints
    cons <- data.frame(name = "g", rows = length(v), type = NA_character_, min = min(v), max = max(v),
                       active = NA_integer_, max_abs_dual = if (all(is.na(d))) NA_real_ else max(abs(d)),
                       stringsAsFactors = FALSE)
  }
  structure(list(status = object$status, message = object$message, converged = object$converged,
                 objective = object$objective, sense = object$sense, iterations = object$iterations,
                 time = object$time, solver = object$solver, variables = vars, constraints = cons, tol = tol),
            class = "summary.ketrin_solution")
}

#' @export
print.summary.ketrin_solution <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(sprintf("ketrin solution (%s): %s\n  %s\n", x$solver, x$status, x$message))
  cat(sprintf("objective %s (%s) after %d iterations, %.3g s\n", format(x$objective, digits = digits), x$sense,
              x$iterations, x$time[["total"]]))
  cat(sprintf("\nvariables (entries at a bound within %g):\n", x$tol))
  print(x$variables, row.names = FALSE, digits = digits)
  cat("\nconstraints:\n")
  if (is.null(x$constraints)) cat("  none\n") else print(x$constraints, row.names = FALSE, digits = digits)
  invisible(x)
}

#' @rdname ketrin_solution
#' @export
plot.ketrin_solution <- function(x, y, ...) {
  h <- x$history
  if (!nrow(h)) .kt_abort("the solution has no iteration history to plot", "argument", call = NULL)
  series <- cbind(inf_pr = h$inf_pr, inf_du = h$inf_du, mu = h$mu)
  series[!is.finite(series) | series <= 0] <- NA
  if (all(is.na(series))) {
    .kt_abort("the iteration history has no positive values to plot on a log scale", "argument", call = NULL)
  }
  graphics::matplot(h$iter, series, type = "o", log = "y", pch = 1:3, lty = 1, col = 1:3,
                    xlab = "iteration", ylab = "value (log scale)",
                    main = sprintf("Ipopt convergence: %s", x$status), ...)
  graphics::legend("topright", legend = c("primal infeasibility", "dual infeasibility", "barrier mu"),
                   pch = 1:3, lty = 1, col = 1:3, bty = "n")
  invisible(x)
}
