/*
 * Starts from bounds that cover the whole array and narrows just their last entries.
 */
#include "VantrelLLM/LastAxisSlice.h"

#include <mlx/ops.h>

namespace VantrelLLM {

mx::array lastAxisSlice(const mx::array& a, int begin, int end) {
  mx::Shape start(a.ndim(), 0), stop = a.shape();
  start.back() = begin;
  stop.back() = end;
  return mx::slice(a, start, stop);
}

}  // namespace VantrelLLM
