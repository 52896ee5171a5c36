#pragma once

#include <mlx/array.h>

namespace nn {

namespace mx = mlx::core;

// The rows of table (along its first axis) named by integer ids of any shape: ids.shape +
// table.shape[1:]. An id outside [0, rows) gives a row of zeros rather than a read beyond the
// table, whoever hands the ids in.
mx::array tableRows(const mx::array& table, const mx::array& ids);

}  // namespace nn
