/*
 * Takes one key from the default sequence and forces it immediately.
 */
#include "nn/RandomKey.h"

#include <mlx/random.h>
#include <mlx/transforms.h>

namespace nn {

mx::array nextRandomKey() {
  mx::array key = mx::random::KeySequence::default_().next();
  mx::eval(key);
  return key;
}

}  // namespace nn
