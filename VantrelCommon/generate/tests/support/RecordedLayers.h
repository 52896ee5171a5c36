#pragma once

// Layers whose work the array framework runs as one operation each, recording the order in which
// they begin and whether a stop had been requested when each began. One layer may request the
// stop itself as it begins, so that a test stops a pass inside it at a known layer, whatever the
// machine's speed.

#include <mlx/allocator.h>
#include <mlx/backend/cpu/encoder.h>
#include <mlx/mlx.h>
#include <mlx/primitives.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <vector>

namespace test_support {

class LayerRecord {
 public:
  // stopAt: the layer that requests the stop as it begins (at every pass it runs in).
  explicit LayerRecord(std::optional<int> stopAt = std::nullopt) : stopAt_(stopAt) {}

  std::stop_token token() const { return source_.get_token(); }

  // Called from the framework's worker as a layer's work begins.
  void began(int layer) {
    const std::lock_guard lock(mutex_);
    ran_.push_back(layer);
    if (source_.stop_requested()) ++begunAfterStop_;
    if (stopAt_ == layer) source_.request_stop();
  }

  // The layers in the order they began, over every pass.
  std::vector<int> ran() const {
    const std::lock_guard lock(mutex_);
    return ran_;
  }
  // How many layers began once the stop had been requested.
  int begunAfterStop() const {
    const std::lock_guard lock(mutex_);
    return begunAfterStop_;
  }

 private:
  std::optional<int> stopAt_;
  std::stop_source source_;
  mutable std::mutex mutex_;
  std::vector<int> ran_;
  int begunAfterStop_ = 0;
};

// x unchanged, as the work of one layer that tells the record when it begins.
class RecordedLayer : public mlx::core::Primitive {
 public:
  RecordedLayer(mlx::core::Stream stream, int layer, std::shared_ptr<LayerRecord> record)
      : mlx::core::Primitive(stream), layer_(layer), record_(std::move(record)) {}

  void eval_cpu(const std::vector<mlx::core::array>& inputs,
                std::vector<mlx::core::array>& outputs) override {
    const auto& in = inputs[0];
    auto& out = outputs[0];
    out.set_data(mlx::core::allocator::malloc(out.nbytes()));
    auto& encoder = mlx::core::cpu::get_command_encoder(stream());
    encoder.set_input_array(in);
    encoder.set_output_array(out);
    encoder.dispatch([src = in.data<void>(), dst = out.data<void>(), bytes = out.nbytes(),
                      layer = layer_, record = record_] {
      record->began(layer);
      std::memcpy(dst, src, bytes);
    });
  }
  void eval_gpu(const std::vector<mlx::core::array>&, std::vector<mlx::core::array>&) override {
    throw std::runtime_error("RecordedLayer has no GPU implementation");
  }
  const char* name() const override { return "RecordedLayer"; }
  bool is_equivalent(const mlx::core::Primitive& other) const override {
    const auto& o = static_cast<const RecordedLayer&>(other);
    return o.layer_ == layer_ && o.record_ == record_;
  }

 private:
  int layer_;
  std::shared_ptr<LayerRecord> record_;
};

// x through the recorded layer `layer` (x contiguous: copied as it lies in memory).
inline mlx::core::array recordedLayer(const mlx::core::array& x, int layer,
                                      std::shared_ptr<LayerRecord> record) {
  namespace mx = mlx::core;
  const mx::array in = mx::contiguous(x);
  return mx::array(in.shape(), in.dtype(),
                   std::make_shared<RecordedLayer>(mx::to_stream(mx::StreamOrDevice{}), layer,
                                                   std::move(record)),
                   {in});
}

}  // namespace test_support
