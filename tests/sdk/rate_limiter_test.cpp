/*
 * Checks that OrvRateLimiter hands back exactly the rate last set, directly and through the client
 * layer's RateLimiter interface, and that RateFromLimit narrows a 64-bit limit to a signed 32-bit
 * rate. The last test reads and writes one limiter from several threads at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "sdk/OrvRateLimiter.h"

namespace {

TEST(OrvRateLimiterTest, StartsUnlimited) {
  OrvRateLimiter limiter;
  EXPECT_EQ(limiter.Rate(), 0);
}

TEST(OrvRateLimiterTest, StoresEveryRateUnchecked) {
  const int rates[] = {100, 0, 1, -1, INT32_MAX, INT32_MIN, 50};
  OrvRateLimiter limiter;
  for (int rate : rates) {
    limiter.setRate(rate);
    EXPECT_EQ(limiter.Rate(), rate);
  }
}

TEST(OrvRateLimiterTest, WorksThroughTheClientLayerInterface) {
  std::shared_ptr<AlibabaCloud::OSS::RateLimiter> limiter = std::make_shared<OrvRateLimiter>();
  limiter->setRate(100);
  EXPECT_EQ(limiter->Rate(), 100);
}

TEST(RateFromLimitTest, KeepsOnlyTheLowThirtyTwoBitsAsASignedRate) {
  struct Case {
    uint64_t limit;
    int32_t rate;
  };
  // The upper half is dropped and bit 31 becomes the sign: 2^32 + 100 gives 100, and 0x80000000
  // gives INT32_MIN.
  const Case cases[] = {
      {0, 0},
      {100, 100},
      {(1ULL << 32) + 100, 100},
      {1ULL << 32, 0},
      {0x7FFFFFFFULL, INT32_MAX},
      {0x80000000ULL, INT32_MIN},
      {0xFFFFFFFFULL, -1},
      {UINT64_MAX, -1},
      {static_cast<uint64_t>(int64_t{-5}), -5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(orv::sdk::RateFromLimit(c.limit), c.rate) << "limit " << c.limit;
  }
}

// Host threads change the rate while transfer threads read it; a reader only
// ever sees one of the values written.
TEST(OrvRateLimiterTest, ReadersSeeOnlyWrittenRatesWhileTheRateChanges) {
  OrvRateLimiter limiter;
  limiter.setRate(100);
  std::atomic<bool> done{false};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const int rate = limiter.Rate();
        // Runs on the reader threads, so a bad value is only counted here and asserted once, after
        // the joins.
        if (rate != 100 && rate != 50 && rate != 0) unexpected.fetch_add(1);
      }
    });
  }
  // Cycles through 0, 50 and 100, the same three values the readers accept; changing one list
  // means changing the other.
  for (int i = 0; i < 20000; ++i) limiter.setRate(i % 3 == 0 ? 0 : (i % 3 == 1 ? 50 : 100));
  done.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(unexpected.load(), 0);
}

}  // namespace
