# Writes man/ketrin-functions.Rd: every function and operator that works on
# ketrin expressions, and every one that is refused with what to write
# instead. Run by `make docs` once the package is installed.
#
# Nothing here restates what the code decides. The page comes from the
# installed package:
#   - the table of base and stats functions in R/base_functions.R
#     (.base_functions: status and note of each function);
#   - a probe of every member of R's Arith, Compare, Logic, Math, Math2 and
#     Summary groups, and of the table's functions that can be called on an
#     expression, which records whether the call builds an expression or is
#     refused, and the refusal's message (.nonsmooth_hint() for non-smooth
#     functions);
#   - the package's exported functions that build expressions, with the
#     titles of their help pages.
# The script only sorts these into sections. A probe that contradicts the
# table stops it.
suppressPackageStartupMessages(library(ketrin))
ns <- asNamespace("ketrin")
`%||%` <- function(a, b) if (is.null(a)) b else a
# A build without the table still gets a page, from the probes alone.
bf <- get0(".base_functions", ns) %||%
  data.frame(fun = character(), package = character(), status = character(), note = character())
note_of <- get0(".base_note", ns) %||% function(f) NULL
nonsmooth_hint <- get(".nonsmooth_hint", ns)

# ---- probing ---------------------------------------------------------------

m <- ketrin_model("probe")
x <- variable(m, 3, name = "x", start = c(0.2, 0.4, 0.6))
y <- variable(m, 3, name = "y", start = c(0.3, 0.5, 0.7))
X <- variable(m, c(2, 2), name = "X", start = c(2, 0.5, 0.5, 3))

# list(ok, class, message) of evaluating `call` (a function of nothing).
probe <- function(call) {
  tryCatch({
    r <- call()
    list(ok = inherits(r, "ktExpr") || inherits(r, "ktConstraint"), class = "", message = "")
  }, error = function(e) {
    cls <- grep("^ketrin_error_", class(e), value = TRUE)
    list(ok = FALSE, class = if (length(cls)) sub("^ketrin_error_", "", cls[1L]) else "",
         message = conditionMessage(e))
  })
}

# How each function is called on expressions; the first call that builds an
# expression decides, else the first ketrin refusal.
calls_for <- function(f) {
  arith <- c("+", "-", "*", "/", "^", "%%", "%/%")
  compare <- c("<", ">", "<=", ">=", "==", "!=")
  if (f %in% c(arith, compare, "&", "|")) return(list(function() do.call(f, list(x, y))))
  if (f == "xor") return(list(function() xor(x, y)))
  if (f == "[") return(list(function() x[2:3]))
  if (f == "[<-") return(list(function() { z <- x; z[1] <- y[1]; z }))
  if (f == "[[") return(list(function() x[[1]]))
  if (f == "dim<-") return(list(function() { z <- c(x, y[1]); dim(z) <- c(2, 2); z }))
  if (f %in% c("%*%", "crossprod", "tcrossprod")) {
    return(list(function() do.call(f, list(X, X)), function() do.call(f, list(X, x[1:2]))))
  }
  if (f %in% c("outer", "%o%")) return(list(function() do.call(f, list(x, 1:2))))
  if (f == "kronecker") return(list(function() kronecker(diag(2), X)))
  if (f == "solve") return(list(function() solve(matrix(c(2, 1, 1, 3), 2), x[1:2])))
  if (f == "ifelse") return(list(function() ifelse(c(TRUE, FALSE, TRUE), x, y)))
  if (f %in% c("cbind", "rbind")) return(list(function() do.call(f, list(x, y))))
  if (f == "norm") return(list(function() norm(X, "F")))
  if (f == "apply") return(list(function() apply(X, 2, sum)))
  if (f %in% c("lapply", "sapply", "vapply", "Map", "mapply", "Reduce", "Filter")) return(list())
  fun <- tryCatch(match.fun(f), error = function(e) NULL)
  if (is.null(fun)) return(list())
  list(function() fun(x), function() fun(x, y), function() fun(X))
}

probe_fun <- function(f) {
  first_refusal <- NULL
  for (cl in calls_for(f)) {
    p <- probe(cl)
    if (p$ok) return(p)
    if (nzchar(p$class) && is.null(first_refusal)) first_refusal <- p
  }
  first_refusal %||% list(ok = NA, class = "", message = "")
}

# ---- the functions and their sections ----------------------------------------

groups <- list(
  Arith = methods::getGroupMembers("Arith"),
  Compare = methods::getGroupMembers("Compare"),
  Logic = c(methods::getGroupMembers("Logic"), "!", "xor"),
  Math = methods::getGroupMembers("Math"),
  Math2 = methods::getGroupMembers("Math2"),
  Summary = methods::getGroupMembers("Summary")
)
funs <- unique(c(unlist(groups), bf$fun))

# Functions of probability and special functions of mathematics that R has;
# those among them that the package takes (its table, or a call that builds an
# expression) are listed in their own section.
special_names <- c("pnorm", "dnorm", "qnorm", "plogis", "dlogis", "qlogis", "atan2", "beta", "lbeta",
                   "gamma", "lgamma", "digamma", "trigamma", "psigamma", "choose", "lchoose",
                   "factorial", "lfactorial", "besselI", "besselJ", "besselK", "besselY")
funs <- unique(c(funs, special_names))

section_of <- function(f) {
  if (f %in% c("cumsum", "cumprod", "cummax", "cummin")) return("cumulative")
  if (f %in% special_names) return("special")
  if (f %in% c(groups$Arith)) return("arithmetic")
  if (f %in% c(groups$Compare, groups$Logic, "any", "all")) return("comparisons")
  if (f %in% c(groups$Math, groups$Math2)) return("math")
  if (f %in% c(groups$Summary, "mean", "colSums", "rowSums", "colMeans", "rowMeans", "var", "sd",
               "median", "quantile")) return("summaries")
  if (f %in% c("%*%", "crossprod", "tcrossprod", "outer", "%o%", "kronecker", "diag", "norm", "solve",
               "det", "determinant", "chol", "qr", "scale")) return("matrix")
  if (f %in% c("[", "[<-", "[[", "c", "t", "dim", "dim<-", "length", "rep", "rev", "diff", "cbind",
               "rbind", "as.vector", "as.numeric", "as.double", "as.matrix", "ifelse")) return("shape")
  "other"
}

rows <- lapply(funs, function(f) {
  k <- match(f, bf$fun)
  p <- probe_fun(f)
  listed <- !is.na(k)
  status <- if (listed) bf$status[k] else NA_character_
  if (listed && !is.na(p$ok)) {
    if (p$ok && status != "supported") stop(sprintf("%s builds an expression but R/base_functions.R lists it as %s", f, status))
    if (!p$ok && status == "supported") stop(sprintf("%s is refused (%s) but R/base_functions.R lists it as supported", f, p$message))
  }
  if (!listed) {
    if (is.na(p$ok)) return(NULL)      # neither listed nor taken nor refused by the package
    # a special function outside R's groups that the package does not list
    # is only mentioned when it works (factorial() reaches gamma()'s refusal)
    if (!p$ok && f %in% special_names && !(f %in% unlist(groups))) return(NULL)
    status <- if (p$ok) "supported" else if (p$class == "nonsmooth") "nonsmooth" else "unsupported"
  }
  note <- if (listed) bf$note[k] else if (p$ok) "" else p$message
  data.frame(fun = f, section = section_of(f), status = status, note = note, stringsAsFactors = FALSE)
})
tab <- do.call(rbind, rows)

# The package's own functions that build expressions: its exports other than
# the engine interface, the model and solver functions, and the generics it
# gives base functions.
not_expr <- c("ketrin_model", "variable", "parameter", "constraint", "nlp", "nlp_solve", "ipopt_solve",
              "ipopt_available", "value", "value<-", "start<-", "dual", "has_operator")
own <- sort(setdiff(getNamespaceExports("ketrin"), c(not_expr, funs)))
own <- own[!startsWith(own, "kt_") & !startsWith(own, "as_") & !startsWith(own, ".")]
own <- own[vapply(own, function(f) {
  g <- get(f, ns)
  is.function(g) && !methods::is(g, "genericFunction")
}, TRUE)]
rd_db <- tools::Rd_db("ketrin")
rd_meta <- lapply(rd_db, function(rd) {
  tags <- vapply(rd, function(e) attr(e, "Rd_tag"), "")
  text <- function(tag) paste(unlist(lapply(rd[tags == tag], function(e) as.character(unlist(e)))), collapse = "")
  list(name = text("\\name"), title = trimws(gsub("\\s+", " ", text("\\title"))),
       aliases = vapply(rd[tags == "\\alias"], function(e) paste(unlist(e), collapse = ""), ""))
})
page_of <- function(f) {
  for (p in rd_meta) if (f %in% p$aliases) return(p)
  NULL
}
own_rows <- do.call(rbind, lapply(own, function(f) {
  p <- page_of(f)
  section <- if (f == "smooth_function") "smooth"
             else if (!is.null(p) && grepl("special", p$name)) "special"
             else if (f %in% c("quad_form", "quad_over_lin", "matrix_trace", "upper_tri", "conv", "col_prods",
                               "row_prods", "rel_entr")) "matrix"
             else "own"
  data.frame(fun = f, section = section, status = "supported",
             note = if (is.null(p)) "" else sprintf("%s (see \\code{\\link{%s}})", p$title, p$name),
             page = if (is.null(p)) "" else p$name, stringsAsFactors = FALSE)
}))

# ---- Rd text ------------------------------------------------------------------

# Escapes text for Rd and turns `code` spans into \code{}.
rd_text <- function(s) {
  parts <- strsplit(s, "`", fixed = TRUE)[[1L]]
  esc <- function(t) gsub("([%{}])", "\\\\\\1", gsub("\\\\", "\\\\\\\\", t))
  out <- vapply(seq_along(parts), function(i) {
    if (i %% 2L == 0L) sprintf("\\code{%s}", esc(parts[i])) else esc(parts[i])
  }, "")
  paste(out, collapse = "")
}
label <- function(f) {
  is_name <- grepl("^[A-Za-z.][A-Za-z0-9._]*$", f) && !f %in% c("dim<-")
  sprintf("\\code{%s}", gsub("([%{}])", "\\\\\\1", if (is_name) paste0(f, "()") else f))
}
with_pkg <- function(f) {
  k <- match(f, bf$fun)
  if (!is.na(k) && bf$package[k] != "base") sprintf("%s (%s)", label(f), bf$package[k]) else label(f)
}

# One \tabular of the supported functions of a section (own functions keep
# their Rd note as it is).
supported_table <- function(section) {
  base_rows <- tab[tab$section == section & tab$status == "supported", ]
  own_sec <- own_rows[own_rows$section == section, ]
  if (!nrow(base_rows) && !nrow(own_sec)) return(NULL)
  lines <- c(
    if (nrow(base_rows)) sprintf("%s \\tab %s \\cr", vapply(base_rows$fun, with_pkg, ""),
                                 vapply(base_rows$note, function(s) if (nzchar(s)) rd_text(s) else "as in R", "")),
    if (nrow(own_sec)) sprintf("%s \\tab %s \\cr", vapply(own_sec$fun, label, ""), own_sec$note)
  )
  c("\\tabular{ll}{", lines, "}")
}

# A section of intro text and a table; without a table only when `always`.
section <- function(title, intro, body, always = FALSE) {
  if (is.null(body) && !always) return(NULL)
  c(sprintf("\\section{%s}{", title), intro, body, "}", "")
}

refused <- tab[tab$status != "supported", ]
refused <- refused[order(match(refused$section, c("arithmetic", "comparisons", "math", "cumulative", "special",
                                                  "summaries", "matrix", "shape", "other")), seq_len(nrow(refused))), ]
why <- ifelse(refused$status == "nonsmooth", "not differentiable", "not available")
instead <- vapply(seq_len(nrow(refused)), function(i) {
  f <- refused$fun[i]
  n <- refused$note[i]
  if (refused$status[i] == "nonsmooth" && is.null(note_of(f))) {
    # the default alternative of .nonsmooth_hint()
    n <- sub("^.*ketrin needs smooth functions \\((.*)\\)$", "\\1", nonsmooth_hint(f))
  }
  rd_text(n)
}, "")
refused_lines <- c("\\tabular{lll}{",
                   "\\strong{function} \\tab \\strong{why} \\tab \\strong{what to write instead} \\cr",
                   sprintf("%s \\tab %s \\tab %s \\cr", vapply(refused$fun, with_pkg, ""), why, instead), "}")

has <- function(f) f %in% getNamespaceExports("ketrin")
works <- function(f) any(tab$fun == f & tab$status == "supported")

examples <- c(
  "m <- ketrin_model()",
  "x <- variable(m, 4, start = c(0.5, 1, 1.5, 2))",
  "value(sum(exp(x) + x^2))",
  "value(x[-1] / x[1])",
  "value(colSums(matrix(1:8, 2) %*% x))",
  if (works("cumsum")) "value(cumsum(x))",
  if (works("pnorm")) "value(pnorm(x - 1))",
  if (works("lgamma")) "value(sum(lgamma(x)))",
  "sum(x^2) <= 4                         # a constraint",
  "try(abs(x))                           # refused, with what to write instead",
  "try(max(x))"
)

rd <- c(
  "% Generated by tools/make-functions-doc.R: do not edit by hand",
  "\\name{ketrin-functions}",
  "\\alias{ketrin-functions}",
  "\\title{Functions and operators on ketrin expressions}",
  "\\description{",
  "Models are written as R code on expressions (variables, parameters and what is built from them).",
  "This page lists every R function and operator that builds an expression from them, and every one that is",
  "refused, with what to write instead. A refused function raises an error of class",
  "\\code{ketrin_error_nonsmooth} (the function is not differentiable everywhere, and the solvers ketrin",
  "serves need smooth functions) or \\code{ketrin_error_unsupported} (it cannot return an expression);",
  "the message names the alternative given here. On numbers every one of these functions behaves as in R.",
  "}",
  "",
  section("Arithmetic", c(
    "Elementwise, with R's recycling: a number, a vector or a matrix of numbers, a parameter or another",
    "expression on either side. Products and quotients of two expressions are products of engine atoms, so",
    "their Hessians are exact."), supported_table("arithmetic")),
  section("Math functions", c(
    "Entry by entry, with exact first and second derivatives. Functions marked as composites are written",
    "with the engine's atoms (\\code{log1p(x)} is \\code{log(1 + x)})."), supported_table("math")),
  section("Summaries", c(
    "Sums, means and products of entries, over all entries or by column or row."), supported_table("summaries")),
  section("Matrix functions", c(
    "Matrix products take base matrices, \\pkg{Matrix} matrices (kept sparse) and parameters as they are;",
    "vectors are rows or columns as R makes them."), supported_table("matrix")),
  section("Indexing and shape", c(
    "Indexing follows R: positive and negative numbers, logicals, matrices of positions,",
    "\\code{X[i, ]}, \\code{X[, j, drop = FALSE]}. A contiguous slice of a variable is itself a variable.",
    "Expressions are not modified in place: build a new one with \\code{c()}, \\code{cbind()} or \\code{rbind()}."),
    supported_table("shape")),
  section("Special functions", c(
    "Distribution functions and special functions of mathematics that work on expressions, with exact",
    "derivatives."), supported_table("special")),
  if (has("smooth_function")) section("Functions with your own derivatives", c(
    "\\code{smooth_function(value, gradient, hessian, name = )} makes an elementwise function from three R",
    "functions: its value and its first and second derivatives. The result applies to expressions like the",
    "Math functions. Use it for a function the engine does not have (a Bessel function, a function of a",
    "package); see \\code{\\link{smooth_function}}."), NULL, always = TRUE),
  section("Cumulative sums and products", c(
    "Running sums and products of the entries of a vector expression. When the Hessian of a model that uses",
    "them becomes dense (a non-linear function of every running sum), a state variable \\code{s} with the",
    "constraints \\code{s[1] == x[1]} and \\code{diff(s) == x[-1]} keeps it sparse."), supported_table("cumulative")),
  section("Comparisons and constraints", c(
    "\\code{<=}, \\code{>=} and \\code{==} make constraints (\\code{\\link{constraint}} makes two-sided ones);",
    "a constraint on a variable with constant bounds becomes a bound of the variable."),
    supported_table("comparisons")),
  section("Other functions of base R and stats", NULL, supported_table("other")),
  section("Functions of ketrin", c(
    "Further functions of the package that build expressions."), supported_table("own")),
  section("Refused functions", c(
    "These functions raise an error on expressions. The last column is what the error message suggests."),
    refused_lines),
  "\\seealso{",
  paste0("\\code{\\link{ktExpr-class}} for the methods, \\code{\\link{base-functions}} for the base",
         " and stats functions that are not generic in R, \\code{\\link{smooth-functions}},",
         " \\code{\\link{constraint}}, \\code{\\link{nlp}}, \\code{\\link{nlp_solve}},",
         " and the vignette \\code{vignette(\"ketrin\", package = \"ketrin\")}."),
  "}",
  "\\examples{",
  gsub("%", "\\%", examples, fixed = TRUE),
  "}"
)
dir.create("man", showWarnings = FALSE)
writeLines(rd, "man/ketrin-functions.Rd")
cat(sprintf("man/ketrin-functions.Rd: %d supported, %d refused\n",
            sum(tab$status == "supported") + nrow(own_rows), nrow(refused)))
