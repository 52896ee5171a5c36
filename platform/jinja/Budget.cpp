/*
 * Keeps a chain of budgets per thread, linked through previous_, with the innermost one as the
 * target of the static calls. Without one, charge and the two checks return at once and maxText
 * gives the largest size_t. charge adds to a running total, while checkText and checkItems compare
 * a single size and store nothing.
 */
#include "jinja/Budget.h"

#include <algorithm>
#include <limits>
#include <string>

#include "jinja/TemplateError.h"
#include "jinja/Value.h"

namespace jinja::detail {
namespace {

thread_local Budget* current = nullptr;

}  // namespace

Budget::Budget(const RenderOptions& options) : options_(options), previous_(current) {
  current = this;
}

Budget::~Budget() {
  current = previous_;
}

void Budget::charge(std::size_t units) {
  Budget* b = current;
  if (b == nullptr) {
    return;
  }
  if (b->options_.stopToken.stop_requested()) {
    throw RenderCancelled("rendering was cancelled", 0);
  }
  const std::size_t limit = b->options_.maxWork;
  // Subtracting from the limit avoids the overflow that adding units to work_ could cause: with a
  // limit of 100 and 95 used, 5 units pass and 6 fail.
  if (units > limit - std::min(limit, b->work_)) {
    b->work_ = limit;
    fail("rendering exceeds the limit of " + std::to_string(limit) +
         " units of work (calls, loop iterations, items and text)");
  }
  b->work_ += units;
}

void Budget::checkText(std::size_t bytes) {
  if (current != nullptr && bytes > current->options_.maxOutputBytes) {
    fail("output exceeds the limit of " + std::to_string(current->options_.maxOutputBytes) +
         " bytes");
  }
}

void Budget::checkItems(std::size_t count) {
  if (current == nullptr) {
    return;
  }
  // Lists are bounded along with the output: a value costs more than a byte.
  const std::size_t limit = std::max<std::size_t>(current->options_.maxOutputBytes / 16, 1024);
  if (count > limit) {
    fail("a list exceeds the limit of " + std::to_string(limit) + " items");
  }
}

std::size_t Budget::maxText() {
  return current != nullptr ? current->options_.maxOutputBytes
                            : std::numeric_limits<std::size_t>::max();
}

}  // namespace jinja::detail
