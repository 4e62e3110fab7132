#!/usr/bin/env bash
# Installs what building and testing ketrin needs, only what is missing.
# Idempotent and quiet when everything is present; runs `apt-get update` only
# when something must be installed. Debian/Ubuntu (apt) machines.
set -euo pipefail

missing=()
need() { missing+=("$1"); }

have_r_pkg() { Rscript -e "quit(status = !requireNamespace('$1', quietly = TRUE))" >/dev/null 2>&1; }

command -v Rscript >/dev/null 2>&1 || need r-base-dev
r_headers() {
    local dir
    dir=$(R CMD config --cppflags 2>/dev/null | sed -n 's/^-I//p' | awk '{print $1}')
    [ -n "$dir" ] && [ -f "$dir/R.h" ]
}
command -v R >/dev/null 2>&1 && r_headers || need r-base-dev
command -v g++ >/dev/null 2>&1 || need g++
command -v gfortran >/dev/null 2>&1 || need gfortran
command -v cmake >/dev/null 2>&1 || need cmake
command -v make >/dev/null 2>&1 || need make
[ -f /usr/include/gtest/gtest.h ] || need libgtest-dev
compgen -G '/usr/lib/*/libblas.so' >/dev/null || compgen -G '/usr/lib/libblas.so' >/dev/null ||
    need libblas-dev
if command -v Rscript >/dev/null 2>&1; then
    have_r_pkg cpp11 || need r-cran-cpp11
    # Boost.Math's headers for the special functions (Debian's r-cran-bh brings
    # them as libboost-dev).
    have_r_pkg BH || need r-cran-bh
    have_r_pkg testthat || need r-cran-testthat
    have_r_pkg callr || need r-cran-callr
    # The modelling layer's sparse results, its vignette and the solvers its
    # adapters and tests drive.
    have_r_pkg Matrix || need r-cran-matrix
    have_r_pkg numDeriv || need r-cran-numderiv
    have_r_pkg nloptr || need r-cran-nloptr
    have_r_pkg optimx || need r-cran-optimx
    have_r_pkg knitr || need r-cran-knitr
    have_r_pkg markdown || need r-cran-markdown
    # nlp_multistart() and nlp_sweep() solve in the workers of a future plan
    # and report progress through progressr; the tests run them in two workers.
    have_r_pkg future || need r-cran-future
    have_r_pkg future.apply || need r-cran-future.apply
    have_r_pkg progressr || need r-cran-progressr
else
    missing+=(r-cran-cpp11 r-cran-bh r-cran-testthat r-cran-callr r-cran-matrix r-cran-numderiv r-cran-nloptr
              r-cran-optimx r-cran-knitr r-cran-markdown r-cran-future r-cran-future.apply r-cran-progressr)
fi
# trust and trustOptim are not packaged by Debian: install them from CRAN into
# the system library when they are missing (trust is pure R; trustOptim
# compiles against RcppEigen, which Debian has). The tests that use them skip
# without them.
cran_install() {
    echo "installing from CRAN: $1"
    Rscript -e "install.packages('$1', lib = .Library, repos = 'https://cloud.r-project.org', quiet = TRUE)" \
        >/dev/null 2>&1 || echo "could not install $1 from CRAN; its tests will skip" >&2
}
if command -v Rscript >/dev/null 2>&1; then
    have_r_pkg trust || cran_install trust
    if ! have_r_pkg trustOptim; then
        if ! have_r_pkg RcppEigen; then
            SUDO_E=""
            [ "$(id -u)" -ne 0 ] && SUDO_E="sudo"
            DEBIAN_FRONTEND=noninteractive $SUDO_E apt-get install -y -qq --no-install-recommends \
                r-cran-rcpp r-cran-rcppeigen >/dev/null 2>&1 ||
                { DEBIAN_FRONTEND=noninteractive $SUDO_E apt-get update -qq >/dev/null 2>&1 &&
                  DEBIAN_FRONTEND=noninteractive $SUDO_E apt-get install -y -qq --no-install-recommends \
                  r-cran-rcpp r-cran-rcppeigen >/dev/null 2>&1; } || true
        fi
        have_r_pkg RcppEigen && cran_install trustOptim
    fi
fi
# Ipopt, the interior-point solver the package drives when it is present.
command -v pkg-config >/dev/null 2>&1 || need pkg-config
pkg-config --exists ipopt 2>/dev/null || need coinor-libipopt-dev

[ ${#missing[@]} -eq 0 ] && exit 0

# De-duplicate while keeping order.
readarray -t missing < <(printf '%s\n' "${missing[@]}" | awk '!seen[$0]++')
echo "installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null 2>&1 || { echo "need root (or sudo) to install: ${missing[*]}" >&2; exit 1; }
    SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
