// CBLAS-style bridges onto the reference BLAS routines of the host's BLAS
// library. Layout 101 is row-major, 102 column-major; transposition 111 is
// none, 112 transpose, 113 conjugate transpose (the same for real data).
#pragma once

extern "C" {

enum { KetrinRowMajor = 101, KetrinColMajor = 102 };
enum { KetrinNoTrans = 111, KetrinTrans = 112, KetrinConjTrans = 113 };

void cblas_dscal(int n, double alpha, double* x, int incx);
void cblas_dcopy(int n, const double* x, int incx, double* y, int incy);
double cblas_ddot(int n, const double* x, int incx, const double* y, int incy);
void cblas_dgemv(int layout, int trans, int M, int N, double alpha, const double* A,
                 int lda, const double* x, int incx, double beta, double* y, int incy);
void cblas_dgemm(int layout, int transA, int transB, int M, int N, int K, double alpha,
                 const double* A, int lda, const double* B, int ldb, double beta,
                 double* R, int ldr);
}
