#!/usr/bin/env bash
# Installs the peers `make bench` compares ketrin with, only what is missing:
# TMB (R package, Debian r-cran-tmb) and ADOL-C with ColPack (C++ libraries,
# Debian libadolc-dev, libcolpack-dev). Only the bench target calls this; the
# build and the tests never need these packages. A failed install is reported
# and the bench skips that peer instead of failing.
set -uo pipefail

missing=()
Rscript -e "quit(status = !requireNamespace('TMB', quietly = TRUE))" >/dev/null 2>&1 || missing+=(r-cran-tmb)
[ -f /usr/include/adolc/adolc.h ] || missing+=(libadolc-dev)
[ -f /usr/include/ColPack/ColPackHeaders.h ] || missing+=(libcolpack-dev)

[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing the benchmark peers: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null 2>&1 || { echo "need root (or sudo) to install: ${missing[*]}; those peers are skipped" >&2; exit 0; }
    SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null 2>&1 ||
    { $SUDO apt-get update -qq >/dev/null 2>&1 &&
      $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null 2>&1; } ||
    echo "could not install ${missing[*]}; the benchmarks of the missing peers are skipped" >&2
exit 0
