#pragma once

// The ordered parallel execution machinery: every parallel job of qel runs through
// one of these three schedulers, under a memory budget, and its result is handed
// back in input order.
//
//  - run_ordered (ordered.hpp): a fixed job list on a caller-built pool; the
//    calling thread consumes results by job index (bzip2 and LZ4 decoding, ZIP
//    entry preparation).
//  - run_staged_ordered (staged.hpp): a fixed job list whose results are turned,
//    in order, into short second-stage tasks run by the same workers before any
//    new first-stage work (parallel gzip decoding).
//  - StreamingOrdered (streaming.hpp): an open-ended stream of jobs submitted and
//    taken on one thread, on a named pool of its own (the three encoders).
//
// Below them: the budget that admits jobs (budget.hpp), the worker side of the
// two fixed-list schedulers (job_runner.hpp) and the one loop that puts results
// back in job order (reorder.hpp).
//
// Every error that leaves them is InvalidConfiguration with one of the texts of
// pipeline_errors.hpp. No exception escapes a worker: a job that throws
// (std::bad_alloc included) gives back its memory charge, a failure is delivered
// in its place so nobody waits for it, and the run reports "parallel decoder
// worker panicked" once it has shut down.

#include "core/budget.hpp"
#include "core/ordered.hpp"
#include "core/pipeline_errors.hpp"
#include "core/reorder.hpp"
#include "core/staged.hpp"
#include "core/streaming.hpp"
#include "core/thread_pool.hpp"
