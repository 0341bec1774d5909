/*
 * Runs each of the three pipeline entry points once with simple integer work: run_ordered on a
 * ThreadPool, run_staged_ordered with primary jobs followed by stage tasks, and StreamingOrdered
 * with submitted tasks taken back in submission order.
 */
#include <gtest/gtest.h>

#include "core/pipeline.hpp"

using namespace qel;
using namespace qel::pipeline;

TEST(PipelineSmoke, OrderedStagedStreaming) {
  auto pool = ThreadPool::create(4, "qel-test");
  ASSERT_TRUE(pool);
  std::vector<Job<int>> jobs;
  for (int i = 0; i < 100; ++i) jobs.push_back({i, static_cast<uint64_t>(i), 10});
  auto r = run_ordered(
      *pool, jobs, 100, 6, [](const int& x) -> Result<int> { return x * 2; }, [](const int&) { return 5u; },
      [](OrderedResults<int>& res) -> Result<long> {
        long s = 0;
        for (uint64_t i = 0; i < 100; ++i) {
          auto v = res.take(i);
          if (!v) return fail(v.error());
          s += *v;
        }
        return s;
      });
  ASSERT_TRUE(r) << r.error().message();
  // Each of the 100 jobs doubles its index: 2 * (0 + ... + 99) = 9900.
  EXPECT_EQ(*r, 9900);

  // Three workers; the consumer takes each primary result, passes it and its charge on as a stage
  // task adding one, then takes the stage result, which sums to 1 + ... + 100 = 5050.
  auto st = run_staged_ordered<int>(
      jobs, 100, 6, 3, [](const int& x) { return x; }, [](const int&) { return 1u; },
      [](int&& t) -> Result<int> { return t + 1; },
      [](StagedResults<int, int, int>& res) -> Result<long> {
        long s = 0;
        for (uint64_t i = 0; i < 100; ++i) {
          auto p = res.take_primary(i);
          if (!p) return fail(p.error());
          auto sub = res.submit(i, p->charge, *p->result);
          if (!sub) return fail(sub.error());
          auto q = res.take_stage(i);
          if (!q) return fail(q.error());
          s += *q;
        }
        return s;
      });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(*st, 5050);

  // Three tasks are submitted, each returning its position, and come back from take_next as 0, 1,
  // 2.
  auto so = StreamingOrdered<int>::create(3, 100, "qel-deflate");
  ASSERT_TRUE(so);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(so->submit(10, [i] { return i; }));
  for (int i = 0; i < 3; ++i) {
    auto v = so->take_next();
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, i);
  }
}
