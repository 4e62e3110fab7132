# S4 methods that give base R functions their R meaning on expressions, or
# refuse them (see R/base_functions.R, which holds the list of these
# functions, the generics and the helpers). They sit in this file because R
# loads the package's files in alphabetical order and the methods need the
# classes of R/expr.R.

# c() whose first argument is a number, a logical, a matrix or NULL reaches
# this method when some argument is an S4 object: c(0, x), c(NULL, x). With
# no expression among the arguments it gives what the primitive gives.
setClassUnion("ktNumberLike", c("numeric", "logical", "NULL", "matrix", "array"))

#' @rdname ktExpr-class
#' @export
setMethod("c", "ktNumberLike", function(x, ...) {
  args <- .c_args(x, ..., call = sys.call())
  for (a in args) if (.is_expr(a)) return(.concat(args))
  .c_plain(args)
})

# ifelse(): `yes` and `no` are evaluated only when R's ifelse() would
# evaluate them (some test entry TRUE, some FALSE).
setClassUnion("ktTest", c("logical", "numeric", "matrix", "array"))

#' @rdname base-functions
#' @export
setMethod("ifelse", "ktTest", function(test, yes, no) {
  if (is.atomic(test) && length(test)) {
    t <- as.logical(test)
    use_yes <- any(t, na.rm = TRUE)
    use_no <- any(!t, na.rm = TRUE)
    if ((use_yes && .is_expr(yes)) || (use_no && .is_expr(no))) return(.ifelse(test, yes, no, use_yes, use_no))
  }
  base::ifelse(test, yes, no)
})
#' @rdname base-functions
#' @export
setMethod("ifelse", "ktExpr", function(test, yes, no) .ifelse_on_variables())
#' @rdname base-functions
#' @export
setMethod("ifelse", "ktConstraint", function(test, yes, no) .ifelse_on_variables())

#' @rdname base-functions
#' @export
setMethod("apply", "ktExpr", function(X, MARGIN, FUN, ..., simplify = TRUE) .refuse("apply"))
#' @rdname base-functions
#' @export
setMethod("rank", "ktExpr", function(x, na.last = TRUE, ties.method = "average") .refuse("rank"))
#' @rdname base-functions
#' @export
setMethod("which.max", "ktExpr", function(x) .refuse("which.max"))
#' @rdname base-functions
#' @export
setMethod("which.min", "ktExpr", function(x) .refuse("which.min"))
#' @rdname base-functions
#' @export
setMethod("which", "ktExpr", function(x, arr.ind = FALSE, useNames = TRUE) .refuse("which"))
#' @rdname base-functions
#' @export
setMethod("which", "ktConstraint", function(x, arr.ind = FALSE, useNames = TRUE) .refuse("which"))

#' @rdname base-functions
#' @export
setMethod("outer", signature("ktExpr", "ANY"), function(X, Y, FUN = "*", ...) .outer(X, Y, FUN, ...))
#' @rdname base-functions
#' @export
setMethod("outer", signature("ANY", "ktExpr"), function(X, Y, FUN = "*", ...) .outer(X, Y, FUN, ...))
#' @rdname base-functions
#' @export
setMethod("%o%", signature("ktExpr", "ANY"), function(X, Y) .outer(X, Y))
#' @rdname base-functions
#' @export
setMethod("%o%", signature("ANY", "ktExpr"), function(X, Y) .outer(X, Y))

#' @rdname base-functions
#' @export
setMethod("var", signature("ktExpr", "ANY"), function(x, y = NULL, na.rm = FALSE, use) .var(x, y))
#' @rdname base-functions
#' @export
setMethod("var", signature("ANY", "ktExpr"), function(x, y = NULL, na.rm = FALSE, use) .var(x, y))
#' @rdname base-functions
#' @export
setMethod("sd", "ktExpr", function(x, na.rm = FALSE) sqrt(.var(.reshape(x, .size(x), 1L, TRUE))))

#' @rdname base-functions
#' @export
setMethod("norm", signature("ktExpr", "missing"), function(x, type, ...) .norm(x))
#' @rdname base-functions
#' @export
setMethod("norm", signature("ktExpr", "character"), function(x, type, ...) .norm(x, type))

# solve(A, b) is A^-1 b: for a numeric A a product with the inverse; the
# inverse of an expression has no engine atom.
#' @rdname base-functions
#' @export
setMethod("solve", signature("ANY", "ktExpr"), function(a, b, ...) {
  if (.is_expr(a)) .refuse("solve", " as its matrix `a`")
  .numeric_matrix(a)   # refuses NA and non-numeric operands
  r <- .matmul(solve(a), b)
  if (.isvec(b)) .reshape(r, .size(r), 1L, TRUE) else r
})
#' @rdname base-functions
#' @export
setMethod("solve", signature("ktExpr", "ANY"), function(a, b, ...) {
  .abort_user("solve() of an expression (its inverse) is not available; introduce a variable z with the constraint a %*% z == b",
              "unsupported")
})

#' @rdname ktExpr-class
#' @param mode as in [base::as.vector()]; `"list"` is refused.
#' @export
setMethod("as.vector", "ktExpr", function(x, mode = "any") {
  if (!(mode %in% c("any", "numeric", "double"))) {
    .abort_user(sprintf("as.vector(x, mode = \"%s\") of an expression: an expression is a numeric vector; index it (x[i]) for its entries",
                        mode), "unsupported")
  }
  .reshape(x, .size(x), 1L, TRUE)
})
#' @rdname ktExpr-class
#' @export
setMethod("as.numeric", "ktExpr", function(x, ...) .reshape(x, .size(x), 1L, TRUE))

#' @rdname ktExpr-class
#' @export
setMethod("!", "ktExpr", function(x) .refuse("!"))
#' @rdname ktExpr-class
#' @export
setMethod("!", "ktConstraint", function(x) .refuse("!"))
#' @rdname ktExpr-class
#' @export
setMethod("Logic", signature("ANY", "ktExpr"), function(e1, e2) .refuse(.Generic))
#' @rdname ktExpr-class
#' @export
setMethod("Logic", signature("ktConstraint", "ANY"), function(e1, e2) .refuse(.Generic))
#' @rdname ktExpr-class
#' @export
setMethod("Logic", signature("ANY", "ktConstraint"), function(e1, e2) .refuse(.Generic))

#' @rdname ktExpr-class
#' @export
setMethod("[[", "ktExpr", function(x, i, j, ...) .refuse_via("[[", c("Map", "mapply")))
