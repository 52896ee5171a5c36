/*
 * Pins the behavior that cache classes inherit when they override nothing, together with the text
 * conversions used for saved meta state. A bare subclass shows the defaults and the fatal stops, a
 * table drives the integer parser past its limits, and two growing caches show the order in which
 * their arrays are joined. Nothing is shared between the tests.
 */
#include <gtest/gtest.h>

#include <limits>

#include "VantrelCommon/cache/KVCache.h"
#include "VantrelCommon/cache/KVCacheSimple.h"
#include "VantrelCommon/cache/tests/KVCacheTestSupport.h"

using namespace VantrelCommon;
using namespace kvcachetest;

namespace {

// A class without state of its own, to see the base class's defaults.
class PlainCache : public BaseKVCache {};

}  // namespace

TEST(KVCacheBase, FreshCacheDefaults) {
  PlainCache cache;
  EXPECT_EQ(cache.offset(), 0);
  EXPECT_TRUE(cache.ropeOffset().isScalar());
  EXPECT_EQ(cache.ropeOffset().scalarValue(), 0);
  EXPECT_TRUE(cache.state().empty());
  EXPECT_EQ(cache.metaState(), std::vector<std::string>{""});
  EXPECT_FALSE(cache.maxSize());
  // The return value is the number of positions really removed, which is 0 for a cache that holds
  // none.
  EXPECT_EQ(cache.trim(5), 0);
  for (int n : {0, 1, 1000}) EXPECT_EQ(cache.isTrimmableAfter(n), cache.isTrimmable());
  // What the getters returned may be set again. This lets a save and restore loop treat a cache
  // without state like the others.
  cache.setState({});
  cache.setMetaState({""});
  EXPECT_EQ(cache.metaState(), std::vector<std::string>{""});
}

TEST(KVCacheBaseDeathTest, FatalStopsCarryTheirTexts) {
  PlainCache cache;
  // The statement runs in a child process, so the parent's cache is unchanged for the next check.
  // The expected text is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(cache.update(encoded(0, 1), encoded(0, 1)),
               "update\\(keys:values:\\) must be implemented by subclass");
  EXPECT_DEATH(cache.copy(), "copy\\(\\) must be implemented by subclass");
  EXPECT_DEATH(cache.setState({encoded(0, 1)}), "This cache has no state but a state was set.");
  // A list of the wrong length stops the program just as unexpected content does.
  EXPECT_DEATH(cache.setMetaState({}), "This cache has no meta_state but a meta_state was set.");
  EXPECT_DEATH(cache.setMetaState({"x"}), "This cache has no meta_state but a meta_state was set.");
}

TEST(KVCacheBase, MetaStateIntegers) {
  struct Case {
    std::string text;
    std::optional<int64_t> value;
  };
  // An optional sign followed by digits is accepted, with no spaces, fractions or exponents. The
  // limits are those of int64_t, and a value one step beyond either end gives no result instead of
  // wrapping around.
  const std::vector<Case> cases = {
      {"42", 42},
      {"+42", 42},
      {"-7", -7},
      {" 42", std::nullopt},
      {"42 ", std::nullopt},
      {"4.2", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"1e3", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"-9223372036854775809", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parseMetaStateInteger(c.text), c.value) << "'" << c.text << "'";
  EXPECT_EQ(parseMetaStateUnsigned("18446744073709551615"), std::numeric_limits<uint64_t>::max());
  // A minus sign is tolerated if the value is zero; any other negative number is refused for the
  // unsigned type.
  EXPECT_EQ(parseMetaStateUnsigned("-000"), 0u);
  EXPECT_EQ(parseMetaStateUnsigned("-1"), std::nullopt);
  EXPECT_EQ(parseMetaStateUnsigned("18446744073709551616"), std::nullopt);
  EXPECT_EQ(parseMetaStateBool("true"), true);
  EXPECT_EQ(parseMetaStateBool("false"), false);
  EXPECT_EQ(parseMetaStateBool("True"), std::nullopt);
  EXPECT_EQ(metaStateOptionalInteger(std::nullopt), "None");
  EXPECT_EQ(metaStateInteger(-12), "-12");
}

TEST(KVCacheBase, CacheStateArraysConcatenatesCacheAfterCache) {
  EXPECT_TRUE(cacheStateArrays({}).empty());
  auto a = std::make_shared<KVCacheSimple>();
  auto b = std::make_shared<KVCacheSimple>();
  // The four arrays carry the different tags 1 to 4, so a swap of keys and values or of the two
  // caches would show up in the loop below.
  a->update(encoded(0, 3, 1), encoded(0, 3, 2));
  b->update(encoded(0, 3, 3), encoded(0, 3, 4));
  auto arrays = cacheStateArrays({a, b});
  // This has to stop the test on failure, since the loop indexes four entries.
  ASSERT_EQ(arrays.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(positionsOf(arrays[i], i + 1), range(0, 3)) << i;
}
