// Per-job overhead of the pipelines with trivial jobs: what a job costs beyond
// its own work (claim, complete, channel message, in-order take, retire).
//
//   bench_pipeline_bench --benchmark_filter=RunOrdered
//
// The "per_job" counter is wall time per job (shown in seconds; 1e-06 = 1 us);
// "cpu_per_job" is the user+system time of the whole process per job, every
// thread counted, so that a spin that buys wall time with cores shows.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "core/pipeline.hpp"

namespace {

using namespace qel;
using namespace qel::pipeline;

constexpr std::size_t kJobs = 100000;

std::vector<Job<std::uint64_t>> trivial_jobs(std::size_t n, std::uint64_t reserve) {
  std::vector<Job<std::uint64_t>> jobs;
  jobs.reserve(n);
  for (std::size_t i = 0; i < n; ++i) jobs.push_back(Job<std::uint64_t>{i, i, reserve});
  return jobs;
}

// User+system seconds of the whole process so far.
double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

// Sets the counters of a benchmark that ran `jobs` jobs per iteration and
// started at process CPU time `cpu_start`.
void per_job_counter(benchmark::State& state, std::size_t jobs, double cpu_start) {
  const double total = static_cast<double>(jobs) * static_cast<double>(state.iterations());
  state.counters["cpu_per_job"] = benchmark::Counter((process_cpu_seconds() - cpu_start) / total);
  state.counters["per_job"] = benchmark::Counter(static_cast<double>(jobs) * static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetItemsProcessed(static_cast<std::int64_t>(jobs) * state.iterations());
}

// Args: threads, in-flight cap (0 = threads + 2, as the LZ4 decoder passes).
void BM_RunOrderedTrivial(benchmark::State& state) {
  const auto threads = static_cast<std::size_t>(state.range(0));
  const std::uint64_t cap = state.range(1) == 0 ? threads + 2 : static_cast<std::uint64_t>(state.range(1));
  auto pool = ThreadPool::create(threads, "qel-bench");
  if (!pool) {
    state.SkipWithError("pool");
    return;
  }
  auto jobs = trivial_jobs(kJobs, 64);
  const double cpu_start = process_cpu_seconds();
  for (auto _ : state) {
    auto r = run_ordered(
        *pool, jobs, std::uint64_t{1} << 30, cap, [](const std::uint64_t& x) -> Result<std::uint64_t> { return x * 3; },
        [](const std::uint64_t&) { return std::uint64_t{8}; },
        [&](OrderedResults<std::uint64_t>& results) -> Result<std::uint64_t> {
          std::uint64_t sum = 0;
          for (const auto& job : jobs) {
            auto v = results.take(job.index);
            if (!v) return fail(v.error());
            sum += *v;
          }
          return sum;
        });
    if (!r) state.SkipWithError("run failed");
    benchmark::DoNotOptimize(r);
  }
  per_job_counter(state, kJobs, cpu_start);
}
BENCHMARK(BM_RunOrderedTrivial)
    ->ArgNames({"threads", "cap"})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({4, 0})
    ->Args({8, 0})
    ->Args({8, 64})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The staged pipeline, consumer in lockstep as the gzip driver is at worst:
// take primary, submit its stage task, take the stage result when T - 1 wait.
void BM_RunStagedTrivial(benchmark::State& state) {
  const auto workers = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t kStaged = 20000;
  auto jobs = trivial_jobs(kStaged, 64);
  const double cpu_start = process_cpu_seconds();
  for (auto _ : state) {
    auto r = run_staged_ordered<std::uint64_t>(
        jobs, std::uint64_t{1} << 30, 2 * (workers + 2), workers,
        [](const std::uint64_t& x) -> Result<std::uint64_t> { return x; },
        [](const std::uint64_t&) { return std::uint64_t{8}; },
        [](std::uint64_t&& t) -> Result<std::uint64_t> { return t + 1; },
        [&](StagedResults<std::uint64_t, std::uint64_t, std::uint64_t>& res) -> Result<std::uint64_t> {
          std::uint64_t sum = 0, next_stage = 0, waiting = 0;
          for (const auto& job : jobs) {
            auto p = res.take_primary(job.index);
            if (!p) return fail(p.error());
            if (auto e = res.submit(job.index, p->charge, *p->result); !e) return fail(e.error());
            if (waiting + 1 < workers) {
              ++waiting;
            } else {
              auto q = res.take_stage(next_stage++);
              if (!q) return fail(q.error());
              sum += *q;
            }
          }
          while (next_stage < jobs.size()) {
            auto q = res.take_stage(next_stage++);
            if (!q) return fail(q.error());
            sum += *q;
          }
          return sum;
        });
    if (!r) state.SkipWithError("run failed");
    benchmark::DoNotOptimize(r);
  }
  per_job_counter(state, kStaged, cpu_start);
}
BENCHMARK(BM_RunStagedTrivial)->ArgName("workers")->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The streaming pipeline as the encoders drive it: make room, then submit.
void BM_StreamingTrivial(benchmark::State& state) {
  const auto workers = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t kStream = 50000;
  const double cpu_start = process_cpu_seconds();
  for (auto _ : state) {
    auto p = StreamingOrdered<std::uint64_t>::create(workers, std::uint64_t{1} << 30, "qel-bench");
    if (!p) {
      state.SkipWithError("pool");
      return;
    }
    std::uint64_t sum = 0;
    for (std::uint64_t i = 0; i < kStream; ++i) {
      while (!p->has_room(64)) sum += *p->take_next();
      if (!p->submit(64, [i] { return i; })) state.SkipWithError("submit");
    }
    while (p->next_take() < p->next_submit()) sum += *p->take_next();
    benchmark::DoNotOptimize(sum);
  }
  per_job_counter(state, kStream, cpu_start);
}
BENCHMARK(BM_StreamingTrivial)->ArgName("workers")->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// Calibration for the figures above: one round trip of a token between two
// threads through a mutex and condition variable (two wake-ups), the least a
// blocking hand-off costs on this machine under its current load.
void BM_HandoffRoundTrip(benchmark::State& state) {
  std::mutex m;
  std::condition_variable cv;
  int turn = 0;  // 0: main's turn, 1: partner's turn, 2: stop
  std::thread partner([&] {
    std::unique_lock lock(m);
    for (;;) {
      cv.wait(lock, [&] { return turn != 0; });
      if (turn == 2) return;
      turn = 0;
      cv.notify_all();
    }
  });
  for (auto _ : state) {
    std::unique_lock lock(m);
    turn = 1;
    cv.notify_all();
    cv.wait(lock, [&] { return turn == 0; });
  }
  {
    std::lock_guard lock(m);
    turn = 2;
    cv.notify_all();
  }
  partner.join();
}
BENCHMARK(BM_HandoffRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
