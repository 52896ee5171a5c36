#pragma once

// Keys for the random initial values of layers.

#include <mlx/array.h>

namespace nn {

namespace mx = mlx::core;

// The next key of the calling thread's random sequence, evaluated. The sequence makes each key by
// splitting the one before; a key nobody evaluates keeps the graph of every split before it (about
// 2 KB each), and a layer built to be loaded has its random values replaced unevaluated, so every
// model built would leave that much behind for the life of the thread.
mx::array nextRandomKey();

}  // namespace nn
