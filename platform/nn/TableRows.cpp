/*
 * Gathers table rows by id in array operations alone, so out-of-range ids are masked rather than
 * reported.
 */
#include "nn/TableRows.h"

#include <mlx/mlx.h>

namespace nn {

mx::array tableRows(const mx::array& table, const mx::array& ids) {
  mx::Shape shape = ids.shape();
  shape.insert(shape.end(), table.shape().begin() + 1, table.shape().end());
  const int rows = table.shape(0);
  // With no rows, even the substitute row 0 below would not exist.
  if (rows == 0) return mx::zeros(shape, table.dtype());
  // Compared in a type that holds the row count.
  const auto index = ids.itemsize() < 4 ? mx::astype(ids, mx::int32) : ids;
  const auto inside = mx::logical_and(mx::greater_equal(index, mx::array(0, index.dtype())),
                                      mx::less(index, mx::array(rows, index.dtype())));
  // Outside ids read row 0, which the last step then blanks.
  const auto gathered = mx::take(table, mx::where(inside, index, mx::zeros_like(index)), 0);
  mx::Shape insideShape = ids.shape();
  // Ids [2, 3] over a table [8, 64] give a mask [2, 3, 1], which broadcasts across each row.
  insideShape.resize(shape.size(), 1);
  return mx::where(mx::reshape(inside, insideShape), gathered, mx::zeros({}, table.dtype()));
}

}  // namespace nn
