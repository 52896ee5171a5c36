/*
 * Splits matrix products into tasks for the worker team and hands each task to the kernels of the
 * table passed in. The vector path converts x once for each layout its matrices need, then walks
 * ranges of weight rows; the blocked path packs both operands into panels and multiplies them tile
 * by tile. Converted inputs live mostly in thread-local scratch that belongs to the calling
 * thread, and tasks reach it through captured pointers or references. A process-wide route setting
 * decides whether quantized vector products may use integer codes for x.
 */
#include "cpu-kernels/ProductDrivers.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cpu-kernels/Profile.h"
#include "cpu-kernels/WorkerTeam.h"
#include "runtime/Fatal.h"

namespace cpu_kernels {

namespace {

// Every type other than float32 counts as two bytes, which holds for float16 and bfloat16.
std::size_t elementBytes(ElementType type) {
  return type == ElementType::float32 ? 4 : 2;
}

void* offsetBy(void* p, ElementType type, std::int64_t elements) {
  return static_cast<char*>(p) + elements * static_cast<std::int64_t>(elementBytes(type));
}
const void* offsetBy(const void* p, ElementType type, std::int64_t elements) {
  return static_cast<const char*>(p) + elements * static_cast<std::int64_t>(elementBytes(type));
}

// Scratch of the calling thread, kept between calls.
float* scratch(std::vector<float>& buffer, std::size_t floats) {
  // The buffer only grows, and growing moves it, so a pointer from an earlier call on the same
  // buffer must no longer be in use. Old contents are not cleared.
  if (buffer.size() < floats) buffer.resize(floats);
  return buffer.data();
}

// Row panels [p0, p1) of packed A (rows of A from m0, `rows` of them) times one packed strip of
// B (columns [n0, n0 + nr), bias already widened for them, or null), into out.
void multiplyStrip(const KernelTable& table, int K, const float* packedA, const float* panel,
                   int p0, int p1, int rows, int m0, int n0, int nr, const float* bias,
                   const ProductOutput& out) {
  const int MR = table.tileRows;
  for (int p = p0; p < p1; ++p) {
    const int r0 = p * MR;
    TileOutput tile;
    tile.outType = out.type;
    tile.outStride = out.stride;
    // The offset is counted in elements of the whole output. With MR = 4, m0 = 64, p = 2, n0 = 16
    // and a stride of 100, the tile starts at row 72, element 7216.
    tile.out = offsetBy(out.data, out.type, (m0 + r0) * out.stride + n0);
    tile.bias = bias;
    // The residual has its own type and stride, so its offset is computed separately for the same
    // row and column.
    if (out.residual.data) {
      tile.residual = out.residual;
      tile.residual.data =
          offsetBy(out.residual.data, out.residual.type, (m0 + r0) * out.residual.stride + n0);
    }
    // Packed panels are always MR · K floats apart, even if the last one holds fewer rows: 10 rows
    // with MR = 4 leave 2 for panel 2.
    table.multiplyTile(K, packedA + static_cast<std::size_t>(p) * MR * K, panel,
                       std::min(MR, rows - r0), nr, tile);
  }
}

// The most projections one set of vector products takes.
constexpr int kMaxProjections = 4;

// An unset variable or any other text selects the fastest route; the comparison is case-sensitive.
ProductRoute routeFromEnvironment() {
  const char* text = std::getenv("ORLET_CPU_PRODUCTS");
  if (text != nullptr && std::strcmp(text, "exact") == 0) return ProductRoute::exact;
  if (text != nullptr && std::strcmp(text, "integer") == 0) return ProductRoute::integer;
  return ProductRoute::fastest;
}

// The environment is read once, at the first use of the route. A later change of the variable has
// no effect, while setProductRoute() replaces the value at any time.
std::atomic<int>& route() {
  static std::atomic<int> value{static_cast<int>(routeFromEnvironment())};
  return value;
}

}  // namespace

ProductRoute productRoute() {
  // Relaxed order is enough because the value stands alone and publishes no other data.
  return static_cast<ProductRoute>(route().load(std::memory_order_relaxed));
}

void setProductRoute(ProductRoute r) {
  route().store(static_cast<int>(r), std::memory_order_relaxed);
}

bool integerRoute(const KernelTable& table, const QuantizedMatrix& w, int K) {
  const ProductRoute route = productRoute();
  // On the fastest route the table gives a bit mask indexed by width: 0x110 has bits 4 and 8 set,
  // so it admits 4-bit and 8-bit codes. The integer route admits the listed widths whatever the
  // mask says, and the exact route admits none.
  const bool width = route == ProductRoute::fastest
                         ? (table.fastestIntegerWidths >> w.bits & 1u) != 0
                         : route == ProductRoute::integer &&
                               (w.bits == 4 || w.bits == 5 || w.bits == 6 || w.bits == 8);
  // A group must consist of whole integer blocks. Groups of 16 are the exception: they need a
  // table that handles them and a K that ends on a block boundary.
  const bool groups = w.groupSize % kIntegerBlock == 0 ||
                      (w.groupSize == 16 && table.integerGroupsOf16 && K % kIntegerBlock == 0);
  return table.prepareIntegerInput != nullptr && width && !w.mxfp4 && groups;
}

void vectorProducts(const KernelTable& table, const RowsOf& x, int M, int K,
                    const VectorProjection* projections, int count) {
  // The local arrays below have kMaxProjections entries, so a larger count would write past them.
  if (count > kMaxProjections) runtime::fatal("vectorProducts: too many projections");
  const profile::Scope scope(count > 0 && projections[0].quantized ? ProfileKind::quantizedProducts
                                                                   : ProfileKind::denseProducts);
  // x as each kind of matrix reads it: float32 rows for dense matrices, the prepared layout and
  // group sums for quantized ones (one per code order and group size).
  thread_local std::vector<float> buffers[kMaxProjections + 1];
  // One converted form of x. The first three fields are the key that later projections are matched
  // on. An integer layout fills codes and scales, a float layout fills prepared, and both fill
  // sums. Each layout has its own buffer, so adding one leaves the pointers of the others valid.
  struct Layout {
    bool nibbles;
    bool integer;
    int groupSize;
    const float* prepared;
    const float* sums;
    const std::int8_t* codes;
    const float* scales;
  };
  Layout layouts[kMaxProjections];
  int layoutCount = 0;
  const float* dense = nullptr;
  PreparedVectorProduct products[kMaxProjections];
  for (int i = 0; i < count; ++i) {
    const VectorProjection& p = projections[i];
    if (!p.quantized) {
      if (!dense) {
        dense = static_cast<const float*>(x.data);
        // DenseVectorProduct is given no stride, so x can be used in place only as float32 rows
        // lying K apart. Otherwise the rows are widened into the last buffer, once for all dense
        // matrices of the call.
        if (x.type != ElementType::float32 || x.stride != K) {
          float* wide = scratch(buffers[kMaxProjections], static_cast<std::size_t>(M) * K);
          for (int m = 0; m < M; ++m) {
            table.widen(offsetBy(x.data, x.type, m * x.stride), x.type, K,
                        wide + static_cast<std::size_t>(m) * K);
          }
          dense = wide;
        }
      }
      products[i].N = p.N;
      DenseVectorProduct& a = products[i].dense;
      a.w = p.dense;
      a.K = K;
      a.M = M;
      a.x = dense;
      a.out = p.out;
      continue;
    }
    // Only 4-bit codes are told apart by width here. A 5-bit and an 8-bit matrix with the same
    // group size and route share one layout, prepared for whichever comes first.
    const bool nibbles = p.q.bits == 4;
    const bool integer = integerRoute(table, p.q, K);
    int l = 0;
    while (l < layoutCount && (layouts[l].nibbles != nibbles || layouts[l].integer != integer ||
                               layouts[l].groupSize != p.q.groupSize))
      ++l;
    if (l == layoutCount) {
      const int groups = K / p.q.groupSize;
      const std::size_t rows = static_cast<std::size_t>(M);
      if (integer) {
        // The codes (K bytes a row), the block scales and the group sums in one buffer.
        const std::size_t codeFloats = rows * K / 4;
        const std::size_t scaleFloats = rows * (K / kIntegerScaleRun);
        // The order is scales, codes, sums. With M = 2, K = 256 and groups of 64, the codes take
        // 512 bytes, counted as 128 floats, and the sums take 2 · 4 = 8 floats.
        float* scales = scratch(buffers[l], scaleFloats + codeFloats + rows * groups);
        auto* codes = reinterpret_cast<std::int8_t*>(scales + scaleFloats);
        float* sums = scales + scaleFloats + codeFloats;
        table.prepareIntegerInput(x.data, x.type, x.stride, M, K, p.q.bits, p.q.groupSize, codes,
                                  scales, sums);
        layouts[layoutCount++] = {nibbles, true, p.q.groupSize, nullptr, sums, codes, scales};
      } else {
        // All M rows of K values come first, then K / groupSize sums for each row: 512 + 8 floats
        // for M = 2, K = 256 and groups of 64.
        float* prepared = scratch(buffers[l], rows * (K + groups));
        float* sums = prepared + rows * K;
        table.prepareQuantizedInput(x.data, x.type, x.stride, M, K, p.q.bits, p.q.groupSize,
                                    prepared, sums);
        layouts[layoutCount++] = {nibbles, false, p.q.groupSize, prepared, sums, nullptr, nullptr};
      }
    }
    products[i].quantized = true;
    products[i].N = p.N;
    QuantizedVectorProduct& a = products[i].q;
    a.w = p.q;
    a.K = K;
    a.M = M;
    a.x = layouts[l].prepared;
    a.xSums = layouts[l].sums;
    a.xCodes = layouts[l].codes;
    a.xScales = layouts[l].scales;
    a.out = p.out;
  }
  // The products point into this thread's scratch, which its next call may overwrite or move, so
  // they have to run before this function returns.
  runVectorProducts(table, products, static_cast<std::size_t>(count));
}

void runVectorProducts(const KernelTable& table, const PreparedVectorProduct* products,
                       std::size_t count) {
  const profile::Scope scope(count > 0 && products[0].quantized ? ProfileKind::quantizedProducts
                                                                : ProfileKind::denseProducts);
  // Work is measured in bytes of weights, which lets matrices of different widths and types share
  // one task size.
  auto rowBytes = [](const PreparedVectorProduct& p) {
    return p.quantized ? p.q.w.rowBytes
                       : p.dense.K * static_cast<std::int64_t>(elementBytes(p.dense.w.type));
  };
  std::int64_t totalBytes = 0;
  for (std::size_t i = 0; i < count; ++i) totalBytes += rowBytes(products[i]) * products[i].N;
  // A few tasks per thread over all the matrices, each a multiple of 4 rows and long enough to
  // pay for its dispatch.
  const int threads = WorkerTeam::shared().threads();
  // With 8 threads, 64 MiB of weights give tasks of 2 MiB. For 100000 bytes the quotient is only
  // 3125, so the floor of 16384 applies.
  const std::int64_t taskBytes = std::max<std::int64_t>(16384, totalBytes / (4 * threads));
  struct Part {
    std::size_t product;
    int n0, n1;
  };
  // The calling thread's list, which the tasks read from every thread.
  thread_local std::vector<Part> partList;
  // A lambda does not capture a thread_local variable: naming partList inside a task would reach
  // the worker's own list. The reference is captured and keeps meaning the caller's list.
  std::vector<Part>& parts = partList;
  parts.clear();
  for (std::size_t i = 0; i < count; ++i) {
    const int N = products[i].N;
    // The inner maximum avoids a division by zero for empty rows, and the limit of N is applied
    // before the value is narrowed to int.
    int rows = static_cast<int>(std::min<std::int64_t>(
        N,
        std::max<std::int64_t>(4, taskBytes / std::max<std::int64_t>(1, rowBytes(products[i])))));
    // Rounding up keeps every start at a multiple of 4. For 16384-byte tasks and rows of 3000
    // bytes, 5 rows become 8, and N = 20 is cut into [0, 8), [8, 16) and [16, 20).
    rows = (rows + 3) / 4 * 4;
    for (int n0 = 0; n0 < N; n0 += rows) parts.push_back({i, n0, std::min(N, n0 + rows)});
  }
  WorkerTeam::shared().parallelFor(parts.size(), [&](std::size_t t) {
    const Part& part = parts[t];
    const PreparedVectorProduct& p = products[part.product];
    if (p.quantized) {
      table.quantizedVectorProduct(p.q, part.n0, part.n1);
    } else {
      table.denseVectorProduct(p.dense, part.n0, part.n1);
    }
  });
}

void quantizedVectorProduct(const KernelTable& table, const RowsOf& x, int M, int K,
                            const QuantizedMatrix& w, int N, const ProductOutput& out) {
  VectorProjection p;
  p.quantized = true;
  p.q = w;
  p.N = N;
  p.out = out;
  vectorProducts(table, x, M, K, &p, 1);
}

void denseVectorProduct(const KernelTable& table, const RowsOf& x, int M, int K,
                        const DenseMatrix& w, int N, const ProductOutput& out) {
  // The quantized flag keeps its default here, and vectorProducts() must read that default as
  // dense.
  VectorProjection p;
  p.dense = w;
  p.N = N;
  p.out = out;
  vectorProducts(table, x, M, K, &p, 1);
}

void blockedProduct(const KernelTable& table, const RowsOf& a, int M, int K, const PanelMatrix& b,
                    int N, const ProductOutput& out) {
  const profile::Scope scope(b.source == PanelSource::quantizedRows ||
                                     b.source == PanelSource::quantizedColumns
                                 ? ProfileKind::quantizedProducts
                                 : ProfileKind::denseProducts);
  const int MR = table.tileRows, NR = table.tileColumns;
  // Set only for 4-bit weights packed by rows; 4-bit columns and other widths use the plain order
  // of A. blockedProducts() needs the same rule.
  const bool nibbleOrder = b.source == PanelSource::quantizedRows && b.quantized.bits == 4;
  thread_local std::vector<float> aBuffer;
  thread_local std::vector<float> biasBuffer;
  const float* bias = nullptr;
  if (out.bias) {
    // The NR spare floats keep a full-width read at the last strip inside the buffer: n0 is below
    // N, so n0 + NR stays below N + NR.
    float* wide = scratch(biasBuffer, static_cast<std::size_t>(N) + NR);
    table.widen(out.bias, out.biasType, N, wide);
    bias = wide;
  }
  // Packing A in chunks bounds its buffer whatever M is: with MR = 4, at most 64 rows are held at
  // a time.
  const int chunkPanels = 16;
  const int strips = (N + NR - 1) / NR;
  const int threads = WorkerTeam::shared().threads();
  float* packed = scratch(aBuffer, static_cast<std::size_t>(chunkPanels) * MR * K);
  for (int m0 = 0; m0 < M; m0 += chunkPanels * MR) {
    const int rows = std::min(chunkPanels * MR, M - m0);
    const int panels = (rows + MR - 1) / MR;
    // Packing is a parallel pass of its own because each strip of B is multiplied by panels that
    // other threads may have packed.
    WorkerTeam::shared().parallelFor(static_cast<std::size_t>(panels), [&](std::size_t p) {
      const int r0 = static_cast<int>(p) * MR;
      table.packA(a.data, a.type, a.stride, m0 + r0, std::min(MR, rows - r0), K, nibbleOrder,
                  packed + p * static_cast<std::size_t>(MR) * K);
    });
    // When there are few strips, each is also cut by rows to give about two tasks per thread. With
    // 8 threads, 3 strips get 6 parts each, and 40 strips get 1. The upper limit of panels leaves
    // no part empty.
    const int parts = std::clamp((2 * threads + strips - 1) / strips, 1, panels);
    WorkerTeam::shared().parallelFor(static_cast<std::size_t>(strips) * parts, [&](std::size_t t) {
      thread_local std::vector<float> bBuffer;
      const int strip = static_cast<int>(t) / parts;
      const int part = static_cast<int>(t) % parts;
      const int n0 = strip * NR;
      const int nr = std::min(NR, N - n0);
      float* panel = scratch(bBuffer, static_cast<std::size_t>(K) * NR);
      // The buffer belongs to the thread running the task, so parts of the same strip each pack it
      // again.
      table.packB(b, n0, nr, K, panel);
      // The integer division spreads the remainder and leaves no gaps: 16 panels in 6 parts are
      // cut at 0, 2, 5, 8, 10, 13 and 16.
      const int p0 = part * panels / parts, p1 = (part + 1) * panels / parts;
      multiplyStrip(table, K, packed, panel, p0, p1, rows, m0, n0, nr, bias ? bias + n0 : nullptr,
                    out);
    });
  }
}

// Runs several products that share K and N in two parallel passes: first the A of all jobs is
// packed, then every strip of every job is multiplied. A is not cut into chunks here, so the
// packed storage grows with the total number of rows; it is freed on return.
void blockedProducts(const KernelTable& table, const BlockedJob* jobs, std::size_t count, int K,
                     int N) {
  const profile::Scope scope(count > 0 && jobs[0].b.source == PanelSource::quantizedRows
                                 ? ProfileKind::quantizedProducts
                                 : ProfileKind::denseProducts);
  const int MR = table.tileRows, NR = table.tileColumns;
  // Where each job's row panels start in the packed A of all jobs.
  thread_local std::vector<int> firstPanels;
  std::vector<int>& first = firstPanels;
  first.assign(count + 1, 0);
  // With MR = 4, jobs of 5, 8 and 1 rows take 2, 2 and 1 panels, so the starts are 0, 2, 4 and the
  // total is 5. No panel mixes rows of two jobs.
  for (std::size_t j = 0; j < count; ++j) first[j + 1] = first[j] + (jobs[j].M + MR - 1) / MR;
  const int panels = first[count];
  std::vector<float> packedA(static_cast<std::size_t>(panels) * MR * K);
  float* packed = packedA.data();
  WorkerTeam::shared().parallelFor(static_cast<std::size_t>(panels), [&](std::size_t t) {
    const int p = static_cast<int>(t);
    // The search finds the first start beyond p, and the job before it owns the panel. With starts
    // 0, 2, 4, 5, panel 3 belongs to job 1 and begins at its row 4. A job without rows is skipped,
    // as its start equals the next one.
    const std::size_t j = static_cast<std::size_t>(std::upper_bound(first.begin(), first.end(), p) -
                                                   first.begin() - 1);
    const BlockedJob& job = jobs[j];
    const int r0 = (p - first[j]) * MR;
    const bool nibbleOrder =
        job.b.source == PanelSource::quantizedRows && job.b.quantized.bits == 4;
    table.packA(job.a.data, job.a.type, job.a.stride, r0, std::min(MR, job.M - r0), K, nibbleOrder,
                packed + t * static_cast<std::size_t>(MR) * K);
  });
  const int strips = (N + NR - 1) / NR;
  WorkerTeam::shared().parallelFor(count * strips, [&](std::size_t t) {
    thread_local std::vector<float> bBuffer;
    // Tasks are numbered job by job: with 3 strips, task 7 is strip 1 of job 2.
    const std::size_t j = t / strips;
    const BlockedJob& job = jobs[j];
    const int n0 = static_cast<int>(t % strips) * NR;
    const int nr = std::min(NR, N - n0);
    float* panel = scratch(bBuffer, static_cast<std::size_t>(K) * NR);
    table.packB(job.b, n0, nr, K, panel);
    // Each task widens just its own strip of the job's bias, so NR must not exceed 64. Entries
    // past nr stay zero.
    alignas(64) float bias[64] = {};
    if (job.out.bias)
      table.widen(offsetBy(job.out.bias, job.out.biasType, n0), job.out.biasType, nr, bias);
    // The pointer already stands at the job's first panel, so panels count from 0 and the output
    // row offset is 0.
    multiplyStrip(table, K, packed + static_cast<std::size_t>(first[j]) * MR * K, panel, 0,
                  first[j + 1] - first[j], job.M, 0, n0, nr, job.out.bias ? bias : nullptr,
                  job.out);
  });
}

}  // namespace cpu_kernels
