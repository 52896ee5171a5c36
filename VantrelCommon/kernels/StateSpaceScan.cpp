#include "VantrelCommon/kernels/StateSpaceScan.h"

#include <mlx/mlx.h>

#include <stdexcept>
#include <vector>

#include "cpu-kernels/Matmul.h"
#include "cpu-kernels/SsmStep.h"

namespace VantrelCommon {

namespace mx = mlx::core;

namespace {

// The step sizes with every padded position's set to 0: its decay is exp(0) and it feeds
// nothing, so the state runs through it unchanged.
mx::array validStepSizes(const SSMInputs& in) {
  mx::array dt = computeDt(in.dt, in.dtBias, in.timeStepLimit);
  std::optional<mx::array> valid;
  if (in.mask) valid = mx::astype(*in.mask, mx::bool_);
  if (in.lengths) {
    const int l = in.x.shape(1);
    auto inside = mx::less(mx::expand_dims(mx::arange(0, l, mx::int32), 0),
                           mx::expand_dims(mx::astype(*in.lengths, mx::int32), 1));
    valid = valid ? mx::logical_and(*valid, inside) : inside;
  }
  if (valid) dt = mx::where(mx::expand_dims(*valid, -1), dt, mx::array(0.0f));
  return dt;
}

mx::array rate(const mx::array& aLog) {
  return mx::negative(mx::exp(mx::astype(aLog, mx::float32)));
}

// The kernel step as array operations: inputs x, aLog, B, C, D, dt, state.
std::vector<mx::array> plainStep(const std::vector<mx::array>& in) {
  const mx::array &x = in[0], &B = in[2], &C = in[3], &dt = in[5], &state = in[6];
  const int b = x.shape(0), h = x.shape(2), dh = x.shape(3);
  const int r = h / B.shape(2);
  auto step = mx::reshape(dt, {b, h, 1, 1});
  auto dA = mx::exp(mx::multiply(mx::reshape(rate(in[1]), {1, h, 1, 1}), step));
  auto heads = [&](const mx::array& m) {
    return mx::expand_dims(mx::repeat(mx::squeeze(m, 1), r, 1), 2);  // [b, h, 1, n]
  };
  auto xs = mx::reshape(x, {b, h, dh, 1});
  auto fresh = mx::add(mx::multiply(dA, mx::astype(state, mx::float32)),
                       mx::multiply(mx::multiply(xs, step), heads(B)));
  auto y = mx::add(mx::sum(mx::multiply(fresh, heads(C)), -1),
                   mx::multiply(mx::reshape(x, {b, h, dh}),
                                mx::reshape(mx::astype(in[4], mx::float32), {1, h, 1})));
  return {mx::astype(mx::reshape(y, x.shape()), x.dtype()), mx::astype(fresh, state.dtype())};
}

// a[i] @ bT[i]ᵀ for every i of a [p, m, k] and bT [p, n, k]: [p, m, n]. Each product runs on
// the kernels' dense product where they serve it (the framework's batched product runs on its
// reference BLAS, one thread).
mx::array pairedProducts(const mx::array& a, const mx::array& bT) {
  auto plain = [](const std::vector<mx::array>& in) {
    return std::vector<mx::array>{mx::matmul(in[0], mx::transpose(in[1]))};
  };
  const int p = a.shape(0);
  std::vector<mx::array> products;
  products.reserve(static_cast<std::size_t>(p));
  for (int i = 0; i < p; ++i) {
    auto ai = mx::squeeze(mx::slice(a, {i, 0, 0}, {i + 1, a.shape(1), a.shape(2)}), 0);
    auto wi = mx::squeeze(mx::slice(bT, {i, 0, 0}, {i + 1, bT.shape(1), bT.shape(2)}), 0);
    auto product = cpu_kernels::linear(ai, wi, {}, plain);
    products.push_back(product ? *product : plain({ai, wi})[0]);
  }
  return mx::stack(products, 0);
}

}  // namespace

mx::array computeDt(const mx::array& dt, const mx::array& dtBias, TimeStepLimit limit) {
  auto biased = mx::add(mx::astype(dt, mx::float32), dtBias);
  auto positive = mx::logaddexp(biased, mx::array(0.0f));
  return mx::clip(positive, mx::array(limit.first), mx::array(limit.second));
}

mx::array segsum(const mx::array& x, const std::optional<mx::array>& mask) {
  const int t = x.shape(-1);
  mx::array v = x;
  if (mask) v = mx::multiply(v, mx::astype(mx::expand_dims(*mask, 1), v.dtype()));
  auto repeated = mx::repeat(mx::expand_dims(v, -1), t, -1);
  auto sums = mx::cumsum(mx::tril(repeated, -1), -2);
  if (!mask) return sums;
  auto m = mx::astype(*mask, mx::bool_);
  auto pairs =
      mx::logical_and(mx::reshape(m, {m.shape(0), 1, t, 1}), mx::reshape(m, {m.shape(0), 1, 1, t}));
  return mx::where(pairs, sums, mx::array(-__builtin_inff(), sums.dtype()));
}

std::pair<mx::array, mx::array> ssmAttn(const SSMInputs& in) {
  const mx::array& x = in.x;
  const int b = x.shape(0), l = x.shape(1), h = x.shape(2), dh = x.shape(3);
  const int g = in.B.shape(-2), n = in.B.shape(-1);
  const int r = h / g;
  if (l == 0 && !in.state) throw std::invalid_argument("SSM update did not produce a state");
  const mx::array dt = validStepSizes(in);
  const mx::array dtA = mx::multiply(dt, mx::reshape(rate(in.aLog), {1, 1, -1}));
  const mx::array dtx = mx::multiply(mx::reshape(dt, {b, l, h, 1}), x);
  const mx::Dtype stateType = in.state ? in.state->dtype() : x.dtype();
  std::optional<mx::array> state = in.state;
  std::vector<mx::array> ys;
  ys.reserve(static_cast<std::size_t>((l + in.step - 1) / in.step));
  for (int s = 0; s < l; s += in.step) {
    const int e = std::min(l, s + in.step), c = e - s;
    auto chunk = [&](const mx::array& a) {
      mx::Shape start(a.ndim(), 0), stop = a.shape();
      start[1] = s;
      stop[1] = e;
      return mx::slice(a, start, stop);
    };
    auto dtxC = chunk(dtx), dtAC = chunk(dtA), BC = chunk(in.B), CC = chunk(in.C);
    // Per batch row and group: C and B [c, n]; per batch row and head the products below.
    auto Cg = mx::reshape(mx::transpose(CC, {0, 2, 1, 3}), {b * g, c, n});
    auto Bg = mx::reshape(mx::transpose(BC, {0, 2, 1, 3}), {b * g, c, n});
    auto CB = mx::repeat(mx::reshape(pairedProducts(Cg, Bg), {b, g, c, c}), r, 1);  // [b, h, c, c]
    // Padded positions have no decay, so the last row is the decay to each row's end.
    auto decay = mx::exp(segsum(mx::swapaxes(dtAC, 1, 2)));  // [b, h, c, c]
    auto M = mx::reshape(mx::tril(mx::multiply(CB, decay), 0), {b * h, c, c});
    auto dtxT = mx::reshape(mx::transpose(dtxC, {0, 2, 3, 1}), {b * h, dh, c});
    auto yC = mx::swapaxes(mx::reshape(pairedProducts(M, dtxT), {b, h, c, dh}), 1, 2);
    auto toEnd = mx::transpose(mx::slice(decay, {0, 0, c - 1, 0}, {b, h, c, c}),
                               {0, 3, 1, 2});  // [b, c, h, 1]
    auto weighted =
        mx::reshape(mx::transpose(mx::multiply(dtxC, toEnd), {0, 2, 3, 1}), {b * g, r * dh, c});
    auto Bt = mx::reshape(mx::transpose(BC, {0, 2, 3, 1}), {b * g, n, c});
    auto next = mx::reshape(pairedProducts(weighted, Bt), {b, h, dh, n});
    if (state) {
      auto E = mx::exp(mx::cumsum(dtAC, -2));  // [b, c, h]
      auto last = mx::reshape(mx::slice(E, {0, c - 1, 0}, {b, c, h}), {b, h, 1, 1});
      next = mx::add(next, mx::multiply(last, *state));
      auto readOut = pairedProducts(Cg, mx::reshape(*state, {b * g, r * dh, n}));  // [bg, c, r·dh]
      readOut = mx::reshape(mx::transpose(mx::reshape(readOut, {b, g, c, r * dh}), {0, 2, 1, 3}),
                            {b, c, h, dh});
      yC = mx::add(yC, mx::multiply(mx::expand_dims(E, -1), readOut));
    }
    ys.push_back(mx::astype(yC, x.dtype()));
    state = mx::astype(next, stateType);
  }
  auto skip = mx::multiply(x, mx::reshape(in.D, {1, 1, h, 1}));
  auto y = ys.empty() ? skip : mx::add(mx::concatenate(ys, 1), skip);
  return {mx::astype(y, x.dtype()), *state};
}

std::pair<mx::array, mx::array> ssmUpdate(const SSMInputs& in) {
  if (in.x.shape(1) == 1 && in.state) {
    auto stepped = cpu_kernels::ssmStep(in.x, in.aLog, in.B, in.C, in.D, validStepSizes(in),
                                        *in.state, plainStep);
    if (stepped) return *stepped;
  }
  return ssmAttn(in);
}

}  // namespace VantrelCommon
