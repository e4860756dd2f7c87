// The work pool's whole-job runs (RunWorkPool): the worker slots it hands
// out, and the workers that have no job of their own helping with the
// shared work of those that do.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "work_pool.h"

namespace quillmere {
namespace {

struct SlotRecord {
  std::mutex lock;
  std::condition_variable arrived;
  int together;           // the slots that wait for one another
  std::vector<int> runs;  // a job's count of runs
  std::set<int> slots;
};

// Each job waits (a while, not for ever) until `together` slots have run
// one, so that every worker the pool lends the run takes a job.
void RecordSlot(void* work, int job, int worker) {
  SlotRecord* r = static_cast<SlotRecord*>(work);
  std::unique_lock<std::mutex> hold(r->lock);
  ++r->runs[job];
  r->slots.insert(worker);
  r->arrived.notify_all();
  r->arrived.wait_for(hold, std::chrono::seconds(10),
                      [r] { return static_cast<int>(r->slots.size()) >= r->together; });
}

// Slots index arrays of kMaxPoolWorkers (the bake tool's temporaries): none
// may reach it, however many workers are asked for. As many run at once as
// the pool has threads, and the caller.
TEST(WorkPool, EveryJobRunsOnceOnASlotBelowTheWorkers) {
  const struct {
    int jobs, workers;
  } kCases[] = {{1, 1}, {7, 3}, {3, 8}, {300, kMaxPoolWorkers}, {300, kMaxPoolWorkers + 40}};
  int threads = CountPoolThreads(false);
  for (const auto& c : kCases) {
    int slots = std::min(c.workers, kMaxPoolWorkers);
    SlotRecord record;
    record.together = std::min({slots, c.jobs, threads + 1});
    record.runs.assign(c.jobs, 0);
    RunWorkPool(c.jobs, c.workers, RecordSlot, &record);
    for (int job = 0; job < c.jobs; ++job) {
      EXPECT_EQ(record.runs[job], 1) << c.jobs << " jobs, " << c.workers << " workers, job " << job;
    }
    ASSERT_FALSE(record.slots.empty());
    EXPECT_GE(*record.slots.begin(), 0);
    EXPECT_LT(*record.slots.rbegin(), slots) << c.jobs << " jobs, " << c.workers << " workers";
    EXPECT_GE(static_cast<int>(record.slots.size()), record.together);
  }
}

struct HelpRecord {
  std::mutex lock;
  std::set<std::thread::id> threads;
  int units;
  std::vector<int> done;  // a unit's count of runs
};

// The first chunk waits (a while, not for ever) until another thread has
// taken one: with nobody to help, the job's own worker runs them all.
void RecordHelper(void* work, int first, int end) {
  HelpRecord* r = static_cast<HelpRecord*>(work);
  bool firstChunk;
  {
    std::lock_guard<std::mutex> hold(r->lock);
    firstChunk = r->threads.empty();
    r->threads.insert(std::this_thread::get_id());
    for (int u = first; u < end; ++u) ++r->done[u];
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (firstChunk && std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard<std::mutex> hold(r->lock);
      if (r->threads.size() > 1) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void ShareUnits(void* work, int, int) {
  HelpRecord* r = static_cast<HelpRecord*>(work);
  ShareWork(r->units, 1, RecordHelper, r);
}

// One file baked on every CPU: its block rows are shared, though the
// workers outnumber the jobs.
TEST(WorkPool, WorkersBeyondTheJobsHelpWithTheirSharedWork) {
  HelpRecord record;
  record.units = 64;
  record.done.assign(record.units, 0);
  RunWorkPool(1, 4, ShareUnits, &record);
  EXPECT_GT(record.threads.size(), 1u);
  for (int u = 0; u < record.units; ++u) EXPECT_EQ(record.done[u], 1) << "unit " << u;
}

}  // namespace
}  // namespace quillmere
