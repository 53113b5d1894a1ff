#include "platform/llm/compute_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace kavrin::llm {
namespace {

// Many short jobs back to back, as a decoding step issues them: every index of
// every job is visited exactly once and each job is whole when it returns.
TEST(ComputePool, EveryPieceRunsOnceAndJobsDoNotOverlap) {
  for (unsigned threads : {1u, 3u, 8u}) {
    ComputePool pool(threads);
    std::vector<std::atomic<int>> hits(1000);
    for (int job = 0; job < 2000; ++job) {
      const size_t count = 1 + static_cast<size_t>(job) % hits.size();
      const size_t grain = 1 + static_cast<size_t>(job) % 7;
      pool.parallel_for(count, grain, [&](size_t begin, size_t end) {
        ASSERT_LE(end, count);
        for (size_t i = begin; i < end; ++i) hits[i].fetch_add(1, std::memory_order_relaxed);
      });
      for (size_t i = 0; i < hits.size(); ++i) {
        ASSERT_EQ(hits[i].load(), i < count ? 1 : 0) << "job " << job << ", index " << i;
        hits[i].store(0);
      }
    }
  }
}

// Counts past what one job's cursor holds are run as several jobs.
TEST(ComputePool, JobsOfMorePiecesThanOneCursorHoldsVisitEveryIndexOnce) {
  ComputePool pool(4);
  for (size_t count : {size_t{65535}, size_t{65536}, size_t{65537}, size_t{200003}}) {
    std::vector<std::atomic<uint8_t>> hits(count);
    pool.parallel_for(count, 1, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) hits[i].fetch_add(1, std::memory_order_relaxed);
    });
    size_t wrong = 0;
    for (auto& h : hits) wrong += h.load() != 1;
    EXPECT_EQ(wrong, 0u) << count;
  }
}

TEST(ComputePool, RunGivesEveryIndexOnce) {
  ComputePool pool(4);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::atomic<int>> seen(4);
    pool.run([&](unsigned index, unsigned count) {
      EXPECT_EQ(count, 4u);
      seen[index].fetch_add(1);
    });
    for (auto& s : seen) ASSERT_EQ(s.load(), 1);
  }
}

}  // namespace
}  // namespace kavrin::llm
