#pragma once

// The sliding-window keys of the configurations that switch the window on with a flag (Qwen2,
// Qwen3): "use_sliding_window" (false), "sliding_window" (4096), "max_window_layers" (28) and
// "layer_types", appended to the keys a configuration reads before them. The record names the
// members useSlidingWindow, slidingWindow, maxWindowLayers and layerTypes.

#include <optional>
#include <string>
#include <vector>

#include "VantrelLLM/ConfigurationKeys.h"
#include "VantrelLLM/DenseDecoder.h"

namespace VantrelLLM {

template <class C>
ConfigurationKeys<C> withWindowKeys(ConfigurationKeys<C> keys) {
  keys.defaulted("use_sliding_window", &C::useSlidingWindow)
      .defaulted("sliding_window", &C::slidingWindow)
      .defaulted("max_window_layers", &C::maxWindowLayers)
      .optional("layer_types", &C::layerTypes);
  return keys;
}

// The window and sliding blocks of the record, as transformers decides them: none without
// use_sliding_window; else the blocks "layer_types" marks, or every block from
// max_window_layers on.
template <class C>
void applyWindowKeys(DecoderLayout& layout, const C& record) {
  if (!record.useSlidingWindow) return;
  layout.slidingWindow = record.slidingWindow;
  layout.slidingLayers =
      windowLayersOf(record.maxWindowLayers, record.layerTypes, record.hiddenLayers);
}

}  // namespace VantrelLLM
