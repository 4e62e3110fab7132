# Base R and stats functions on expressions. R code written on expressions
# must mean what it means in R, or be refused with a classed error that names
# the function and what to write instead.
#
# `.base_functions` is the one list of these functions: those that work on
# expressions ("supported", with how ketrin computes them) and those that are
# refused ("nonsmooth" or "unsupported", with the alternative). Refusals take
# their message from it (.refuse(), .nonsmooth_hint()).
#
# Functions that R does not dispatch on S4 objects get S4 generics here whose
# default is the original function, so calls on numbers are unchanged; their
# methods for expressions are in R/methods_base_functions.R, which R loads
# after the classes (R/expr.R); pmax() and pmin() are the exception (see
# there). Functions that R dispatches by S3 get S3 methods below.

#' Base R functions on expressions
#'
#' Expressions of a model work with base R's arithmetic, math, summaries,
#' indexing, shape functions and matrix products, and with a few base and
#' stats functions that are not generic in R: `ifelse()` with a numeric or
#' logical test, `var()`, `sd()`, `outer()`, `norm(x, "F")`, `solve(A, b)`
#' for a numeric `A`. Functions that are not differentiable (`pmax()`,
#' `sort()`, `median()`, `which.max()`, ...) or that cannot return an
#' expression (`apply()`, `sapply()`, ...) are refused with an error of class
#' `ketrin_error_nonsmooth` or `ketrin_error_unsupported` that names what to
#' write instead. On numbers these functions behave exactly as in base R.
#'
#' @param x,y,X,Y,test,yes,no,MARGIN,FUN,simplify,na.rm,use,arr.ind,useNames,na.last,ties.method,type,a,b,...
#'   as in the base, stats and Matrix functions of these names.
#' @return As in base R; for expressions, an expression.
#' @name base-functions
#' @importFrom stats median quantile sd var
#' @importMethodsFrom Matrix norm solve
#' @examples
#' m <- ketrin_model()
#' x <- variable(m, 4, start = c(1, 3, 2, 5))
#' value(var(x)) == var(c(1, 3, 2, 5))
#' value(ifelse(c(TRUE, FALSE, TRUE, FALSE), x^2, 0))
#' value(outer(x[1:2], 1:3))
#' try(pmax(x, 0))
NULL

.base_functions <- local({
  rows <- list(
    # fun, package, status, note
    c("+ - * /", "base", "supported", "elementwise, with R's recycling and broadcasting"),
    c("^", "base", "supported", "power with a number exponent; p^x and x^y through exp and log"),
    c("%*%", "base", "supported", "matrix product; vectors are rows or columns as R makes them"),
    c("<= >= ==", "base", "supported", "make constraints"),
    c("< >", "base", "unsupported", "write `>=` or `<=`: the constraints of a smooth problem are closed"),
    c("!=", "base", "unsupported", "a smooth problem has no `!=` constraints"),
    c("%% %/%", "base", "nonsmooth", "reformulate with an integer-free model"),
    c("! & | xor", "base", "unsupported", "expressions are not logical values; give constraints as list elements"),
    c("exp log sqrt sin cos tan sinh cosh tanh asinh atanh", "base", "supported", "engine atoms or composites"),
    c("log1p expm1", "base", "supported", "engine atoms, accurate near 0"),
    c("log2 log10 cospi sinpi tanpi", "base", "supported", "composites of engine atoms"),
    c("abs", "base", "nonsmooth", "try sqrt(y^2 + 1e-8)"),
    c("sign floor ceiling trunc round signif", "base", "nonsmooth",
      "reformulate with a smooth function or an extra variable"),
    c("max min range", "base", "nonsmooth", "try an epigraph variable t with constraints t >= y"),
    c("cummax cummin", "base", "nonsmooth", "try an epigraph variable t with constraints t >= y"),
    c("pmax pmin", "base", "nonsmooth",
      "try an epigraph variable t with constraints t >= y and t >= z, or softplus() for a smooth maximum"),
    c("sum prod mean colSums rowSums colMeans rowMeans", "base", "supported", "sums and products of entries"),
    c("any all", "base", "unsupported", "expressions are not logical values"),
    c("c t dim dim<- length rep rev diff", "base", "supported", "shape operations, as in R"),
    c("cbind rbind", "base", "supported", "stacking, numbers recycled as in R"),
    c("[", "base", "supported", "R's indexing by numbers, negatives, logicals and matrices; x[] is x"),
    c("[<-", "base", "unsupported", "build the new expression with c(), cbind() or rbind()"),
    c("[[", "base", "unsupported", "write x[i]"),
    c("as.vector as.numeric as.double as.matrix", "base", "supported", "drop or add the dim, as in R"),
    c("diag", "base", "supported", "diagonal matrix of a vector, diagonal of a matrix"),
    c("crossprod tcrossprod", "base", "supported", "t(x) %*% y and x %*% t(y)"),
    c("outer %o%", "base", "supported", "products (or FUN) of all pairs of two vectors"),
    c("kronecker", "base", "supported", "with one constant or parameter factor"),
    c("norm", "base", "supported", "type \"F\" (or \"E\", or \"2\" of a vector): sqrt(sum(x^2))"),
    c("solve", "base", "supported", "solve(A, b) for a numeric A and an expression b: solve(A) %*% b"),
    c("ifelse", "base", "supported", "a numeric or logical test selects entries of `yes` and `no`"),
    c("var", "stats", "supported", "sum((x - mean(x))^2) / (n - 1); covariance matrix of the columns of a matrix"),
    c("sd", "stats", "supported", "sqrt(var(x)) over all entries"),
    c("sort order sort.list xtfrm rank", "base", "nonsmooth", "sort the data, not the variables, or use constraints"),
    c("median quantile", "stats", "nonsmooth", "use mean(), or a smooth loss in place of an absolute one"),
    c("which.max which.min which", "base", "nonsmooth", "select with fixed positions, or use constraints"),
    c("unique duplicated", "base", "unsupported", "work on the positions: x[unique(i)]"),
    c("apply", "base", "unsupported",
      "use colSums(), rowSums(), colMeans(), rowMeans(), col_prods(), row_prods(), or index X[i, ], X[, j]"),
    c("lapply sapply vapply Map mapply Reduce Filter", "base", "unsupported",
      "loop over positions: lapply(seq_along(x), function(i) f(x[i])), then combine with c()"),
    c("scale", "base", "unsupported", "center with X - rep(colMeans(X), each = nrow(X))"),
    c("det determinant chol qr", "base", "unsupported", "these factorisations have no engine atoms")
  )
  funs <- lapply(rows, function(r) strsplit(r[1L], " ", fixed = TRUE)[[1L]])
  n <- lengths(funs)
  data.frame(fun = unlist(funs), package = rep(vapply(rows, `[`, "", 2L), n),
             status = rep(vapply(rows, `[`, "", 3L), n), note = rep(vapply(rows, `[`, "", 4L), n),
             stringsAsFactors = FALSE)
})

.base_note <- function(f) {
  k <- match(f, .base_functions$fun)
  if (is.na(k)) NULL else .base_functions$note[k]
}

# `f()` for a function, `` `f` `` for an operator.
.fun_label <- function(f) if (grepl("^[A-Za-z.][A-Za-z0-9._]*$", f)) paste0(f, "()") else paste0("`", f, "`")

# Refuses the base function f on an expression, with the class and the
# alternative of its row in .base_functions.
.refuse <- function(f, detail = NULL, call = .user_call()) {
  k <- match(f, .base_functions$fun)
  status <- if (is.na(k)) "unsupported" else .base_functions$status[k]
  if (status == "nonsmooth") .kt_abort(.nonsmooth_hint(f), "nonsmooth", call)
  msg <- sprintf("%s cannot take a ketrin expression%s; %s", .fun_label(f), detail %||% "",
                 .base_note(f) %||% "write the computation with supported operations")
  .kt_abort(msg, "unsupported", call)
}

# The call to one of the functions `funs` through which a method of the
# layer was reached (sapply() calling lapply() calling as.list(): the
# innermost such call, and the ones calling it directly), as list(name,
# call), or NULL.
.caller_among <- function(funs) {
  calls <- sys.calls()
  is_fun <- function(cl) is.symbol(cl[[1L]]) && as.character(cl[[1L]]) %in% funs
  k <- length(calls)
  while (k > 0L && !is_fun(calls[[k]])) k <- k - 1L
  if (k == 0L) return(NULL)
  while (k > 1L && is_fun(calls[[k - 1L]])) k <- k - 1L
  list(as.character(calls[[k]][[1L]]), calls[[k]])
}

# Refuses f, or the function among `callers` through which the user reached
# f (sapply() for as.list(), order() for xtfrm(), ...).
.refuse_via <- function(f, callers, detail = NULL) {
  by <- .caller_among(callers)
  if (is.null(by)) .refuse(f, detail) else .refuse(by[[1L]], detail, by[[2L]])
}

.has_expr <- function(...) {
  for (k in seq_len(...length())) if (.is_expr(...elt(k))) return(TRUE)
  FALSE
}

# ---- c() ----------------------------------------------------------------------

# The arguments of c(x, ...) in the order of the call. The S4 dispatch of the
# primitive c() looks at the first argument of the call, but the method then
# matches its arguments by name: in c(a = 1, x) the method's `x` is the
# expression and `a = 1` is in `...`. The call's names put `x` back.
.c_args <- function(x, ..., call) {
  dots <- list(...)
  nm <- names(call)
  pos <- 1L
  if (!is.null(nm) && length(call) - 1L == length(dots) + 1L) {
    nm <- nm[-1L]
    pos <- match("x", nm)
    if (is.na(pos)) pos <- match("", nm)
    if (is.na(pos)) pos <- 1L
  }
  xs <- list(x)
  if (pos > 1L || !is.null(names(dots))) names(xs) <- if (!is.null(nm) && identical(nm[pos], "x")) "x" else ""
  append(dots, xs, after = pos - 1L)
}

# c() of expressions and numbers: one vector expression. NULLs are dropped,
# as c() drops them; `recursive` and `use.names` change nothing here.
.concat <- function(args) {
  keep <- !vapply(args, is.null, TRUE)
  nm <- names(args)
  if (!is.null(nm)) keep <- keep & !(nm %in% c("recursive", "use.names"))
  args <- unname(args[keep])
  m <- do.call(.common_model, args)
  items <- lapply(args, function(a) .as_column(m, a))
  r <- .stack("vstack", items)
  .reshape(r, .size(r), 1L, TRUE)
}

# What the primitive c() gives for arguments among which no expression is
# (a number first, then some other S4 object): the method for numbers must
# not call the primitive again with the S4 objects, which would dispatch back
# to it. An S4 object that is not a vector makes the result a list holding
# it, as the primitive's own rule; other arguments keep their entries and
# their names.
.c_plain <- function(args) {
  nm <- names(args)
  opts <- if (is.null(nm)) logical(length(args)) else nm %in% c("recursive", "use.names")
  vals <- args[!opts]
  strip <- function(a) {
    if (isS4(a)) a <- methods::getDataPart(a, NULL.for.none = TRUE) %||% list()
    if (is.atomic(a) || is.list(a)) {
      n <- names(a)
      attributes(a) <- NULL
      if (!is.null(n)) names(a) <- n
    }
    a
  }
  as_list <- any(vapply(vals, function(a) !is.null(a) && isS4(a) && typeof(a) == "S4", TRUE))
  vals <- lapply(vals, function(a) {
    if (is.null(a)) return(NULL)
    if (as_list && isS4(a) && typeof(a) == "S4") return(list(a))
    a <- strip(a)
    if (as_list && is.atomic(a)) as.list(a) else a
  })
  do.call(c, c(vals, args[opts]))
}

# ---- generics for functions R does not dispatch on expressions ---------------

#' @rdname base-functions
#' @export
setGeneric("ifelse", signature = "test")
#' @rdname base-functions
#' @export
setGeneric("apply", signature = "X")
#' @rdname base-functions
#' @export
setGeneric("which.max", signature = "x")
#' @rdname base-functions
#' @export
setGeneric("which.min", signature = "x")
#' @rdname base-functions
#' @export
setGeneric("which", signature = "x")
#' @rdname base-functions
#' @export
setGeneric("outer", signature = c("X", "Y"))
#' @rdname base-functions
#' @export
setGeneric("%o%", signature = c("X", "Y"))
#' @rdname base-functions
#' @export
setGeneric("rank", signature = "x")
#' @rdname base-functions
#' @export
setGeneric("var", signature = c("x", "y"))
#' @rdname base-functions
#' @export
setGeneric("sd", signature = "x")

# pmax() and pmin() dispatch on `...` only; an S4 method on `...` costs some
# 40 to 75 microseconds per call whatever the arguments (9 times base::pmax()
# on three numbers), so these are plain functions with the same formals that
# refuse expressions and otherwise call the base function.

#' @rdname base-functions
#' @export
pmax <- function(..., na.rm = FALSE) {
  if (.has_expr(...)) .refuse("pmax")
  base::pmax(..., na.rm = na.rm)
}

#' @rdname base-functions
#' @export
pmin <- function(..., na.rm = FALSE) {
  if (.has_expr(...)) .refuse("pmin")
  base::pmin(..., na.rm = na.rm)
}

# ---- S3 methods ---------------------------------------------------------------

#' @export
sort.ktExpr <- function(x, decreasing = FALSE, ...) .refuse("sort")
#' @export
xtfrm.ktExpr <- function(x) .refuse_via("xtfrm", c("order", "sort.list"))
#' @export
median.ktExpr <- function(x, na.rm = FALSE, ...) .refuse("median")
#' @export
quantile.ktExpr <- function(x, ...) .refuse("quantile")
#' @export
unique.ktExpr <- function(x, incomparables = FALSE, ...) .refuse("unique")
#' @export
duplicated.ktExpr <- function(x, incomparables = FALSE, ...) .refuse("duplicated")
#' @export
scale.ktExpr <- function(x, center = TRUE, scale = TRUE) .refuse("scale")
#' @export
determinant.ktExpr <- function(x, logarithm = TRUE, ...) .refuse_via("determinant", "det")
#' @export
chol.ktExpr <- function(x, ...) .refuse("chol")
#' @export
qr.ktExpr <- function(x, ...) .refuse("qr")

# lapply(), sapply(), vapply(), Reduce() and Map() turn a classed object into
# a list with as.list(); the refusal names the one that was called.
#' @export
as.list.ktExpr <- function(x, ...) {
  .refuse_via("lapply", c("lapply", "sapply", "vapply", "Map", "mapply", "Reduce", "Filter"),
              " (it would iterate over the entries of an expression)")
}

#' @export
as.matrix.ktExpr <- function(x, ...) if (.isvec(x)) .reshape(x, .size(x), 1L, FALSE) else x

# ---- helpers of the supported functions ---------------------------------------

# ifelse() with a numeric or logical test on expressions `yes` / `no`:
# entry i is yes[i] where test[i] is TRUE, no[i] where it is FALSE (both
# recycled to the length of test), and the result has the shape of test.
.ifelse <- function(test, yes, no, use_yes, use_no) {
  t <- as.logical(test)
  if (anyNA(t)) .abort_user("ifelse() on expressions needs a test without NA (an expression has no NA entries)",
                            "domain")
  m <- if (use_yes && use_no) .common_model(yes, no) else .mod(if (use_yes) yes else no)
  n <- length(t)
  parts <- list()
  pos <- integer(n)
  off <- 0L
  if (use_yes) {
    ye <- .as_column(m, yes)
    parts <- c(parts, list(ye))
    k <- which(t)
    pos[k] <- (k - 1L) %% .size(ye) + 1L
    off <- .size(ye)
  }
  if (use_no) {
    ne <- .as_column(m, no)
    parts <- c(parts, list(ne))
    k <- which(!t)
    pos[k] <- off + (k - 1L) %% .size(ne) + 1L
  }
  all <- .concat(parts)
  d <- dim(test)
  if (length(d) == 2L) return(.index(all, list(pos = pos, d1 = d[1L], d2 = d[2L], vec = FALSE)))
  .index(all, list(pos = pos, d1 = n, d2 = 1L, vec = TRUE))
}

# outer(X, Y, FUN) of vectors as R computes it: the n x m matrix of
# FUN(X[i], Y[j]); for "*" the product X %*% t(Y).
.outer <- function(X, Y, FUN = "*", ...) {
  if (!is.null(dim(X)) || !is.null(dim(Y))) {
    .abort_user("outer() of a matrix is an array of more than two dimensions, which expressions cannot be", "shape")
  }
  m <- .common_model(X, Y)
  x <- .as_node(m, X)
  y <- .as_node(m, Y)
  nx <- .size(x)
  ny <- .size(y)
  if (is.character(FUN) && length(FUN) == 1L && FUN == "*") {
    if (...length()) .abort_user("using ... with FUN = \"*\" is an error", "argument")
    return(.matmul(x, y, "tcrossprod"))
  }
  FUN <- match.fun(FUN)
  r <- FUN(rep(x, times = ny), rep(y, rep.int(nx, ny)), ...)
  if (!.is_expr(r) || .size(r) != nx * ny) {
    .abort_user(sprintf("dims [product %d] do not match the length of object [%d]", nx * ny, length(r)), "shape")
  }
  .reshape(r, nx, ny, FALSE)
}

# var(x, y) as R computes it: the covariance of the columns of x and y
# (vectors are one column); a single number when both are vectors.
.var <- function(x, y = NULL) {
  m <- .common_model(x, y)
  col <- function(v) {
    v <- .as_node(m, v)
    if (.isvec(v)) .reshape(v, .size(v), 1L, FALSE) else v
  }
  center <- function(v) if (.d2(v) == 1L) v - mean(v) else t(t(v) - colMeans(v))
  vx <- is.null(dim(x))
  X <- col(x)
  n <- .d1(X)
  if (n < 2L) .abort_user("var() of fewer than two observations is NA", "argument")
  if (is.null(y)) {
    if (vx) return(.reshape(sum((X - mean(X))^2) / (n - 1L), 1L, 1L, TRUE))
    Xc <- center(X)
    return(crossprod(Xc) / (n - 1L))
  }
  Y <- col(y)
  if (.d1(Y) != n) .abort_user("incompatible dimensions", "shape")
  if (vx && is.null(dim(y))) {
    return(.reshape(sum((X - mean(X)) * (Y - mean(Y))) / (n - 1L), 1L, 1L, TRUE))
  }
  crossprod(center(X), center(Y)) / (n - 1L)
}

# norm(x, type) of an expression; x a vector is read as a one-column matrix.
.norm <- function(x, type = "O") {
  type <- toupper(substr(type, 1L, 1L))
  vecish <- .isvec(x) || .d1(x) == 1L || .d2(x) == 1L
  if (type %in% c("F", "E") || (type == "2" && vecish)) return(sqrt(sum(x^2)))
  if (type == "2") .abort_user("norm(x, \"2\") of a matrix (its largest singular value) is not available; use type \"F\"",
                               "unsupported")
  .abort_user(sprintf("norm(x, \"%s\") takes absolute values or maxima, which are not differentiable everywhere; ketrin needs smooth functions (use type \"F\")",
                      type), "nonsmooth")
}

# Whether `value` is the slice of variable x at the positions s (so that
# storing it back into x changes nothing).
.same_slice <- function(x, value, s) {
  if (!.is_expr(value) || !identical(.mod(x), .mod(value))) return(FALSE)
  if (.op(x) != "var" || .op(value) != "var") return(FALSE)
  pos <- s$pos
  n <- length(pos)
  if (n == 0L || n != .size(value) || (n > 1L && any(diff(pos) != 1L))) return(FALSE)
  .var_range(x)[1L] + pos[1L] - 1L == .var_range(value)[1L]
}

.ifelse_on_variables <- function() {
  .abort_user(.nonsmooth_hint("ifelse", paste0("its test selects by the values of the variables; try a smooth switch ",
                                               "such as normal_cdf((x - a) / s), or an extra variable with constraints")),
              "nonsmooth")
}

.refuse_subscript <- function() {
  .abort_user(paste0("subscripts must be numbers or logicals, not expressions or constraints: selecting entries ",
                     "by the values of the variables is not differentiable; ketrin needs smooth functions ",
                     "(select with fixed positions, or use constraints)"), "nonsmooth")
}
