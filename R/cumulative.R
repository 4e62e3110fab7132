# Cumulative sums and products of expressions (cumsum(x), cumprod(x) through
# the Math group), and the warning given before their dense structures are
# built.

# cumsum and cumprod of an expression: a vector of its entries' running sums
# or products, column-major (a matrix is taken as its vector, as R does).
# Values and gradients cost O(n); see .warn_dense_cumulative for the rest.
.cumulative <- function(op, x) {
  n <- .size(x)
  if (op == "cumsum") return(.lin("cumsum", x, NULL, n, 1L, TRUE))
  .un("cumprod", x, NULL, n, 1L, TRUE)
}

# Operators linear in their operands: a node below them has its Jacobian
# built only if they are themselves below a nonlinear operator or under a
# constraint. Any other operator of a nonlinear node is nonlinear: the
# Hessian's terms read the Jacobians of its operands.
.LINEAR_OPS <- c("var", "param", "const", "add", "neg", "promote", "broadcast", "reshape", "transpose",
                 "smul", "vmul", "sum", "index", "hstack", "vstack", "diag_vec", "diag_mat", "trace",
                 "upper_tri", "lmat", "lmat_dense", "lmat_param", "rmat", "rmat_dense", "rmat_param",
                 "lkron", "rkron", "conv", "cumsum")

# A cumulative node of n entries builds dense structures when its Jacobian is
# asked for: a lower triangle of n(n+1)/2 entries under a constraint, and an
# n x n Hessian block below a nonlinear function (for cumprod always, its own
# second derivatives pair every two entries). The Hessian block is formed as
# J'DJ from the dense triangle, in time n^3 and memory n^2: for
# sum(cumsum(x)^2) at n = 1000, 0.8 s and 50 MB for the structure and 0.3 s
# per evaluation; at n = 2000, 5 s, 190 MB and 2 s; minutes and gigabytes at
# 10^4. From n = 1000 on the cost is worth a warning; below, the dense block
# is cheap and a warning would only be noise.
.DENSE_CUMULATIVE_MIN <- 1000L

# Warns, before the structure `what` ("jacobian": the constraint Jacobian,
# built by nlp(); "hessian": the Lagrangian Hessian) is built, about every
# cumulative node that would make it dense, with the state-variable
# reformulation that keeps it sparse. Once per NLP and structure.
.warn_dense_cumulative <- function(env, what) {
  key <- paste0("dense_warned_", what)
  if (isTRUE(env[[key]])) return(invisible())
  env[[key]] <- TRUE
  m <- env$model
  general <- env$constraints
  con_ids <- vapply(general, function(k) k$id, 1L)
  roots <- if (what == "jacobian") con_ids else c(env$obj_id, con_ids[!vapply(general, function(k) k$affine, TRUE)])
  if (!length(roots)) return(invisible())
  op <- m$op
  # most models have no cumulative node: one pass of pointer comparisons
  if (!any(op == "cumsum" | op == "cumprod", na.rm = TRUE)) return(invisible())
  ids <- .mark(m, roots)
  cum <- ids[op[ids] == "cumsum" | op[ids] == "cumprod"]
  size <- m$d1[cum] * m$d2[cum]
  cum <- cum[size >= .DENSE_CUMULATIVE_MIN]
  if (!length(cum)) return(invisible())
  if (what == "hessian") {
    # below[id]: a nonlinear operator reads the node's Jacobian, through
    # linear operators or directly (ids grow from children to parents)
    N <- max(ids)
    below <- logical(N)
    kind <- m$kind
    args <- .args_of(m, ids)
    nonlinear <- kind[seq_len(N)] == .KIND_NONLINEAR & !(op[seq_len(N)] %in% .LINEAR_OPS)
    for (k in rev(seq_along(ids))) {
      id <- ids[k]
      if (kind[id] >= .KIND_AFFINE && (nonlinear[id] || below[id])) {
        a <- args[[k]]
        if (length(a)) below[a] <- TRUE
      }
    }
    cum <- cum[op[cum] == "cumprod" | below[cum]]
    if (!length(cum)) return(invisible())
  }
  for (id in cum) .dense_cumulative_warning(m, id, what)
  invisible()
}

.dense_cumulative_warning <- function(m, id, what) {
  op <- m$op[id]
  n <- m$d1[id] * m$d2[id]
  arg <- .label_id(m, .args(m, id)[1L], 30L)
  if (!grepl("^[A-Za-z.][A-Za-z0-9._]*$", arg)) arg <- paste0("(", arg, ")")
  where <- if (what == "jacobian") {
    sprintf("lies under a constraint: its Jacobian is a dense lower triangle of %s entries (%d x %d)",
            format(n * (n + 1) / 2, big.mark = ","), n, n)
  } else if (op == "cumprod") {
    sprintf("has a dense Hessian: the Lagrangian Hessian gets a %d x %d block (%s entries in its lower triangle)",
            n, n, format(n * (n + 1) / 2, big.mark = ","))
  } else {
    sprintf("lies under a nonlinear function: the Lagrangian Hessian gets a dense %d x %d block (%s entries in its lower triangle)",
            n, n, format(n * (n + 1) / 2, big.mark = ","))
  }
  recursion <- if (op == "cumsum") {
    sprintf("s[1] == %s[1] and diff(s) == %s[-1]", arg, arg)
  } else {
    sprintf("s[1] == %s[1] and s[-1] == s[-%d] * %s[-1]", arg, n, arg)
  }
  msg <- sprintf(paste0("%s() of %d entries %s. A state variable keeps it sparse: s <- variable(model, %d) with the ",
                        "constraints %s, then s in place of %s(%s)."),
                 op, n, where, n, recursion, op, sub("^\\((.*)\\)$", "\\1", arg))
  cond <- structure(class = c("ketrin_warning_dense", "ketrin_warning", "warning", "condition"),
                    list(message = msg, call = NULL))
  warning(cond)
}
