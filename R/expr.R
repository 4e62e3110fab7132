# Expression classes and the operators that build nodes.

#' Expressions of a ketrin model
#'
#' Variables, parameters and everything built from them are S4 objects of
#' class `ktExpr` (`ktVariable` and `ktParameter` extend it), so base R
#' operators and Matrix objects dispatch to ketrin: `A %*% x` works with a
#' base matrix or any `Matrix` class as it is. An expression holds the id of
#' its node in its model; the graph itself lives in the model.
#'
#' Supported: `+ - * / ^`, the Math functions the engine has (`exp`, `log`,
#' `sqrt`, `sin`, `cos`, `tan`, `sinh`, `cosh`, `tanh`, `asinh`, `atanh`,
#' `log1p`, `expm1`, `log2`, `log10`, `cospi`, `sinpi`, `tanpi`), `sum`,
#' `mean`, `prod`, `colSums`, `rowSums`, `colMeans`, `rowMeans`, `[` with R's
#' indexing, `t`, `c`, `cbind`, `rbind`, `rep`, `rev`, `diff`, `dim<-`,
#' `diag`, `%*%`, `crossprod`, `tcrossprod`, `kronecker`, `as.vector`,
#' `as.matrix`, and comparisons (`<=`, `>=`, `==`) that make constraints.
#' `c()` takes numbers before expressions (`c(0, x)`). Non-smooth functions
#' (`abs`, `max`, `floor`, ...) are refused with a hint, and so are strict
#' inequalities. `if (x > 0)` cannot work on an expression: it is not a
#' logical value. See [base-functions] for the base and stats functions.
#'
#' @seealso [ketrin-functions] lists every function and operator on expressions and those refused.
#' @slot id node id in the model's arena.
#' @slot model the model (an environment) that owns the node.
#' @name ktExpr-class
#' @aliases ktVariable-class ktParameter-class
#' @examples
#' m <- ketrin_model()
#' x <- variable(m, 3, start = c(1, 2, 3))
#' e <- sum(exp(x) + 2 * x^2)
#' e
#' value(e)
#' @exportClass ktExpr ktVariable ktParameter
setClass("ktExpr", slots = c(id = "integer", model = "environment"))
setClass("ktVariable", contains = "ktExpr")
setClass("ktParameter", contains = "ktExpr")

#' @rdname constraint
#' @slot expr the constrained expression.
#' @slot lower,upper bounds, one per entry.
#' @slot name label.
#' @exportClass ktConstraint
setClass("ktConstraint", slots = c(expr = "ktExpr", lower = "numeric", upper = "numeric",
                                   name = "character"))

# ---- small accessors --------------------------------------------------------

# Matrix objects are S4: the test of isS4 first spares methods::is() on
# numbers (a tenth of a millisecond per call)
.is_Matrix <- function(v) isS4(v) && methods::is(v, "Matrix")

.id <- function(e) attr(e, "id")
.mod <- function(e) attr(e, "model")
.d1 <- function(e) .mod(e)$d1[.id(e)]
.d2 <- function(e) .mod(e)$d2[.id(e)]
.size <- function(e) {
  m <- .mod(e)
  i <- .id(e)
  m$d1[i] * m$d2[i]
}
.isvec <- function(e) .mod(e)$vec[.id(e)]
.kind <- function(e) .mod(e)$kind[.id(e)]
.op <- function(e) .mod(e)$op[.id(e)]
.shape_str <- function(e) sprintf("%d x %d", .d1(e), .d2(e))
# An expression of this package: an S4 object with the two slots of ktExpr
# (cheaper than is(), which this test runs for every operand).
.is_expr <- function(v) isS4(v) && !is.null(attr(v, "model")) && !is.null(attr(v, "id"))

.model_name <- function(m) sprintf("'%s'", m$name)

# Labels of two different models: their names, with the models' serial
# numbers when the names are the same.
.model_names <- function(a, b) {
  if (!identical(a$name, b$name)) return(c(.model_name(a), .model_name(b)))
  sprintf("'%s' #%s", c(a$name, b$name), c(a$serial %||% "?", b$serial %||% "?"))
}

# The model shared by the expression operands; numbers have none.
.common_model <- function(...) {
  m <- NULL
  for (v in list(...)) {
    if (.is_expr(v)) {
      vm <- .mod(v)
      if (is.null(m)) {
        m <- vm
      } else if (!identical(m, vm)) {
        nm <- .model_names(m, vm)
        .abort_user(sprintf("expressions belong to different models (%s and %s)", nm[1L], nm[2L]), "model")
      }
    }
  }
  m
}

# An operand as an expression of model m: numbers, logicals, base matrices
# and Matrix objects become constant nodes.
.as_node <- function(m, v) {
  if (.is_expr(v)) return(v)
  if (.is_Matrix(v)) v <- as.matrix(v)
  if (!(is.numeric(v) || is.logical(v))) {
    .abort_user(sprintf("cannot combine an expression with an object of class '%s'", class(v)[1L]),
                "argument")
  }
  if (length(v) == 0L) .abort_user("cannot combine an expression with a zero-length operand", "shape")
  dv <- dim(v)
  if (length(dv) > 2L) .abort_user("arrays of more than two dimensions are not supported", "shape")
  if (anyNA(v)) .abort_user("constants must not be NA", "domain")
  if (is.null(dv)) .const_node(m, as.double(v), length(v), 1L, TRUE)
  else .const_node(m, as.double(v), dv[1L], dv[2L], FALSE)
}

.const_value <- function(e) .data(.mod(e), .id(e))

.is_const_scalar <- function(e, value = NULL) {
  .kind(e) == .KIND_CONST && .size(e) == 1L && (is.null(value) || .const_value(e) == value)
}

# ---- node builders (shapes already checked) ---------------------------------

.un <- function(op, x, data = NULL, d1 = .d1(x), d2 = .d2(x), vec = .isvec(x), kind = NULL) {
  k <- .kind(x)
  if (is.null(kind)) kind <- if (k >= .KIND_AFFINE) .KIND_NONLINEAR else k
  .node(.mod(x), op, .id(x), data, d1, d2, vec, kind)
}

.lin <- function(op, x, data = NULL, d1 = .d1(x), d2 = .d2(x), vec = .isvec(x)) {
  .node(.mod(x), op, .id(x), data, d1, d2, vec, .kind(x))
}

.reshape <- function(x, d1, d2, vec = FALSE) {
  if (.d1(x) == d1 && .d2(x) == d2) {
    if (.isvec(x) == vec) return(x)
    return(.node(.mod(x), "reshape", .id(x), NULL, d1, d2, vec, .kind(x)))
  }
  .lin("reshape", x, NULL, d1, d2, vec)
}

.neg <- function(x) {
  if (.op(x) == "neg") return(.wrap(.mod(x), .args(.mod(x), .id(x))))
  .lin("neg", x)
}

.promote <- function(x, d1, d2, vec) .lin("promote", x, NULL, d1, d2, vec)

.broadcast <- function(x, d1, d2, vec) .lin("broadcast", x, NULL, d1, d2, vec)

# Makes a and b the same shape, as R's arithmetic would: equal shapes; a
# single entry against anything (expanded unless `keep_scalar`); an R vector
# against a matrix with as many rows (repeated across the columns); constants
# recycled with R's warning. Returns list(a, b, d1, d2, vec).
.conform <- function(a, b, keep_scalar = FALSE) {
  sa <- .size(a)
  sb <- .size(b)
  va <- .isvec(a)
  vb <- .isvec(b)
  if (.d1(a) == .d1(b) && .d2(a) == .d2(b)) {
    return(list(a, b, .d1(a), .d2(a), va && vb))
  }
  # the result takes the shape of the larger operand, a matrix over a vector
  big_is_a <- if (va != vb) vb else sa >= sb
  big <- if (big_is_a) a else b
  small <- if (big_is_a) b else a
  d1 <- .d1(big)
  d2 <- .d2(big)
  vec <- .isvec(big) && .isvec(small)
  ssz <- .size(small)
  if (ssz == 1L) {
    if (!keep_scalar) small <- .expand(small, d1, d2, vec)
  } else if (.kind(small) == .KIND_CONST && .isvec(small) && (d1 * d2) %% ssz == 0L &&
             (!.isvec(big) || TRUE)) {
    small <- .const_node(.mod(small), rep_len(.const_value(small), d1 * d2), d1, d2, vec)
  } else if (.isvec(small) && !.isvec(big) && ssz == d1) {
    small <- .broadcast(small, d1, d2, FALSE)
  } else if (.isvec(small) && ssz == d1 * d2) {
    small <- .reshape(small, d1, d2, vec)
  } else if (.kind(small) == .KIND_CONST && .isvec(small) && .isvec(big) && ssz < d1 * d2) {
    warning("longer object length is not a multiple of shorter object length", call. = FALSE)
    small <- .const_node(.mod(small), rep_len(.const_value(small), d1 * d2), d1, d2, vec)
  } else {
    .abort_user(sprintf("non-conformable expressions (%s and %s)", .shape_str(a), .shape_str(b)),
                "shape")
  }
  if (big_is_a) list(big, small, d1, d2, vec) else list(small, big, d1, d2, vec)
}

.expand <- function(s, d1, d2, vec) {
  if (.kind(s) == .KIND_CONST) return(.const_node(.mod(s), rep(.const_value(s), d1 * d2), d1, d2, vec))
  if (d1 == 1L && d2 == 1L) return(.reshape(s, 1L, 1L, vec))
  .promote(s, d1, d2, vec)
}

.add <- function(a, b) {
  if (.is_const_scalar(b, 0) && .size(a) >= 1L && .kind(a) > .KIND_CONST) {
    r <- .conform(a, b)
    return(r[[1L]])
  }
  r <- .conform(a, b)
  .node(.mod(r[[1L]]), "add", c(.id(r[[1L]]), .id(r[[2L]])), NULL, r[[3L]], r[[4L]], r[[5L]],
        max(.kind(a), .kind(b)))
}

.mul <- function(a, b) {
  ka <- .kind(a)
  kb <- .kind(b)
  if (ka >= .KIND_AFFINE && kb <= .KIND_PARAM) return(.scale(b, a))
  if (kb >= .KIND_AFFINE && ka <= .KIND_PARAM) return(.scale(a, b))
  r <- .conform(a, b)
  m <- .mod(r[[1L]])
  kind <- if (ka <= .KIND_PARAM) max(ka, kb) else .KIND_NONLINEAR
  if (kind >= .KIND_AFFINE) .kt_entry("kt_elementwise_mult")
  .node(m, "emul", c(.id(r[[1L]]), .id(r[[2L]])), NULL, r[[3L]], r[[4L]], r[[5L]], kind)
}

# c * x with c constant or parameter-only and x depending on the variables.
.scale <- function(c, x) {
  if (.size(c) == 1L && .kind(c) == .KIND_CONST) {
    v <- .const_value(c)
    if (v == 1) return(.conform(c, x, keep_scalar = TRUE)[[2L]])
    if (v == -1) return(.neg(.conform(c, x, keep_scalar = TRUE)[[2L]]))
  }
  r <- .conform(c, x, keep_scalar = TRUE)
  c <- r[[1L]]
  x <- r[[2L]]
  d1 <- r[[3L]]
  d2 <- r[[4L]]
  if (.size(x) == 1L && d1 * d2 > 1L) x <- .promote(x, d1, d2, r[[5L]])
  if (.size(c) == 1L) {
    .node(.mod(x), "smul", c(.id(c), .id(x)), NULL, d1, d2, r[[5L]], .kind(x))
  } else {
    .node(.mod(x), "vmul", c(.id(c), .id(x)), NULL, d1, d2, r[[5L]], .kind(x))
  }
}

.recip <- function(b) .power(b, -1)

.div <- function(a, b) {
  if (.kind(b) <= .KIND_PARAM) return(.mul(a, .recip(b)))
  .mul(a, .recip(b))
}

.power <- function(x, p) {
  if (p == 1) return(x)
  if (p == 0) return(.const_node(.mod(x), rep(1, .size(x)), .d1(x), .d2(x), .isvec(x)))
  .un("pow", x, p)
}

.pow <- function(a, b) {
  m <- .mod(a)
  if (.kind(b) == .KIND_CONST) {
    p <- .const_value(b)
    if (length(p) != 1L) {
      if (.kind(a) <= .KIND_PARAM) return(.generic_pow(a, b))
      .abort_user("exponents must be a single number; for entrywise exponents index the base first",
                  "unsupported")
    }
    return(.power(a, p))
  }
  if (.kind(a) <= .KIND_PARAM && .kind(b) <= .KIND_PARAM) return(.generic_pow(a, b))
  if (.kind(a) == .KIND_CONST) {
    base <- .const_value(a)
    if (any(base <= 0)) .abort_user("p^x needs a positive base p", "domain")
    return(exp(.mul(.as_node(m, log(base)), b)))
  }
  # x^a = exp(a * log(x)), defined for x > 0
  exp(.mul(b, log(a)))
}

.generic_pow <- function(a, b) {
  r <- .conform(a, b)
  .node(.mod(r[[1L]]), "powp", c(.id(r[[1L]]), .id(r[[2L]])), NULL, r[[3L]], r[[4L]], r[[5L]],
        max(.kind(a), .kind(b)))
}

.binop <- function(op, e1, e2) {
  m <- .common_model(e1, e2)
  # x - number: add the negated number (no constant folding needed)
  if (op == "-" && !.is_expr(e2) && (is.numeric(e2) || is.logical(e2))) {
    op <- "+"
    e2 <- -e2
  }
  a <- .as_node(m, e1)
  b <- .as_node(m, e2)
  switch(op,
    "+" = .add(a, b),
    "-" = .add(a, .neg(b)),
    "*" = .mul(a, b),
    "/" = .div(a, b),
    "^" = .pow(a, b),
    .abort_user(sprintf("`%s` is not differentiable; ketrin needs smooth functions", op), "nonsmooth")
  )
}

#' @rdname ktExpr-class
#' @param e1,e2 operands.
#' @export
setMethod("Arith", signature("ktExpr", "ANY"), function(e1, e2) {
  r <- .Call(`_ketrin_kt_layer_arith`, .Generic, e1, e2)
  if (is.null(r)) .binop(.Generic, e1, e2) else r
})
#' @rdname ktExpr-class
#' @export
setMethod("Arith", signature("ANY", "ktExpr"), function(e1, e2) {
  r <- .Call(`_ketrin_kt_layer_arith`, .Generic, e1, e2)
  if (is.null(r)) .binop(.Generic, e1, e2) else r
})
#' @rdname ktExpr-class
#' @export
setMethod("Arith", signature("ktExpr", "ktExpr"), function(e1, e2) {
  r <- .Call(`_ketrin_kt_layer_arith`, .Generic, e1, e2)
  if (is.null(r)) .binop(.Generic, e1, e2) else r
})
#' @rdname ktExpr-class
#' @export
setMethod("Arith", signature("ktExpr", "missing"), function(e1, e2) {
  switch(.Generic, "+" = e1, "-" = .neg(e1),
         .abort_user(sprintf("unary `%s` is not defined for expressions", .Generic), "unsupported"))
})

# ---- constraints by comparison ----------------------------------------------

.make_constraint <- function(expr, lower, upper, name = "") {
  s <- .size(expr)
  rec <- function(v, what) {
    if (.is_Matrix(v)) v <- as.matrix(v)
    v <- as.double(v)
    if (length(v) == 0L || anyNA(v)) .abort_user(sprintf("`%s` must be numbers, not NA", what), "argument")
    if (length(v) != 1L && length(v) != s && s %% length(v) != 0L) {
      .abort_user(sprintf("`%s` has length %d, which does not recycle over the %d rows of the constraint",
                          what, length(v), s), "length")
    }
    rep_len(v, s)
  }
  lower <- rec(lower, "lower")
  upper <- rec(upper, "upper")
  # the constraint's description is a promise: only an error forms it
  .check_bounds(lower, upper,
                if (nzchar(name)) sprintf("constraint '%s'", name) else sprintf("the constraint on %s", .label(expr, 40L)),
                .user_call())
  # a copy of the class prototype with its slots set, as .wrap makes
  # expressions (new() and its validity check cost 0.1 ms per constraint)
  o <- .proto("ktConstraint")
  attr(o, "expr") <- expr
  attr(o, "lower") <- lower
  attr(o, "upper") <- upper
  attr(o, "name") <- as.character(name)
  o
}

.compare <- function(op, e1, e2) {
  m <- .common_model(e1, e2)
  if (op %in% c("!=")) .abort_user("`!=` cannot be a constraint of a smooth problem", "unsupported")
  if (op == ">" || op == "<") {
    .abort_user(sprintf(paste0("strict inequality `%s`: the constraints of a smooth problem are closed, write `%s` ",
                               "(a test on the variables, as in ifelse(x %s 0, ...), x[x %s 0] or if (x %s 0), ",
                               "is not differentiable)"), op, paste0(op, "="), op, op, op), "unsupported")
  }
  # a side that is a parameter expression stays in the constraint's
  # expression (e1 - e2), so that a new parameter value moves the bound too
  ex1 <- .is_expr(e1) && (.kind(e1) >= .KIND_AFFINE || (.kind(e1) == .KIND_PARAM && .is_expr(e2) &&
                                                       .kind(e2) >= .KIND_AFFINE))
  ex2 <- .is_expr(e2) && (.kind(e2) >= .KIND_AFFINE || (.kind(e2) == .KIND_PARAM && .is_expr(e1) &&
                                                       .kind(e1) >= .KIND_AFFINE))
  num <- function(v) {
    if (.is_expr(v)) return(value(v))
    if (.is_Matrix(v)) v <- as.matrix(v)
    if (!is.numeric(v) && !is.logical(v)) .abort_user("constraint bounds must be numbers", "argument")
    v
  }
  if (ex1 && ex2 || (!ex1 && !ex2)) {
    if (!ex1 && !ex2) .abort_user("a constraint needs an expression of the variables on one side", "argument")
    g <- .add(.as_node(m, e1), .neg(.as_node(m, e2)))
    bound <- 0
    side <- "left"
  } else if (ex1) {
    g <- e1
    bound <- num(e2)
    side <- "left"
  } else {
    g <- e2
    bound <- num(e1)
    side <- "right"
  }
  # the expression is on the left: g <= b, g >= b, g == b
  if (side == "right") op <- switch(op, "<=" = ">=", ">=" = "<=", "<" = ">", ">" = "<", op)
  switch(op,
    "<=" = , "<" = .make_constraint(g, -Inf, bound),
    ">=" = , ">" = .make_constraint(g, bound, Inf),
    "==" = .make_constraint(g, bound, bound))
}

#' @rdname ktExpr-class
#' @export
setMethod("Compare", signature("ktExpr", "ANY"), function(e1, e2) .compare(.Generic, e1, e2))
#' @rdname ktExpr-class
#' @export
setMethod("Compare", signature("ANY", "ktExpr"), function(e1, e2) .compare(.Generic, e1, e2))
#' @rdname ktExpr-class
#' @export
setMethod("Compare", signature("ktExpr", "ktExpr"), function(e1, e2) .compare(.Generic, e1, e2))

#' @rdname ktExpr-class
#' @export
setMethod("Logic", signature("ktExpr", "ANY"), function(e1, e2) {
  .abort_user("expressions are not logical values; write constraints as separate list elements",
              "unsupported")
})

#' Constraints
#'
#' Comparisons of expressions make constraints: `g <= u`, `g >= l`, `h == b`,
#' and `e1 <= e2` (the constraint `e1 - e2 <= 0`). `constraint()` makes a
#' two-sided one. Bounds are recycled over the entries of the expression,
#' column-major. A constraint on a variable (or a contiguous slice of one)
#' with constant bounds becomes a bound of the variable in [nlp()]. Strict
#' inequalities (`<`, `>`) are refused: write `<=`, `>=`.
#'
#' A parameter bound (`constraint(g, lower = a)`) stays in the constraint as
#' `g - a >= 0`, so that a new value of `a` moves it; the other side must then
#' be infinite (or the same parameter, for an equality).
#'
#' @param expr an expression.
#' @param lower,upper bounds (numbers recycled, or a parameter).
#' @param name a label for printing and for `obj$constraint_info`.
#' @return A `ktConstraint` object.
#' @aliases ktConstraint-class
#' @examples
#' m <- ketrin_model()
#' x <- variable(m, 2, start = 1)
#' constraint(sum(x^2), lower = 1, upper = 4, name = "ring")
#' x[1] + x[2] >= 1
#' @export
constraint <- function(expr, lower = -Inf, upper = Inf, name = NULL) {
  if (!.is_expr(expr)) .kt_abort("`expr` must be a ketrin expression", "argument")
  pl <- .is_expr(lower)
  pu <- .is_expr(upper)
  if (pl || pu) {
    # a parameter bound a stays in the expression (expr - a), as in
    # comparisons, so that a new value of the parameter moves the bound
    .common_model(expr, lower, upper)
    for (b in list(lower, upper)) {
      if (.is_expr(b) && .kind(b) >= .KIND_AFFINE) {
        .kt_abort("bounds must be numbers or parameters; move expressions of the variables into `expr`", "argument")
      }
    }
    two <- function() {
      .kt_abort("a parameter bound needs the other side infinite; write two constraints, expr >= lower and expr <= upper",
                "unsupported", call = sys.call(-1L))
    }
    if (pl && pu) {
      if (.id(lower) != .id(upper)) two()
      return(.make_constraint(expr - lower, 0, 0, name %||% ""))
    }
    if (pl) {
      if (!is.numeric(upper) || any(is.finite(upper))) two()
      return(.make_constraint(expr - lower, 0, Inf, name %||% ""))
    }
    if (!is.numeric(lower) || any(is.finite(lower))) two()
    return(.make_constraint(expr - upper, -Inf, 0, name %||% ""))
  }
  .make_constraint(expr, lower, upper, name %||% "")
}

# ---- Math ----------------------------------------------------------------------

# The refusal of a non-smooth function, with the alternative listed for it
# in .base_functions (R/base_functions.R).
.nonsmooth_hint <- function(f, hint = .base_note(f)) {
  hint <- hint %||% "reformulate with a smooth function or an extra variable"
  sprintf("%s is not differentiable everywhere; ketrin needs smooth functions (%s)", .fun_label(f), hint)
}

.math <- function(f, x) {
  switch(f,
    exp = , sin = , cos = , sinh = , tanh = , asinh = , log = , tan = , atanh = .un(f, x),
    atan = , asin = , acos = , acosh = , log1p = , expm1 = , lgamma = , gamma = , digamma = ,
    trigamma = .un(f, x),
    sqrt = .power(x, 0.5),
    cosh = (exp(x) + exp(-x)) / 2,
    log2 = log(x) / log(2),
    log10 = log(x) / log(10),
    cospi = cos(pi * x),
    sinpi = sin(pi * x),
    tanpi = tan(pi * x),
    cumsum = , cumprod = .cumulative(f, x),
    abs = , sign = , floor = , ceiling = , trunc = , cummax = , cummin = , round = , signif =
      .abort_user(.nonsmooth_hint(f), "nonsmooth"),
    .abort_user(sprintf("%s() is not available in ketrin's engine", f), "unsupported"))
}

#' @rdname ktExpr-class
#' @param x an expression.
#' @export
setMethod("Math", "ktExpr", function(x) {
  r <- switch(.Generic, exp = , sin = , cos = , sinh = , tanh = , asinh = , tan = , atanh = , atan = , asin = ,
              acos = , acosh = , log1p = , expm1 = , lgamma = , gamma = , digamma = , trigamma = .Call(`_ketrin_kt_layer_unary`, .Generic, x))
  if (is.null(r)) .math(.Generic, x) else r
})
#' @rdname ktExpr-class
#' @param digits unused.
#' @export
setMethod("Math2", "ktExpr", function(x, digits) .math(.Generic, x))

#' @rdname ktExpr-class
#' @param base base of the logarithm.
#' @export
setMethod("log", "ktExpr", function(x, base) {
  if (missing(base)) {
    r <- kt_layer_unary("log", x)
    return(if (is.null(r)) .un("log", x) else r)
  }
  log(x) / log(base)
})

#' Smooth functions of the engine
#'
#' `softplus(x)` is `log(1 + exp(x))` (computed without overflow),
#' `normal_cdf(x)` the standard normal distribution function, `xexp(x)` is
#' `x * exp(x)`, `entr(x)` is `-x * log(x)`, `sum_squares(x)` is `sum(x^2)`.
#' They work on expressions and on numbers.
#'
#' @param x an expression or a numeric vector.
#' @return An expression, or a number for numeric input.
#' @examples
#' softplus(c(-800, 0, 800))
#' m <- ketrin_model()
#' x <- variable(m, 2, start = 0.5)
#' value(normal_cdf(x) + entr(x))
#' @name smooth-functions
NULL

#' @rdname smooth-functions
#' @export
softplus <- function(x) {
  if (.is_expr(x)) return(.un("logistic", x))
  ifelse(x >= 0, x + log1p(exp(-x)), log1p(exp(x)))
}

#' @rdname smooth-functions
#' @export
normal_cdf <- function(x) if (.is_expr(x)) .un("normal_cdf", x) else stats::pnorm(x)

#' @rdname smooth-functions
#' @export
xexp <- function(x) if (.is_expr(x)) .un("xexp", x) else x * exp(x)

#' @rdname smooth-functions
#' @export
entr <- function(x) if (.is_expr(x)) .un("entr", x) else -x * log(x)

#' @rdname smooth-functions
#' @export
sum_squares <- function(x) sum(x^2)

# ---- Summary -----------------------------------------------------------------

.sum_all <- function(x) .lin("sum", x, -1L, 1L, 1L, TRUE)

.summary <- function(f, x, ..., na.rm = FALSE) {
  args <- c(list(x), list(...))
  switch(f,
    sum = {
      m <- do.call(.common_model, args)
      terms <- lapply(args, function(a) {
        if (.is_expr(a)) .sum_all(a) else .as_node(m, sum(a))
      })
      Reduce(.add, terms)
    },
    prod = {
      if (length(args) > 1L) .abort_user("prod() of several arguments: combine them with c() first", "unsupported")
      .prod(x, "kt_prod", -1L)
    },
    max = , min = , range = .abort_user(.nonsmooth_hint(f), "nonsmooth"),
    .abort_user(sprintf("%s() is not defined for expressions", f), "unsupported"))
}

#' @rdname ktExpr-class
#' @param ... further arguments.
#' @param na.rm ignored.
#' @export
setMethod("Summary", "ktExpr", function(x, ..., na.rm = FALSE) .summary(.Generic, x, ..., na.rm = na.rm))

#' @export
mean.ktExpr <- function(x, trim = 0, ...) {
  # a trimmed mean sorts the entries
  if (!identical(trim, 0) && !identical(trim, 0L)) {
    .abort_user("mean(x, trim = ) sorts the entries, which is not differentiable; ketrin needs smooth functions (use trim = 0)",
                "nonsmooth")
  }
  .sum_all(x) / .size(x)
}

.colsum <- function(x, axis) {
  d1 <- .d1(x)
  d2 <- .d2(x)
  k <- if (axis == 0L) d2 else d1
  s <- .lin("sum", x, axis, 1L, k, FALSE)
  .reshape(s, k, 1L, TRUE)
}

#' @rdname ktExpr-class
#' @param dims unused.
#' @export
setMethod("colSums", "ktExpr", function(x, na.rm = FALSE, dims = 1, ...) .colsum(x, 0L))
#' @rdname ktExpr-class
#' @export
setMethod("rowSums", "ktExpr", function(x, na.rm = FALSE, dims = 1, ...) .colsum(x, 1L))
#' @rdname ktExpr-class
#' @export
setMethod("colMeans", "ktExpr", function(x, na.rm = FALSE, dims = 1, ...) .colsum(x, 0L) / .d1(x))
#' @rdname ktExpr-class
#' @export
setMethod("rowMeans", "ktExpr", function(x, na.rm = FALSE, dims = 1, ...) .colsum(x, 1L) / .d2(x))

# ---- products of entries (need a variable or a contiguous slice) -------------

.var_operand <- function(x, what) {
  if (.op(x) != "var") {
    .abort_user(sprintf("%s needs a variable or a contiguous slice of one; %s is not", what, .label(x, 30L)),
                "unsupported")
  }
}

.prod <- function(x, entry, axis) {
  if (.kind(x) <= .KIND_PARAM) {
    return(.node(.mod(x), "prod", .id(x), axis, 1L, if (axis == -1L) 1L else if (axis == 0L) .d2(x) else .d1(x),
                 axis == -1L, .kind(x)))
  }
  .kt_entry(entry)
  k <- if (axis == -1L) 1L else if (axis == 0L) .d2(x) else .d1(x)
  r <- .node(.mod(x), "prod", .id(x), axis, 1L, k, axis == -1L, .KIND_NONLINEAR)
  if (axis == -1L) r else .reshape(r, k, 1L, TRUE)
}

#' Products of the entries of each column or row
#'
#' @param x a matrix expression (or a numeric matrix).
#' @return A vector expression: one product per column (`col_prods`) or per
#'   row (`row_prods`).
#' @examples
#' m <- ketrin_model()
#' X <- variable(m, c(2, 3), start = 2)
#' if (has_operator("kt_prod_axis_zero")) value(col_prods(X))
#' @export
col_prods <- function(x) if (.is_expr(x)) .prod(x, "kt_prod_axis_zero", 0L) else apply(as.matrix(x), 2L, prod)

#' @rdname col_prods
#' @export
row_prods <- function(x) if (.is_expr(x)) .prod(x, "kt_prod_axis_one", 1L) else apply(as.matrix(x), 1L, prod)

# ---- shape functions -----------------------------------------------------------

#' @rdname ktExpr-class
#' @export
setMethod("dim", "ktExpr", function(x) if (.isvec(x)) NULL else c(.d1(x), .d2(x)))
#' @rdname ktExpr-class
#' @export
setMethod("length", "ktExpr", function(x) .size(x))
#' @rdname ktExpr-class
#' @export
setMethod("dimnames", "ktExpr", function(x) NULL)
# Names are not kept on expressions; cbind() and rbind() set them on results.
#' @rdname ktExpr-class
#' @export
setReplaceMethod("dimnames", "ktExpr", function(x, value) x)
#' @rdname ktExpr-class
#' @param value new dimensions.
#' @export
setReplaceMethod("dim", "ktExpr", function(x, value) {
  n <- .size(x)
  if (is.null(value)) return(.reshape(x, n, 1L, TRUE))
  if (length(value) == 0L) .abort_user("length-0 dimension vector is invalid", "shape")
  value <- suppressWarnings(as.integer(value))
  if (anyNA(value)) .abort_user("the dims contain missing values", "shape")
  if (any(value < 0L)) .abort_user("the dims contain negative values", "shape")
  if (prod(value) != n) {
    .abort_user(sprintf("dims [product %s] do not match the length of object [%d]",
                        format(prod(value)), n), "shape")
  }
  if (length(value) > 2L) .abort_user("arrays of more than two dimensions are not supported", "shape")
  # one dimension: R makes a one-dimensional array, which behaves as a vector
  if (length(value) == 1L) return(.reshape(x, n, 1L, TRUE))
  .reshape(x, value[1L], value[2L], FALSE)
})

.transpose <- function(x) {
  if (.isvec(x)) return(.reshape(x, 1L, .size(x), FALSE))
  if (.d1(x) == 1L || .d2(x) == 1L) return(.reshape(x, .d2(x), .d1(x), FALSE))
  .lin("transpose", x, NULL, .d2(x), .d1(x), FALSE)
}

#' @rdname ktExpr-class
#' @export
setMethod("t", "ktExpr", function(x) .transpose(x))

.as_column <- function(m, v) {
  e <- .as_node(m, v)
  .reshape(e, .size(e), 1L, TRUE)
}

.stack <- function(op, items) {
  m <- .mod(items[[1L]])
  if (length(items) == 1L) return(items[[1L]])
  ids <- vapply(items, .id, 1L)
  kinds <- vapply(items, .kind, 1L)
  d1s <- vapply(items, .d1, 1L)
  d2s <- vapply(items, .d2, 1L)
  if (op == "hstack") {
    d1 <- d1s[1L]
    d2 <- sum(d2s)
  } else {
    d1 <- sum(d1s)
    d2 <- d2s[1L]
  }
  .node(m, op, ids, NULL, d1, d2, FALSE, max(kinds))
}

#' @rdname ktExpr-class
#' @export
setMethod("c", "ktExpr", function(x, ...) .concat(.c_args(x, ..., call = sys.call())))

.bind <- function(op, x, y) {
  m <- .common_model(x, y)
  # an R vector is a column for cbind and a row for rbind; numbers are
  # recycled to the other operand's extent
  prep <- function(v, other) {
    if (!.is_expr(v) && (is.null(dim(v)) || .is_Matrix(v))) {
      if (.is_Matrix(v)) return(.as_node(m, as.matrix(v)))
      len <- if (is.null(other)) length(v) else if (op == "hstack") .bind_extent(other, op) else .bind_extent(other, op)
      v <- rep_len(as.double(v), len)
      return(if (op == "hstack") .const_node(m, v, len, 1L, FALSE) else .const_node(m, v, 1L, len, FALSE))
    }
    e <- .as_node(m, v)
    if (.isvec(e)) {
      n <- .size(e)
      if (op == "hstack") .reshape(e, n, 1L, FALSE) else .reshape(e, 1L, n, FALSE)
    } else e
  }
  a <- prep(x, if (.is_expr(y) || !is.null(dim(y))) y else NULL)
  b <- prep(y, a)
  if (op == "hstack" && .d1(a) != .d1(b)) {
    .abort_user(sprintf("number of rows of matrices must match (%d and %d)", .d1(a), .d1(b)), "shape")
  }
  if (op == "vstack" && .d2(a) != .d2(b)) {
    .abort_user(sprintf("number of columns of matrices must match (%d and %d)", .d2(a), .d2(b)), "shape")
  }
  .stack(op, list(a, b))
}

.bind_extent <- function(v, op) {
  if (.is_expr(v)) {
    if (.isvec(v)) return(.size(v))
    return(if (op == "hstack") .d1(v) else .d2(v))
  }
  dv <- dim(v)
  if (is.null(dv)) return(length(v))
  if (op == "hstack") dv[1L] else dv[2L]
}

#' @rdname ktExpr-class
#' @param y a second operand.
#' @export
setMethod("cbind2", signature("ktExpr", "ANY"), function(x, y, ...) .bind("hstack", x, y))
#' @rdname ktExpr-class
#' @export
setMethod("cbind2", signature("ANY", "ktExpr"), function(x, y, ...) .bind("hstack", x, y))
#' @rdname ktExpr-class
#' @export
setMethod("cbind2", signature("ktExpr", "ktExpr"), function(x, y, ...) .bind("hstack", x, y))
#' @rdname ktExpr-class
#' @export
setMethod("cbind2", signature("ktExpr", "missing"), function(x, y, ...) {
  if (.isvec(x)) .reshape(x, .size(x), 1L, FALSE) else x
})
#' @rdname ktExpr-class
#' @export
setMethod("rbind2", signature("ktExpr", "missing"), function(x, y, ...) {
  if (.isvec(x)) .reshape(x, 1L, .size(x), FALSE) else x
})
#' @rdname ktExpr-class
#' @export
setMethod("rbind2", signature("ktExpr", "ANY"), function(x, y, ...) .bind("vstack", x, y))
#' @rdname ktExpr-class
#' @export
setMethod("rbind2", signature("ANY", "ktExpr"), function(x, y, ...) .bind("vstack", x, y))
#' @rdname ktExpr-class
#' @export
setMethod("rbind2", signature("ktExpr", "ktExpr"), function(x, y, ...) .bind("vstack", x, y))

# ---- indexing ------------------------------------------------------------------

# Positions (1-based, column-major) selected by i (and j), resolved by R's
# own indexing of a position array so that negative, logical, matrix and
# out-of-range subscripts behave as in R.
.select <- function(x, i, j, drop, nargs) {
  d1 <- .d1(x)
  d2 <- .d2(x)
  n <- d1 * d2
  if (nargs <= 2L) {
    # fast path: one positive whole number
    if (!missing(i) && is.numeric(i) && length(i) == 1L && !is.na(i) && i >= 1 && i <= n) {
      return(list(pos = as.integer(i), d1 = 1L, d2 = 1L, vec = TRUE))
    }
    # x[] is x
    if (missing(i)) return(list(pos = seq_len(n), d1 = d1, d2 = d2, vec = .isvec(x)))
    if (isS4(i)) .refuse_subscript()
    pos <- if (.isvec(x)) seq_len(n) else array(seq_len(n), c(d1, d2))
    sel <- pos[i]
    if (is.matrix(i)) sel <- as.vector(sel)
    if (anyNA(sel)) .abort_user("subscript out of bounds", "shape")
    return(list(pos = as.integer(sel), d1 = length(sel), d2 = 1L, vec = TRUE))
  }
  if (.isvec(x)) .abort_user("incorrect number of dimensions", "shape")
  if ((!missing(i) && isS4(i)) || (!missing(j) && isS4(j))) .refuse_subscript()
  pos <- array(seq_len(n), c(d1, d2))
  sel <- if (missing(i) && missing(j)) pos
         else if (missing(i)) pos[, j, drop = FALSE]
         else if (missing(j)) pos[i, , drop = FALSE]
         else pos[i, j, drop = FALSE]
  dd <- dim(sel)
  if (drop && (dd[1L] == 1L || dd[2L] == 1L)) {
    return(list(pos = as.integer(sel), d1 = length(sel), d2 = 1L, vec = TRUE))
  }
  list(pos = as.integer(sel), d1 = dd[1L], d2 = dd[2L], vec = FALSE)
}

.index <- function(x, s) {
  m <- .mod(x)
  pos <- s$pos
  n <- length(pos)
  if (n == 0L) .abort_user("the subscript selects no entries; empty expressions are not supported", "shape")
  if (n == .size(x) && pos[1L] == 1L && pos[n] == n && all(pos == seq_len(n))) {
    return(.reshape(x, s$d1, s$d2, s$vec))
  }
  id <- .id(x)
  op <- m$op[id]
  kind <- m$kind[id]
  # a contiguous run of a variable is a variable (a slice of its block)
  if (op == "var" && pos[n] - pos[1L] == n - 1L && (n == 1L || all(diff(pos) == 1L))) {
    dat <- .data(m, id)
    return(.wrap(m, .add_node(m, "var", integer(), c(dat[1L], dat[2L] + pos[1L] - 1L), s$d1, s$d2,
                              s$vec, kind), "ktVariable"))
  }
  # an index of an index selects from the inner child directly
  if (op == "index") {
    inner <- .data(m, id)
    return(.node(m, "index", .args(m, id), inner[pos], s$d1, s$d2, s$vec, kind))
  }
  .node(m, "index", id, pos - 1L, s$d1, s$d2, s$vec, kind)
}

#' @rdname ktExpr-class
#' @param i,j subscripts.
#' @param drop drop dimensions of extent one.
#' @export
setMethod("[", "ktExpr", function(x, i, j, ..., drop = TRUE) {
  if (nargs() == 2L && !missing(i) && !isS4(i)) {
    r <- .Call(`_ketrin_kt_layer_index1`, x, i)
    if (!is.null(r)) return(r)
  }
  if (...length()) .abort_user("incorrect number of dimensions", "shape")
  na <- nargs() - !missing(drop)
  .index(x, .select(x, i, j, drop, na))
})

#' @rdname ktExpr-class
#' @export
setReplaceMethod("[", "ktExpr", function(x, i, j, ..., value) {
  # value(x[i]) <- v sets the start values of the slice x[i] and returns
  # the slice; storing that same slice back into x changes nothing
  if (.same_slice(x, value, .select(x, i, j, TRUE, nargs() - 1L))) return(x)
  .abort_user("expressions cannot be modified in place; build the new expression with c(), cbind() or rbind()",
              "unsupported")
})

#' @export
rev.ktExpr <- function(x) x[rev(seq_len(.size(x)))]

#' @export
diff.ktExpr <- function(x, lag = 1L, differences = 1L, ...) {
  for (k in seq_len(differences)) {
    n <- .size(x)
    if (n <= lag) .abort_user("diff() of an expression too short for `lag`", "shape")
    x <- x[(1L + lag):n] - x[1:(n - lag)]
  }
  x
}

#' @rdname ktExpr-class
#' @export
setMethod("rep", "ktExpr", function(x, ...) {
  pos <- rep(seq_len(.size(x)), ...)
  .index(x, list(pos = pos, d1 = length(pos), d2 = 1L, vec = TRUE))
})

# ---- diag, trace, upper_tri ------------------------------------------------------

#' @rdname ktExpr-class
#' @param nrow,ncol,names unused.
#' @export
setMethod("diag", "ktExpr", function(x, nrow, ncol, names = TRUE) {
  if (.isvec(x)) {
    s <- .size(x)
    if (!missing(ncol) && (missing(nrow) || ncol != nrow)) {
      .abort_user("diag() of an expression builds square matrices only; give `nrow` alone", "unsupported")
    }
    if (missing(nrow)) {
      # R reads a single number as the size of an identity matrix
      if (s == 1L) {
        .abort_user("diag() of a single-entry expression: R would read it as the size of an identity matrix; write diag(x, nrow = n) or x * diag(n)",
                    "unsupported")
      }
      nrow <- s
    }
    nrow <- as.integer(nrow)
    if (s != nrow) {
      if (s != 1L) .abort_user(sprintf("diag(x, nrow = %d) needs x of length 1 or %d, not %d", nrow, nrow, s), "shape")
      x <- .expand(x, nrow, 1L, TRUE)
    }
    return(.lin("diag_vec", .reshape(x, nrow, 1L, FALSE), NULL, nrow, nrow, FALSE))
  }
  if (!missing(nrow) || !missing(ncol)) .abort_user("'nrow' or 'ncol' cannot be specified when 'x' is a matrix", "argument")
  if (.d1(x) != .d2(x)) {
    n <- min(.d1(x), .d2(x))
    return(x[cbind(seq_len(n), seq_len(n))])
  }
  .lin("diag_mat", x, NULL, .d1(x), 1L, TRUE)
})

#' Trace and strict upper triangle of a square matrix expression
#'
#' @param x a square matrix expression.
#' @return `matrix_trace()`: a scalar expression; `upper_tri()`: the entries
#'   above the diagonal, row by row, as a vector expression.
#' @examples
#' m <- ketrin_model()
#' X <- variable(m, c(3, 3), start = 1:9)
#' value(matrix_trace(X))
#' value(upper_tri(X))
#' @export
matrix_trace <- function(x) {
  if (!.is_expr(x)) return(sum(diag(as.matrix(x))))
  if (.d1(x) != .d2(x)) .abort_user(sprintf("matrix_trace() needs a square matrix, not %s", .shape_str(x)), "shape")
  .lin("trace", x, NULL, 1L, 1L, TRUE)
}

#' @rdname matrix_trace
#' @export
upper_tri <- function(x) {
  if (!.is_expr(x)) {
    x <- as.matrix(x)
    return(t(x)[lower.tri(x)])
  }
  n <- .d1(x)
  if (n != .d2(x)) .abort_user(sprintf("upper_tri() needs a square matrix, not %s", .shape_str(x)), "shape")
  if (n < 2L) .abort_user("upper_tri() of a 1 x 1 matrix is empty", "shape")
  .lin("upper_tri", x, NULL, n * (n - 1L) %/% 2L, 1L, TRUE)
}
