// Entry points that describe the engine, its tracked memory, and check its BLAS.
#include "engine/runtime/blas.h"
#include "engine/runtime/version.h"
#include "host/engine_host.h"
#include "routines.h"

std::string kt_engine_version() { return KETRIN_ENGINE_VERSION; }

// c(bytes =, peak =): the engine's tracked bytes in use and their high-water
// mark, as doubles since either may pass the largest R integer.
cpp11::writable::doubles kt_engine_memory() {
    using namespace cpp11::literals;
    return cpp11::writable::doubles({"bytes"_nm = (double)ketrin::engine_bytes(),
                                     "peak"_nm = (double)ketrin::engine_peak_bytes()});
}

// The row-major 2x3 by 3x2 product through the BLAS bridge; a working bridge
// and BLAS give c(58, 64, 139, 154). Judging the values is the caller's part.
cpp11::writable::doubles kt_selftest_dgemm() {
    ketrin::engine_call_begins();
    const double A[6] = {1, 2, 3, 4, 5, 6};
    const double B[6] = {7, 8, 9, 10, 11, 12};
    double R[4] = {0, 0, 0, 0};
    cblas_dgemm(KetrinRowMajor, KetrinNoTrans, KetrinNoTrans, 2, 2, 3, 1.0, A, 3, B, 2, 0.0, R,
                2);
    cpp11::writable::doubles out(4);
    for (int k = 0; k < 4; ++k) out[k] = R[k];
    return out;
}
