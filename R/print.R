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
  hess <- if (is.null(env$hess_sp)) "not built yet" else sprintf("%d nonzeros (lower triangle)", length(env$hess_sp$rows))
  cat(sprintf("<ketrin NLP '%s'> %s, %d variables in %d block(s), %d constraint rows, %d parameter(s)\n",
              env$name, env$sense, n, length(env$layout$blocks), env$m, length(env$param_ids)))
  dens <- if (env$m > 0L) sprintf(" (density %.3g)", jnnz / (env$m * n)) else ""
  cat(sprintf("  Jacobian: %d nonzeros%s; Hessian: %s\n", jnnz, dens, hess))
  cat(sprintf("  engine calls: forward=%d gradient=%d jacobian=%d hessian=%d; cache hits %d of %d calls\n",
              cnt[["forward"]], cnt[["gradient"]], cnt[["jacobian"]], cnt[["hessian"]], cnt[["hits"]],
              cnt[["calls"]]))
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
                 parameters = params, counts = env$counts,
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
  cat(sprintf("\nJacobian nonzeros: %d\nengine calls: %s\ntime: compile %.3f s, engine evaluations %.3f s\n",
              x$jacobian_nnz, paste(names(x$counts), x$counts, sep = "=", collapse = " "),
              x$time[["compile"]], x$time[["engine"]]))
  invisible(x)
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
