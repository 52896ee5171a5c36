#include "cpu-kernels/ProductDrivers.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "cpu-kernels/WorkerTeam.h"

namespace cpu_kernels {

namespace {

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
  if (buffer.size() < floats) buffer.resize(floats);
  return buffer.data();
}

// Row ranges for the vector products: a few tasks per thread, each a multiple of 4 rows and
// long enough to pay for its dispatch.
struct RowSplit {
  int tasks;
  int rowsPerTask;
};

RowSplit splitRows(int N, std::int64_t bytesPerRow) {
  const int threads = WorkerTeam::shared().threads();
  const std::int64_t minRows =
      std::max<std::int64_t>(4, 16384 / std::max<std::int64_t>(1, bytesPerRow));
  int tasks = static_cast<int>(std::min<std::int64_t>(4 * threads, (N + minRows - 1) / minRows));
  tasks = std::max(tasks, 1);
  int rows = (N + tasks - 1) / tasks;
  rows = (rows + 3) / 4 * 4;
  return {(N + rows - 1) / rows, rows};
}

}  // namespace

void quantizedVectorProduct(const KernelTable& table, const RowsOf& x, int M, int K,
                            const QuantizedMatrix& w, int N, const ProductOutput& out) {
  thread_local std::vector<float> buffer;
  const int groups = K / w.groupSize;
  float* prepared = scratch(buffer, static_cast<std::size_t>(M) * (K + groups));
  float* sums = prepared + static_cast<std::size_t>(M) * K;
  table.prepareQuantizedInput(x.data, x.type, x.stride, M, K, w.bits, w.groupSize, prepared, sums);
  QuantizedVectorProduct args;
  args.w = w;
  args.K = K;
  args.M = M;
  args.x = prepared;
  args.xSums = sums;
  args.out = out;
  const RowSplit split = splitRows(N, w.rowBytes);
  WorkerTeam::shared().parallelFor(static_cast<std::size_t>(split.tasks), [&](std::size_t t) {
    const int n0 = static_cast<int>(t) * split.rowsPerTask;
    table.quantizedVectorProduct(args, n0, std::min(N, n0 + split.rowsPerTask));
  });
}

void denseVectorProduct(const KernelTable& table, const RowsOf& x, int M, int K,
                        const DenseMatrix& w, int N, const ProductOutput& out) {
  thread_local std::vector<float> buffer;
  float* wide = scratch(buffer, static_cast<std::size_t>(M) * K);
  const float* xs = static_cast<const float*>(x.data);
  if (x.type != ElementType::float32 || x.stride != K) {
    // Each row widened once: the product reads float32 rows.
    for (int m = 0; m < M; ++m) {
      table.widen(offsetBy(x.data, x.type, m * x.stride), x.type, K,
                  wide + static_cast<std::size_t>(m) * K);
    }
    xs = wide;
  }
  DenseVectorProduct args;
  args.w = w;
  args.K = K;
  args.M = M;
  args.x = xs;
  args.out = out;
  const RowSplit split = splitRows(N, K * static_cast<std::int64_t>(elementBytes(w.type)));
  WorkerTeam::shared().parallelFor(static_cast<std::size_t>(split.tasks), [&](std::size_t t) {
    const int n0 = static_cast<int>(t) * split.rowsPerTask;
    table.denseVectorProduct(args, n0, std::min(N, n0 + split.rowsPerTask));
  });
}

void blockedProduct(const KernelTable& table, const RowsOf& a, int M, int K, const PanelMatrix& b,
                    int N, const ProductOutput& out) {
  const int MR = table.tileRows, NR = table.tileColumns;
  const bool nibbleOrder = b.source == PanelSource::quantizedRows && b.quantized.bits == 4;
  thread_local std::vector<float> aBuffer;
  thread_local std::vector<float> biasBuffer;
  const float* bias = nullptr;
  if (out.bias) {
    float* wide = scratch(biasBuffer, static_cast<std::size_t>(N) + NR);
    table.widen(out.bias, out.biasType, N, wide);
    bias = wide;
  }
  const int chunkPanels = 16;
  const int strips = (N + NR - 1) / NR;
  const int threads = WorkerTeam::shared().threads();
  float* packed = scratch(aBuffer, static_cast<std::size_t>(chunkPanels) * MR * K);
  for (int m0 = 0; m0 < M; m0 += chunkPanels * MR) {
    const int rows = std::min(chunkPanels * MR, M - m0);
    const int panels = (rows + MR - 1) / MR;
    WorkerTeam::shared().parallelFor(static_cast<std::size_t>(panels), [&](std::size_t p) {
      const int r0 = static_cast<int>(p) * MR;
      table.packA(a.data, a.type, a.stride, m0 + r0, std::min(MR, rows - r0), K, nibbleOrder,
                  packed + p * static_cast<std::size_t>(MR) * K);
    });
    const int parts = std::clamp((2 * threads + strips - 1) / strips, 1, panels);
    WorkerTeam::shared().parallelFor(static_cast<std::size_t>(strips) * parts, [&](std::size_t t) {
      thread_local std::vector<float> bBuffer;
      const int strip = static_cast<int>(t) / parts;
      const int part = static_cast<int>(t) % parts;
      const int n0 = strip * NR;
      const int nr = std::min(NR, N - n0);
      float* panel = scratch(bBuffer, static_cast<std::size_t>(K) * NR);
      table.packB(b, n0, nr, K, panel);
      const int p0 = part * panels / parts, p1 = (part + 1) * panels / parts;
      for (int p = p0; p < p1; ++p) {
        const int r0 = p * MR;
        TileOutput tile;
        tile.outType = out.type;
        tile.outStride = out.stride;
        tile.out = offsetBy(out.data, out.type, (m0 + r0) * out.stride + n0);
        tile.bias = bias ? bias + n0 : nullptr;
        if (out.residual.data) {
          tile.residual = out.residual;
          tile.residual.data =
              offsetBy(out.residual.data, out.residual.type, (m0 + r0) * out.residual.stride + n0);
        }
        table.multiplyTile(K, packed + static_cast<std::size_t>(p) * MR * K, panel,
                           std::min(MR, rows - r0), nr, tile);
      }
    });
  }
}

}  // namespace cpu_kernels
