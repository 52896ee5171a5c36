#pragma once

// How the matrix products are split over the worker team: vector products (a few rows of x)
// by rows of W, blocked products by strips of B's columns and runs of A's row panels. Called
// from inside kernel evaluation, on the stream's thread.

#include <cstdint>

#include "cpu-kernels/KernelTable.h"

namespace cpu_kernels {

struct RowsOf {
  const void* data = nullptr;
  ElementType type = ElementType::float32;
  std::int64_t stride = 0;  // elements from row to row
};

// How the vector products multiply 4-, 5-, 6- and 8-bit affine codes where the kernels have
// integer multiply-adds of bytes (table.prepareIntegerInput): integer, with x rounded to 8 bits
// per block of kIntegerBlock; or exact, in float32 with x as it is (the reference, and the only
// route of the other widths and sets).
// integer: every width the integer kernels take (4, 5, 6 and 8 bits); exact: the float32
// route; fastest: the integer route for the widths where it is faster than the float one on
// the set (table.fastestIntegerWidths).
enum class ProductRoute { integer, exact, fastest };
// $ORLET_CPU_PRODUCTS ("exact" or "integer") when it names one, else fastest, until
// setProductRoute chooses. May be called from any thread.
ProductRoute productRoute();
void setProductRoute(ProductRoute route);
// Whether a quantized matrix of rows of K codes takes the integer route with this table now.
bool integerRoute(const KernelTable& table, const QuantizedMatrix& w, int K);

// One matrix W [N, K] of a set of vector products over the same rows of x.
struct VectorProjection {
  bool quantized = false;
  QuantizedMatrix q;  // when quantized
  DenseMatrix dense;  // else
  int N = 0;
  ProductOutput out;
};

// y[m, n] = Σk x[m, k]·W[n, k] (+ bias) (+ residual) of every projection for M ≤
// table.maxVectorRows rows of x: x is prepared once for each layout the matrices need, and the
// rows of all the matrices are split in one job over the team, so no thread waits for another
// between them.
void vectorProducts(const KernelTable& table, const RowsOf& x, int M, int K,
                    const VectorProjection* projections, int count);
// The same for one matrix.
void quantizedVectorProduct(const KernelTable& table, const RowsOf& x, int M, int K,
                            const QuantizedMatrix& w, int N, const ProductOutput& out);
void denseVectorProduct(const KernelTable& table, const RowsOf& x, int M, int K,
                        const DenseMatrix& w, int N, const ProductOutput& out);
// One product of a vector-product job with its x prepared as the matrix reads it.
struct PreparedVectorProduct {
  bool quantized = false;
  QuantizedVectorProduct q;  // when quantized
  DenseVectorProduct dense;  // else
  int N = 0;
};
// The rows of every product split in one job over the team, so no thread waits for another
// between them.
void runVectorProducts(const KernelTable& table, const PreparedVectorProduct* products,
                       std::size_t count);
// C[m, n] = Σk A[m, k]·B[k, n] (+ bias) (+ residual) for any M.
void blockedProduct(const KernelTable& table, const RowsOf& a, int M, int K, const PanelMatrix& b,
                    int N, const ProductOutput& out);

// One product of a set of blocked products of the same K and N.
struct BlockedJob {
  RowsOf a;
  int M = 0;
  PanelMatrix b;
  ProductOutput out;
};
// The blocked products of all jobs in two jobs over the team: every row panel of A packed, then
// each strip of each job's B packed once and multiplied with all of that job's row panels (so
// a matrix is read once for all its rows).
void blockedProducts(const KernelTable& table, const BlockedJob* jobs, std::size_t count, int K,
                     int N);

}  // namespace cpu_kernels
