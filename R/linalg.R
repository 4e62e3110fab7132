# Matrix products, quadratic forms, Kronecker products, convolution and the
# two-variable atoms (quad_over_lin, rel_entr).

# A numeric operand (base vector or matrix, any Matrix) as a base or sparse
# matrix, or NULL for an expression.
.numeric_matrix <- function(v) {
  if (.is_expr(v)) {
    if (.kind(v) == .KIND_CONST) {
      return(matrix(.const_value(v), .d1(v), .d2(v)))
    }
    return(NULL)
  }
  if (methods::is(v, "sparseMatrix")) {
    v <- methods::as(methods::as(methods::as(v, "dMatrix"), "generalMatrix"), "RsparseMatrix")
    if (anyNA(v@x)) .abort_user("constants must not be NA", "domain")
    return(v)
  }
  if (.is_Matrix(v)) v <- as.matrix(v)
  if (!(is.numeric(v) || is.logical(v))) {
    .abort_user(sprintf("cannot multiply an expression by an object of class '%s'", class(v)[1L]), "argument")
  }
  if (anyNA(v)) .abort_user("constants must not be NA", "domain")
  if (is.null(dim(v))) return(as.double(v))   # a plain vector: orientation decided by the caller
  storage.mode(v) <- "double"
  v
}

# Dimensions of a product operand, NULL for a vector (an expression without
# dim, a plain numeric vector).
.operand_dim <- function(v) {
  if (.is_expr(v)) return(if (.isvec(v)) NULL else c(.d1(v), .d2(v)))
  if (!.is_Matrix(v) && !(is.numeric(v) || is.logical(v))) {
    .abort_user(sprintf("cannot multiply an expression by an object of class '%s'", class(v)[1L]), "argument")
  }
  d <- dim(v)
  if (length(d) > 2L) .abort_user("arrays of more than two dimensions are not supported", "shape")
  d
}

.operand_as <- function(v, s) {
  if (.is_expr(v)) return(.reshape(v, s[1L], s[2L], FALSE))
  if (is.null(dim(v))) return(matrix(as.double(v), s[1L], s[2L]))
  v
}

.operand_t <- function(v) if (.is_expr(v)) .transpose(v) else t(v)

# The operands of x %*% y, crossprod(x, y) (t(x) %*% y) or tcrossprod(x, y)
# (x %*% t(y)) as matrices, the factor to transpose already transposed. A
# vector becomes a row or a column by R's rules: for %*% a vector left of a
# matrix is a row when its length is the matrix's row count (else a column
# against a one-row matrix), right of a matrix a column when its length is
# the column count (else a row against a one-column matrix); two vectors
# give their inner product when of equal length. crossprod and tcrossprod
# read vectors as columns, with the fallbacks R has.
.product_operands <- function(x, y, op) {
  dx <- .operand_dim(x)
  dy <- .operand_dim(y)
  lx <- if (is.null(dx)) length(x) else NA
  ly <- if (is.null(dy)) length(y) else NA
  sx <- dx
  sy <- dy
  if (is.null(dx) && is.null(dy)) {
    if (op == "%*%") {
      sx <- c(1L, lx)
      sy <- if (ly == lx) c(ly, 1L) else c(1L, ly)
    } else {
      sx <- c(lx, 1L)
      sy <- c(ly, 1L)
    }
  } else if (is.null(dx)) {
    sx <- switch(op,
      "%*%" = if (lx == dy[1L]) c(1L, lx) else if (dy[1L] == 1L) c(lx, 1L),
      crossprod = if (lx == dy[1L]) c(lx, 1L),
      tcrossprod = if (lx == dy[2L]) c(1L, lx) else if (dy[2L] == 1L) c(lx, 1L))
  } else if (is.null(dy)) {
    sy <- switch(op,
      "%*%" = if (ly == dx[2L]) c(ly, 1L) else if (dx[2L] == 1L) c(1L, ly),
      crossprod = if (ly == dx[1L]) c(ly, 1L) else if (dx[1L] == 1L) c(1L, ly),
      tcrossprod = if (ly == dx[2L]) c(1L, ly) else if (dx[2L] == 1L) c(ly, 1L))
  }
  if (is.null(sx) || is.null(sy)) .nonconf()
  x <- .operand_as(x, sx)
  y <- .operand_as(y, sy)
  if (op == "crossprod") x <- .operand_t(x)
  if (op == "tcrossprod") y <- .operand_t(y)
  list(x, y)
}

# Shape of an expression as a matrix operand (R vectors are columns).
.as_matrix_expr <- function(x) if (.isvec(x)) .reshape(x, .size(x), 1L, FALSE) else x

.nonconf <- function() .abort_user("non-conformable arguments", "shape")

# A %*% x, A constant (base or sparse), x an expression.
.left_matmul <- function(A, x) {
  if (methods::is(A, "Matrix")) A <- .numeric_matrix(A)
  x <- .as_matrix_expr(x)
  m <- .mod(x)
  if (is.null(dim(A))) {
    A <- if (length(A) == .d1(x)) matrix(A, 1L) else if (.d1(x) == 1L) matrix(A, ncol = 1L) else .nonconf()
  }
  if (ncol(A) != .d1(x)) .nonconf()
  rows <- nrow(A)
  if (.kind(x) >= .KIND_AFFINE) {
    .kt_entry(if (methods::is(A, "sparseMatrix")) "kt_left_matmul" else "kt_left_matmul_dense")
  }
  op <- if (methods::is(A, "sparseMatrix")) "lmat" else "lmat_dense"
  .node(m, op, .id(x), list(A = A), rows, .d2(x), FALSE, .kind(x))
}

# x %*% B, B constant.
.right_matmul <- function(x, B) {
  if (methods::is(B, "Matrix")) B <- .numeric_matrix(B)
  m <- .mod(x)
  if (is.null(dim(B))) {
    B <- if (.isvec(x) && .size(x) == length(B)) matrix(B, ncol = 1L) else matrix(B, 1L)
  }
  x <- if (.isvec(x)) {
    if (.size(x) == nrow(B)) .reshape(x, 1L, .size(x), FALSE)
    else if (nrow(B) == 1L) .reshape(x, .size(x), 1L, FALSE) else .nonconf()
  } else x
  if (.d2(x) != nrow(B)) .nonconf()
  if (.kind(x) >= .KIND_AFFINE) {
    .kt_entry(if (methods::is(B, "sparseMatrix")) "kt_right_matmul" else "kt_right_matmul_dense")
  }
  op <- if (methods::is(B, "sparseMatrix")) "rmat" else "rmat_dense"
  .node(m, op, .id(x), list(B = B), .d1(x), ncol(B), FALSE, .kind(x))
}

.matmul <- function(e1, e2, op = "%*%") {
  m <- .common_model(e1, e2)
  ops <- .product_operands(e1, e2, op)
  e1 <- ops[[1L]]
  e2 <- ops[[2L]]
  A <- .numeric_matrix(e1)
  B <- .numeric_matrix(e2)
  if (!is.null(A) && !is.null(B)) return(A %*% B)
  if (!is.null(A)) return(.left_matmul(A, e2))
  if (!is.null(B)) return(.right_matmul(e1, B))
  # both expressions; R vectors are columns, or a row on the left when needed
  x <- e1
  y <- e2
  if (.isvec(x)) x <- if (.size(x) == .d1(y) && !.isvec(y)) .reshape(x, 1L, .size(x), FALSE)
                      else if (.isvec(y) && .size(x) == .size(y)) .reshape(x, 1L, .size(x), FALSE)
                      else .as_matrix_expr(x)
  y <- .as_matrix_expr(y)
  if (.d2(x) != .d1(y)) .nonconf()
  kx <- .kind(x)
  ky <- .kind(y)
  if (kx <= .KIND_PARAM && ky <= .KIND_PARAM) {
    return(.node(m, "matmul", c(.id(x), .id(y)), NULL, .d1(x), .d2(y), FALSE, .KIND_PARAM))
  }
  if (kx == .KIND_PARAM) {
    .kt_entry("kt_left_matmul_dense")
    return(.node(m, "lmat_param", c(.id(x), .id(y)), NULL, .d1(x), .d2(y), FALSE, ky))
  }
  if (ky == .KIND_PARAM) {
    .kt_entry("kt_right_matmul_dense")
    return(.node(m, "rmat_param", c(.id(x), .id(y)), NULL, .d1(x), .d2(y), FALSE, kx))
  }
  .kt_entry("kt_matmul")
  .node(m, "matmul", c(.id(x), .id(y)), NULL, .d1(x), .d2(y), FALSE, .KIND_NONLINEAR)
}

#' @rdname ktExpr-class
#' @export
setMethod("%*%", signature("ktExpr", "ANY"), function(x, y) .matmul(x, y))
#' @rdname ktExpr-class
#' @export
setMethod("%*%", signature("ANY", "ktExpr"), function(x, y) .matmul(x, y))
#' @rdname ktExpr-class
#' @export
setMethod("%*%", signature("ktExpr", "ktExpr"), function(x, y) .matmul(x, y))

.crossprod <- function(x, y) {
  if (is.null(y)) {
    if (.is_expr(x) && (.isvec(x) || .d2(x) == 1L)) return(.reshape(sum_squares(x), 1L, 1L, FALSE))
    y <- x
  }
  .matmul(x, y, "crossprod")
}

#' @rdname ktExpr-class
#' @export
setMethod("crossprod", signature("ktExpr", "ANY"), function(x, y = NULL, ...) .crossprod(x, y))
#' @rdname ktExpr-class
#' @export
setMethod("crossprod", signature("ANY", "ktExpr"), function(x, y = NULL, ...) .crossprod(x, y))
#' @rdname ktExpr-class
#' @export
setMethod("crossprod", signature("ktExpr", "ktExpr"), function(x, y = NULL, ...) .crossprod(x, y))
#' @rdname ktExpr-class
#' @export
setMethod("tcrossprod", signature("ktExpr", "ANY"), function(x, y = NULL, ...) {
  .matmul(x, if (is.null(y)) x else y, "tcrossprod")
})
#' @rdname ktExpr-class
#' @export
setMethod("tcrossprod", signature("ANY", "ktExpr"), function(x, y = NULL, ...) .matmul(x, y, "tcrossprod"))

#' Quadratic forms and ratios
#'
#' `quad_form(x, Q)` is `t(x) %*% Q %*% x` for a vector expression `x` and a
#' symmetric matrix `Q` (base, `Matrix`, or a parameter). `quad_over_lin(x, y)`
#' is `sum(x^2) / y` for a variable vector `x` and a scalar variable `y`.
#' `rel_entr(x, y)` is `x * log(x / y)` entry by entry (0 where `x` is 0);
#' either operand may be a single entry, and either may be a number or a
#' parameter.
#'
#' @param x a vector expression (a variable or a contiguous slice of one for
#'   `quad_over_lin`).
#' @param Q a symmetric matrix or a parameter holding one.
#' @param y a variable (a single entry) for `quad_over_lin`; an expression,
#'   a number or a parameter for `rel_entr`.
#' @return An expression: 1 x 1 for `quad_form` and `quad_over_lin`.
#' @examples
#' m <- ketrin_model()
#' x <- variable(m, 2, start = c(1, 1))
#' if (has_operator("kt_quad_form_dense")) value(quad_form(x, matrix(c(2, 1, 1, 3), 2)))
#' @export
quad_form <- function(x, Q) {
  if (!.is_expr(x)) {
    if (.is_expr(Q)) .kt_abort("`x` must be an expression when `Q` is one", "argument")
    return(sum(as.vector(x) * as.vector(as.matrix(Q %*% as.vector(x)))))
  }
  m <- .mod(x)
  n <- .size(x)
  xv <- .reshape(x, n, 1L, TRUE)
  if (.is_expr(Q) && .kind(Q) == .KIND_PARAM) {
    .common_model(x, Q)
    if (.d1(Q) != n || .d2(Q) != n) {
      .abort_user(sprintf("`Q` is %s, expected %d x %d", .shape_str(Q), n, n), "shape")
    }
    if (.kind(x) >= .KIND_AFFINE) .kt_entry("kt_quad_form_dense")
    kind <- if (.kind(x) >= .KIND_AFFINE) .KIND_NONLINEAR else .KIND_PARAM
    return(.node(m, "quad_form_param", c(.id(Q), .id(xv)), NULL, 1L, 1L, TRUE, kind))
  }
  Qm <- .numeric_matrix(Q)
  if (is.null(dim(Qm))) Qm <- matrix(Qm, 1L)
  if (nrow(Qm) != n || ncol(Qm) != n) .abort_user(sprintf("`Q` is %d x %d, expected %d x %d", nrow(Qm), ncol(Qm), n, n), "shape")
  symmetric <- if (methods::is(Qm, "Matrix")) Matrix::isSymmetric(Qm, tol = 1e-8) else isSymmetric(Qm, tol = 1e-8)
  if (!symmetric) .abort_user("`Q` must be symmetric", "argument")
  sparse <- methods::is(Qm, "sparseMatrix")
  kind <- if (.kind(x) >= .KIND_AFFINE) .KIND_NONLINEAR else .kind(x)
  if (kind >= .KIND_AFFINE) .kt_entry(if (sparse) "kt_quad_form" else "kt_quad_form_dense")
  .node(m, if (sparse) "quad_form" else "quad_form_dense", .id(xv), list(Q = Qm), 1L, 1L, TRUE, kind)
}

.var_range <- function(x) {
  dat <- .data(.mod(x), .id(x))
  b <- .mod(x)$blocks[[dat[1L]]]
  c(b$offset + dat[2L], b$offset + dat[2L] + .size(x) - 1L)
}

#' @rdname quad_form
#' @export
quad_over_lin <- function(x, y) {
  if (!.is_expr(x) && !.is_expr(y)) return(sum(x^2) / y)
  .common_model(x, y)
  if (!.is_expr(x) || !.is_expr(y)) .kt_abort("`x` and `y` must be expressions", "argument")
  .var_operand(x, "quad_over_lin()")
  .var_operand(y, "quad_over_lin()")
  if (.size(y) != 1L) .abort_user(sprintf("`y` must be a single variable, not %s", .shape_str(y)), "shape")
  .kt_entry("kt_quad_over_lin")
  rx <- .var_range(x)
  ry <- .var_range(y)
  if (ry[1L] >= rx[1L] && ry[1L] <= rx[2L]) .abort_user("`y` must not be an entry of `x`", "argument")
  xv <- if (.d2(x) == 1L) x else .index(x, list(pos = seq_len(.size(x)), d1 = .size(x), d2 = 1L, vec = TRUE))
  .node(.mod(x), "qol", c(.id(xv), .id(y)), NULL, 1L, 1L, TRUE, .KIND_NONLINEAR)
}

#' @rdname quad_form
#' @export
rel_entr <- function(x, y) {
  if (!.is_expr(x) && !.is_expr(y)) return(x * log(x / y))
  m <- .common_model(x, y)
  # either side may be a constant or a parameter (rel_entr(p, q) with data q)
  x <- .as_node(m, x)
  y <- .as_node(m, y)
  sx <- .size(x)
  sy <- .size(y)
  if (sx != sy && sx != 1L && sy != 1L) {
    .abort_user(sprintf("non-conformable expressions (%s and %s)", .shape_str(x), .shape_str(y)), "shape")
  }
  if (.op(x) != "var" || .op(y) != "var") {
    # the engine's atom takes two variables; otherwise x log x - x log y,
    # with 0 log 0 = 0 as the atom has it
    xlogx <- if (.kind(x) == .KIND_CONST) {
      xv <- .const_value(x)
      .const_node(m, ifelse(xv == 0, 0, xv * log(xv)), .d1(x), .d2(x), .isvec(x))
    } else -entr(x)
    return(xlogx - x * log(y))
  }
  rx <- .var_range(x)
  ry <- .var_range(y)
  if (rx[1L] <= ry[2L] && ry[1L] <= rx[2L]) .abort_user("`x` and `y` must be distinct, non-overlapping variables", "argument")
  .kt_entry("kt_rel_entr")
  big <- if (sx >= sy) x else y
  .node(.mod(x), "rel_entr", c(.id(x), .id(y)), NULL, .d1(big), .d2(big), .isvec(big), .KIND_NONLINEAR)
}

.kron <- function(X, Y) {
  m <- .common_model(X, Y)
  left <- !(.is_expr(X) && .kind(X) >= .KIND_AFFINE)
  A <- if (left) X else Y
  E <- if (left) Y else X
  if (.is_expr(A) && .kind(A) >= .KIND_AFFINE) {
    .abort_user("kronecker() needs one constant or parameter operand", "unsupported")
  }
  if (.is_expr(A) && .kind(A) == .KIND_PARAM) {
    Ae <- A
    active <- seq_len(.size(A)) - 1L
  } else {
    Am <- .numeric_matrix(A)
    if (is.null(dim(Am))) Am <- matrix(Am, ncol = 1L)
    Am <- as.matrix(Am)
    active <- which(Am != 0) - 1L
    Ae <- .const_node(m, as.double(Am), nrow(Am), ncol(Am), FALSE)
  }
  E <- .as_matrix_expr(E)
  a1 <- .d1(Ae); a2 <- .d2(Ae); e1 <- .d1(E); e2 <- .d2(E)
  if (length(active) == 0L) return(.const_node(m, 0, a1 * e1, a2 * e2, FALSE) * 1)
  .kt_entry(if (left) "kt_left_kron" else "kt_right_kron")
  op <- if (left) "lkron" else "rkron"
  .node(m, op, c(.id(Ae), .id(E)), list(active = as.integer(active)), a1 * e1, a2 * e2, FALSE, .kind(E))
}

#' @rdname ktExpr-class
#' @param X,Y,FUN,make.dimnames arguments of [base::kronecker()]; only the
#'   default product is supported.
#' @export
setMethod("kronecker", signature("ANY", "ktExpr"), function(X, Y, FUN = "*", make.dimnames = FALSE, ...) .kron(X, Y))
#' @rdname ktExpr-class
#' @export
setMethod("kronecker", signature("ktExpr", "ANY"), function(X, Y, FUN = "*", make.dimnames = FALSE, ...) .kron(X, Y))

#' Full one-dimensional convolution
#'
#' `conv(kernel, x)` is the vector of length `length(kernel) + length(x) - 1`
#' with entries `sum_k kernel[k] * x[i - k + 1]`.
#'
#' @param kernel a numeric vector or a parameter.
#' @param x a vector expression.
#' @return A vector expression.
#' @examples
#' m <- ketrin_model()
#' x <- variable(m, 3, start = 1:3)
#' if (has_operator("kt_convolve")) value(conv(c(1, 2), x))
#' @export
conv <- function(kernel, x) {
  if (!.is_expr(x) && !.is_expr(kernel)) {
    out <- numeric(length(kernel) + length(x) - 1L)
    for (i in seq_along(x)) out[i - 1L + seq_along(kernel)] <- out[i - 1L + seq_along(kernel)] + kernel * x[i]
    return(out)
  }
  if (!.is_expr(x)) .kt_abort("`x` must be an expression", "argument")
  m <- .common_model(kernel, x)
  k <- .as_node(m, kernel)
  if (.kind(k) >= .KIND_AFFINE) .abort_user("`kernel` must be constant or a parameter", "unsupported")
  n <- .size(x)
  if (!.isvec(x) && .d1(x) != 1L && .d2(x) != 1L) .abort_user("`x` must be a vector", "shape")
  xv <- .reshape(x, n, 1L, TRUE)
  if (.kind(x) >= .KIND_AFFINE) .kt_entry("kt_convolve")
  len <- .size(k) + n - 1L
  .node(m, "conv", c(.id(k), .id(xv)), NULL, len, 1L, TRUE, .kind(x))
}
