#include "engine/runtime/blas.h"

#include <cstdint>

// The reference routines take every argument by address; each character
// argument adds a trailing hidden length (a 64-bit integer, here always 1).
extern "C" {
void dscal_(const int* n, const double* alpha, double* x, const int* incx);
void dcopy_(const int* n, const double* x, const int* incx, double* y, const int* incy);
double ddot_(const int* n, const double* x, const int* incx, const double* y,
             const int* incy);
void dgemv_(const char* trans, const int* m, const int* n, const double* alpha,
            const double* a, const int* lda, const double* x, const int* incx,
            const double* beta, double* y, const int* incy, int64_t trans_len);
void dgemm_(const char* transa, const char* transb, const int* m, const int* n,
            const int* k, const double* alpha, const double* a, const int* lda,
            const double* b, const int* ldb, const double* beta, double* c,
            const int* ldc, int64_t transa_len, int64_t transb_len);
}

namespace {

char trans_char(int trans) {
    if (trans == KetrinTrans) return 'T';
    if (trans == KetrinConjTrans) return 'C';
    return 'N';
}

}  // namespace

extern "C" {

// x = alpha * x
void cblas_dscal(int n, double alpha, double* x, int incx) { dscal_(&n, &alpha, x, &incx); }

// y = x
void cblas_dcopy(int n, const double* x, int incx, double* y, int incy) {
    dcopy_(&n, x, &incx, y, &incy);
}

// x . y
double cblas_ddot(int n, const double* x, int incx, const double* y, int incy) {
    return ddot_(&n, x, &incx, y, &incy);
}

// y = alpha * op(A) * x + beta * y; a row-major M x N matrix is the
// column-major N x M matrix of its transpose.
void cblas_dgemv(int layout, int trans, int M, int N, double alpha, const double* A,
                 int lda, const double* x, int incx, double beta, double* y, int incy) {
    if (layout == KetrinColMajor) {
        char t = trans_char(trans);
        dgemv_(&t, &M, &N, &alpha, A, &lda, x, &incx, &beta, y, &incy, 1);
    } else {
        char t = trans == KetrinNoTrans ? 'T' : 'N';
        dgemv_(&t, &N, &M, &alpha, A, &lda, x, &incx, &beta, y, &incy, 1);
    }
}

// R = alpha * op(A) * op(B) + beta * R; row-major is computed as the
// column-major product of the transposes with the operands exchanged.
void cblas_dgemm(int layout, int transA, int transB, int M, int N, int K, double alpha,
                 const double* A, int lda, const double* B, int ldb, double beta,
                 double* R, int ldr) {
    char ta = trans_char(transA), tb = trans_char(transB);
    if (layout == KetrinColMajor)
        dgemm_(&ta, &tb, &M, &N, &K, &alpha, A, &lda, B, &ldb, &beta, R, &ldr, 1, 1);
    else
        dgemm_(&tb, &ta, &N, &M, &K, &alpha, B, &ldb, A, &lda, &beta, R, &ldr, 1, 1);
}

}  // extern "C"
