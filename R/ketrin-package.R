# Namespace directives of the package; the package help page is man/ketrin-package.Rd.

#' @useDynLib ketrin, .registration = TRUE
#' @rawNamespace exportPattern("^kt_")
#' @import methods
#' @importClassesFrom Matrix dgRMatrix dgCMatrix dsCMatrix
#' @importMethodsFrom Matrix colSums rowSums colMeans rowMeans crossprod tcrossprod diag t kronecker
#' @importFrom graphics image
#' @importFrom utils str
#' @importFrom stats nlminb optim
#' @noRd
NULL
