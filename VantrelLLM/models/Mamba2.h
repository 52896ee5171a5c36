#pragma once

// Mamba2 (model type "mamba2"): a pure state-space language model, an embedding, residual
// blocks of one Mamba-2 mixer each, a final RMS norm and an output head. The mixer is shared
// with the hybrid architectures (NemotronH, FalconH1, GraniteMoeHybrid), each describing its own
// shape as a Mamba2MixerLayout: input projection z | xBC | dt, a depthwise causal convolution
// whose last K − 1 inputs are kept in slot 0 of the layer's MambaCache, the chunked state-space
// scan with the recurrent state in slot 1, a gated RMS norm and the output projection.

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "VantrelCommon/cache/ArraysCache.h"
#include "VantrelCommon/kernels/StateSpaceScan.h"
#include "VantrelLLM/ConfigurationKeys.h"
#include "VantrelLLM/LLMModel.h"
#include "nn/Convolution.h"
#include "nn/Embedding.h"
#include "nn/Linear.h"
#include "nn/Normalization.h"

namespace VantrelLLM {

struct Mamba2Configuration {
  std::string modelType = "mamba2";  // "model_type"
  int numHeads = 0;                  // "num_heads"
  int headDim = 0;                   // "head_dim"
  int vocabSize = 0;                 // "vocab_size"
  int hiddenSize = 0;                // "hidden_size"
  int stateSize = 0;                 // "state_size"
  int numHiddenLayers = 0;           // "num_hidden_layers"
  float layerNormEpsilon = 1e-5f;    // "layer_norm_epsilon": gated norm and norm_f
  int convKernel = 0;                // "conv_kernel"
  int nGroups = 1;                   // "n_groups"
  bool useBias = false;              // "use_bias": in_proj and out_proj
  bool useConvBias = true;           // "use_conv_bias"
  bool tieWordEmbeddings = false;    // "tie_word_embeddings"
  std::vector<float> timeStepLimit = {0.0f, __builtin_inff()};  // "time_step_limit"
  int ssmStateSize = 0;  // "ssm_state_size", "state_size" when absent

  void checkConstructionLimits() const;

  static const ConfigurationKeys<Mamba2Configuration>& keys();
  static Mamba2Configuration decode(const json::Decoder& decoder);
  static constexpr std::string_view kTypeName = "Mamba2Configuration";
  void encode(json::Encoder& encoder) const;
};

// The shape of one Mamba-2 style mixer. I = heads·headDim, convolution width C = I + 2·G·N.
struct Mamba2MixerLayout {
  enum class Norm {
    gatedFirst,   // rms_norm(y·silu(z)) in groups of normGroupSize channels
    normedFirst,  // rms_norm(y)·silu(z) over all I channels
    none,         // y·silu(z)
  };
  int hiddenSize = 0;
  int heads = 0;
  int headDim = 0;
  int groups = 1;
  int stateSize = 0;
  int convKernel = 0;
  bool inputBias = false;   // in_proj
  bool outputBias = false;  // out_proj
  bool convBias = true;
  float normEps = 1e-5f;
  Norm norm = Norm::gatedFirst;
  int normGroupSize = 0;  // 0: all I channels
  TimeStepLimit timeStepLimit{0.0f, __builtin_inff()};
  int chunkSize = 256;
  // The scan and the stored window follow the cache's per-row lengths.
  bool followsLengths = false;
  // Each call adds its positions to the cache's offset.
  bool countsPositions = true;

  int intermediateSize() const { return heads * headDim; }
  int convDim() const { return intermediateSize() + 2 * groups * stateSize; }
  // Throws ModelFactoryError::invalidConfiguration "<context>: <problem>" for sizes no mixer can
  // be built from (heads·headDim other than the inner width given, heads not a multiple of the
  // groups, counts below 1).
  void check(const std::string& context, std::optional<int> innerWidth = std::nullopt) const;
};

// (min, max) from a list: both entries, one entry as the minimum with the given upper bound,
// none as (0, +infinity).
TimeStepLimit timeStepLimitOf(const std::vector<float>& limit, float upperWithOneEntry);

// The mixer's norm of y with the gate z, as its layout's Norm says: "weight" [I], ones.
class Mamba2RMSNormGated : public nn::Module {
 public:
  explicit Mamba2RMSNormGated(const Mamba2MixerLayout& layout);
  mx::array operator()(const mx::array& y, const mx::array& z) const;

  mx::array weight;
  float eps;
  int groupSize;  // channels normalized together
  bool normedFirst;
};

class Mamba2Mixer : public nn::Module {
 public:
  explicit Mamba2Mixer(const Mamba2MixerLayout& layout);
  // x [B, L, E], mask [B, L] (true: a real position), cache (slots replaced) -> [B, L, E].
  mx::array operator()(const mx::array& x, const std::optional<mx::array>& mask, MambaCache* cache);

  Mamba2MixerLayout layout;
  std::shared_ptr<nn::Linear> inProj;        // "in_proj" E -> I + C + H
  std::shared_ptr<nn::Conv1d> conv1d;        // "conv1d" depthwise, weight [C, K, 1]
  mx::array dtBias;                          // "dt_bias" [H]
  mx::array aLog;                            // "A_log" [H]
  mx::array d;                               // "D" [H]
  std::shared_ptr<Mamba2RMSNormGated> norm;  // "norm", absent with Norm::none
  std::shared_ptr<nn::Linear> outProj;       // "out_proj" I -> E

 private:
  mx::array convolve(const mx::array& xBC, const std::optional<mx::array>& mask, MambaCache* cache);
};

// The mixer's cache: the list entry as a MambaCache; another kind of cache is a KVCacheError
// (a mixer must not run without its state).
MambaCache* mambaCacheOf(const KVCachePtr& cache, const char* model);

// Checkpoint convolution weights [C, 1, K] as the layer holds them, [C, K, 1]; others unchanged.
Weights transposingConvolutionWeights(Weights weights);

class Mamba2ResidualBlock : public nn::Module {
 public:
  Mamba2ResidualBlock(const Mamba2MixerLayout& layout, int hiddenSize);
  mx::array operator()(const mx::array& h, const std::optional<mx::array>& mask, MambaCache* cache);

  std::shared_ptr<Mamba2Mixer> mixer;  // "mixer"
  std::shared_ptr<nn::RMSNorm> norm;   // "norm", epsilon 1e-5
};

class Mamba2Backbone : public nn::Module {
 public:
  explicit Mamba2Backbone(const Mamba2Configuration& configuration);
  mx::array operator()(const mx::array& tokens, const std::optional<KVCacheList>& cache);

  std::shared_ptr<nn::Embedding> embeddings;                 // "embeddings"
  std::vector<std::shared_ptr<Mamba2ResidualBlock>> layers;  // "layers"
  std::shared_ptr<nn::RMSNorm> normF;                        // "norm_f"
};

class Mamba2Model : public LLMModel {
 public:
  using LLMModel::operator();
  using LLMModel::sanitize;

  explicit Mamba2Model(const Mamba2Configuration& configuration);
  mx::array operator()(const mx::array& tokens, const std::optional<KVCacheList>& cache) override;
  // One MambaCache per layer; the parameters are not read.
  KVCacheList newCache(const std::optional<GenerateParameters>& parameters) override;
  Weights sanitize(Weights weights) override;
  std::vector<std::shared_ptr<nn::Module>> loraLayers() const override;

  Mamba2Configuration configuration;
  std::shared_ptr<Mamba2Backbone> backbone;  // "backbone"
  std::shared_ptr<nn::Linear> lmHead;        // "lm_head", untied only
};

}  // namespace VantrelLLM
