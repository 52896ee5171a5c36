#pragma once

// The limits of the render running on the calling thread: the text it may build, the items a
// list may hold, the work it may do, and its cancellation. Printing, iterating and comparing
// values charge their work here without a renderer at hand; outside a render nothing is counted.

#include <cstddef>

#include "jinja/RenderOptions.h"

namespace jinja::detail {

class Budget {
 public:
  // Becomes the calling thread's budget until destroyed; keep it on that thread.
  explicit Budget(const RenderOptions& options);
  ~Budget();
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // A unit of work takes some tens of nanoseconds: an item walked or compared is one, four bytes
  // of text looked at or built are one, a loop iteration and a call are more.
  static constexpr std::size_t kIterationUnits = 10;
  static constexpr std::size_t kCallUnits = 50;

  // Charges units of work: fails past the limit, throws RenderCancelled once cancelled.
  static void charge(std::size_t units);
  // Text of `bytes` was looked at or copied.
  static void chargeText(std::size_t bytes) {
    if (bytes >= kBytesPerUnit) {
      charge(bytes / kBytesPerUnit);
    }
  }
  // Fails when a string of `bytes` would pass the output limit.
  static void checkText(std::size_t bytes);
  // Before building a string of `bytes`: checks it against the output limit and charges it.
  static void reserveText(std::size_t bytes) {
    checkText(bytes);
    chargeText(bytes);
  }
  // Fails when a list of `count` items would pass the item limit.
  static void checkItems(std::size_t count);
  // Largest string the render may build.
  static std::size_t maxText();

 private:
  static constexpr std::size_t kBytesPerUnit = 4;
  const RenderOptions& options_;
  std::size_t work_ = 0;
  Budget* previous_;
};

}  // namespace jinja::detail
