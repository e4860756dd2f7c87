#include "work_pool.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>

namespace quillmere {
namespace {

// Work inside one job, taken in chunks by its own worker and any idle one.
struct PoolSplit {
  int units, chunk;
  WorkRange run;
  void* work;
  std::atomic<int> next, finished;
  int helpers;  // idle workers inside it, under the pool's lock
};

struct WorkerStart {
  WorkPool* pool;
  int slot;
};

}  // namespace

struct WorkPool {
  std::mutex lock;
  // Workers wait here for a job the gate allows, a split to help with or
  // the end; a job's worker waits here for its split's helpers.
  std::condition_variable wake;
  int jobs;
  int nextJob;    // under lock
  int running;    // jobs being run, under lock
  bool stopping;  // under lock
  PoolJob run;
  PoolGate gate;
  void* work;
  PoolSplit* splits[kMaxPoolWorkers];  // open splits, under lock
  int splitCount;
  bool background;  // its workers yield to every other thread
  pthread_t threads[kMaxPoolWorkers];
  WorkerStart starts[kMaxPoolWorkers];
  int threadCount;
};

namespace {

// The pool whose worker this thread is, if any: its splits are shared.
thread_local WorkPool* t_pool = nullptr;

// Starting a thread costs tens of microseconds; so does waking one.
const int kMaxSpreadThreads = 64;

// Takes chunks until none are left.
void TakeChunks(PoolSplit* split) {
  for (;;) {
    int first = split->next.fetch_add(split->chunk);
    if (first >= split->units) return;
    int end = std::min(split->units, first + split->chunk);
    split->run(split->work, first, end);
    split->finished.fetch_add(end - first);
  }
}

PoolSplit* OpenSplit(WorkPool* pool) {
  for (int i = 0; i < pool->splitCount; ++i) {
    if (pool->splits[i]->next.load() < pool->splits[i]->units) return pool->splits[i];
  }
  return nullptr;
}

bool MayStart(WorkPool* pool) {
  return !pool->stopping && pool->nextJob < pool->jobs &&
         (!pool->gate || pool->gate(pool->work, pool->nextJob));
}

// A worker's life: jobs in order while the gate allows, chunks of others'
// jobs while it does not, and out once no job is left or running.
void WorkLoop(WorkPool* pool, int slot) {
  std::unique_lock<std::mutex> hold(pool->lock);
  for (;;) {
    if (MayStart(pool)) {
      int job = pool->nextJob++;
      ++pool->running;
      hold.unlock();
      pool->run(pool->work, job, slot);
      hold.lock();
      --pool->running;
      pool->wake.notify_all();
      continue;
    }
    if (PoolSplit* split = OpenSplit(pool)) {
      ++split->helpers;
      hold.unlock();
      TakeChunks(split);
      hold.lock();
      --split->helpers;
      pool->wake.notify_all();
      continue;
    }
    bool noneLeft = pool->stopping || pool->nextJob >= pool->jobs;
    if (noneLeft && pool->running == 0) return;
    pool->wake.wait(hold);
  }
}

void* RunWorker(void* start) {
  WorkerStart* s = static_cast<WorkerStart*>(start);
  // Named for top -H, gdb and perf: the program's threads are its own.
  pthread_setname_np(pthread_self(), "quillmere-work");
  // The lowest priority of all (a thread's own on Linux): whatever else
  // wants a CPU goes first.
  if (s->pool->background) setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19);
  t_pool = s->pool;
  WorkLoop(s->pool, s->slot);
  return nullptr;
}

// Starts threads for slots [firstSlot, firstSlot + threads).
WorkPool* MakePool(int jobs, int threads, int firstSlot, PoolJob run, PoolGate gate, void* work,
                   bool background) {
  WorkPool* pool = new (std::nothrow) WorkPool;
  if (!pool) return nullptr;
  pool->jobs = std::max(jobs, 0);
  pool->nextJob = 0;
  pool->running = 0;
  pool->stopping = false;
  pool->run = run;
  pool->gate = gate;
  pool->work = work;
  pool->splitCount = 0;
  pool->threadCount = 0;
  pool->background = background;
  threads = std::min(threads, kMaxPoolWorkers);
  for (int t = 0; t < threads; ++t) {
    WorkerStart* start = &pool->starts[pool->threadCount];
    *start = WorkerStart{pool, firstSlot + pool->threadCount};
    if (pthread_create(&pool->threads[pool->threadCount], nullptr, RunWorker, start) != 0) break;
    ++pool->threadCount;
  }
  return pool;
}

}  // namespace

int CountUsableCpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

WorkPool* StartWorkPool(int jobs, int workers, PoolJob run, PoolGate gate, void* work,
                        bool background) {
  return MakePool(jobs, workers, 0, run, gate, work, background);
}

int WorkPoolThreads(const WorkPool* pool) {
  return pool->threadCount;
}

int WorkPoolJobsTaken(WorkPool* pool) {
  std::lock_guard<std::mutex> hold(pool->lock);
  return pool->nextJob;
}

void WakeWorkPool(WorkPool* pool) {
  std::lock_guard<std::mutex> hold(pool->lock);
  pool->wake.notify_all();
}

bool TakePoolJob(WorkPool* pool) {
  std::unique_lock<std::mutex> hold(pool->lock);
  if (!MayStart(pool)) return false;
  int job = pool->nextJob++;
  ++pool->running;
  hold.unlock();
  pool->run(pool->work, job, 0);
  hold.lock();
  --pool->running;
  pool->wake.notify_all();
  return true;
}

void StopWorkPool(WorkPool* pool) {
  {
    std::lock_guard<std::mutex> hold(pool->lock);
    pool->stopping = true;
    pool->wake.notify_all();
  }
  for (int t = 0; t < pool->threadCount; ++t) pthread_join(pool->threads[t], nullptr);
  delete pool;
}

void RunWorkPool(int jobs, int workers, PoolJob run, void* work) {
  // The calling thread is slot 0; the others start at 1. Workers beyond the
  // jobs are not idle: they help with the jobs' shared work.
  WorkPool* pool =
      MakePool(jobs, std::min(workers, kMaxPoolWorkers) - 1, 1, run, nullptr, work, false);
  if (!pool) {
    for (int job = 0; job < jobs; ++job) run(work, job, 0);
    return;
  }
  WorkPool* outer = t_pool;
  t_pool = pool;
  WorkLoop(pool, 0);
  t_pool = outer;
  StopWorkPool(pool);
}

void ShareWork(int units, int chunk, WorkRange run, void* work) {
  WorkPool* pool = t_pool;
  chunk = std::max(chunk, 1);
  if (!pool || units <= chunk) {
    if (units > 0) run(work, 0, units);
    return;
  }
  PoolSplit split;
  split.units = units;
  split.chunk = chunk;
  split.run = run;
  split.work = work;
  split.next = 0;
  split.finished = 0;
  split.helpers = 0;
  std::unique_lock<std::mutex> hold(pool->lock);
  bool shared = pool->splitCount < kMaxPoolWorkers;
  if (shared) {
    pool->splits[pool->splitCount++] = &split;
    pool->wake.notify_all();
  }
  hold.unlock();
  TakeChunks(&split);
  if (!shared) return;
  hold.lock();
  pool->wake.wait(hold, [&] { return split.finished.load() == units && split.helpers == 0; });
  PoolSplit** mine = std::find(pool->splits, pool->splits + pool->splitCount, &split);
  *mine = pool->splits[--pool->splitCount];
}

namespace {

struct Share {
  WorkRange run;
  void* work;
  int first, end;
};

void* RunShare(void* share) {
  Share* s = static_cast<Share*>(share);
  s->run(s->work, s->first, s->end);
  return nullptr;
}

}  // namespace

// Outside a pool the calling thread takes the last share itself, and any
// share whose thread cannot be started.
void SpreadOverCpus(int units, size_t work, size_t workPerThread, WorkRange run, void* context) {
  if (t_pool) {
    size_t perUnit = std::max<size_t>(1, work / std::max(units, 1));
    size_t chunk = std::max<size_t>(1, workPerThread / perUnit);
    ShareWork(units, static_cast<int>(std::min<size_t>(chunk, static_cast<size_t>(units))), run,
              context);
    return;
  }
  size_t worth = std::max<size_t>(1, work / workPerThread);
  int threads = static_cast<int>(std::min<size_t>({worth, static_cast<size_t>(CountUsableCpus()),
                                                   static_cast<size_t>(std::max(units, 1)),
                                                   static_cast<size_t>(kMaxSpreadThreads)}));
  Share shares[kMaxSpreadThreads];
  pthread_t ids[kMaxSpreadThreads];
  bool started[kMaxSpreadThreads] = {};
  for (int t = 0; t < threads; ++t) {
    shares[t] = Share{run, context, units * t / threads, units * (t + 1) / threads};
    if (t + 1 < threads) started[t] = pthread_create(&ids[t], nullptr, RunShare, &shares[t]) == 0;
    if (!started[t]) RunShare(&shares[t]);
  }
  for (int t = 0; t < threads; ++t) {
    if (started[t]) pthread_join(ids[t], nullptr);
  }
}

}  // namespace quillmere
