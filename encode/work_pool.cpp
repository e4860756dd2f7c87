#include "work_pool.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace quillmere {
namespace {

struct Lane;

// Work inside one job, taken in chunks by the thread that shares it and by
// idle workers; it lives on the sharing thread's stack.
struct PoolSplit {
  int units, chunk;
  WorkRange run;
  void* work;
  std::atomic<int> next;
  int helpers;          // workers inside it, under the lane's lock
  pthread_cond_t left;  // the last helper left
  PoolSplit* newer;     // the lane's open splits, oldest first
};

}  // namespace

struct WorkPool {
  Lane* lane;
  unsigned generation;  // the forks the process had come through when it started
  int jobs;
  int threads;  // the lane's threads that serve it; 0: its caller alone
  PoolJob run;
  PoolGate gate;
  void* work;
  pthread_cond_t quiet;  // no job of it is running
  // Given up by ReleaseWorkPool: no job starts, and once none runs the set
  // goes and release(releaseWork) is called, by whichever thread sees it
  // first under the lane's lock.
  std::atomic<bool> dropped;
  void (*release)(void*);
  void* releaseWork;
  // Under the lane's lock, as the fields after them (nextJob is read
  // without it).
  WorkPool* newer;  // the lane's sets, oldest first; the incoming stack's next
  std::atomic<int> nextJob;
  int running;
  bool stopping;
  int freeSlots[kMaxPoolWorkers];
  int freeCount;
};

namespace {

// One set of threads and the work open to them. Locks and conditions are
// plain pthread ones, constant-initialized, so that the lanes serve a load
// made from any static constructor or destructor and can be renewed in a
// forked child.
//
// A thread that may not wait on the lane's workers (the GL thread, polling
// a background batch while the workers of the lowest priority can be kept
// off their CPUs for long, some holding the lock) never takes the lock to
// begin a set, wake the workers or give a set up: a new set goes on the
// incoming stack, and a wake rings the bell, a futex word idle workers
// sleep on, which never blocks the ringer.
struct Lane {
  bool background;  // its threads run at the lowest priority
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t readied = PTHREAD_COND_INITIALIZER;  // a new worker is ready
  std::atomic<uint32_t> bell{0};                      // rung: idle workers look again
  std::atomic<WorkPool*> incoming{nullptr};           // sets begun without the lock, newest first
  std::atomic<int> filledThreads{0};                  // threadCount, once it is all it wants
  // Under lock, as the fields after it (ending is also read without it).
  std::atomic<bool> ending{false};  // at exit: its workers leave, and start no more
  int wanted = 0;                   // threads it is to have; 0 before its first use
  int threadCount = 0;
  int ready = 0;  // of them, those named and at their priority
  int idle = 0;   // workers waiting for wake
  WorkPool* sets = nullptr;
  PoolSplit* splits = nullptr;
  pthread_t threads[kMaxPoolWorkers] = {};
  std::atomic<bool> ended{false};  // its threads are joined
};

Lane g_lanes[2] = {{false}, {true}};
Lane* const g_normal = &g_lanes[0];
Lane* const g_background = &g_lanes[1];

// The lane whose worker this thread is, or whose job it runs, if any: what
// it shares stays there.
thread_local Lane* t_lane = nullptr;

// Forks this process's line has come through: sets from before one are
// not this process's to wait for. Changed in a forked child alone.
unsigned g_forks = 0;

// The most threads a lane is filled with (LimitPoolThreads); -1 for one a
// usable CPU.
std::atomic<int> g_threadLimit{-1};

pthread_once_t g_watchOnce = PTHREAD_ONCE_INIT;

// SpreadOverCpus's chunks are a quarter of a thread's work.
const size_t kChunksPerThread = 4;

void Lock(Lane* lane) {
  pthread_mutex_lock(&lane->lock);
}

void Unlock(Lane* lane) {
  pthread_mutex_unlock(&lane->lock);
}

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the bell is a futex word");

uint32_t* BellWord(Lane* lane) {
  return reinterpret_cast<uint32_t*>(&lane->bell);
}

// Wakes up to count idle workers, and makes any about to sleep look again.
void Ring(Lane* lane, int count) {
  lane->bell.fetch_add(1);
  syscall(SYS_futex, BellWord(lane), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

// Sleeps until the bell rings, unless it rang since it read seen.
void WaitForBell(Lane* lane, uint32_t seen) {
  syscall(SYS_futex, BellWord(lane), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

// Takes chunks until none are left.
void TakeChunks(PoolSplit* split) {
  for (;;) {
    int first = split->next.fetch_add(split->chunk);
    if (first >= split->units) return;
    int end = std::min(split->units, first + split->chunk);
    split->run(split->work, first, end);
  }
}

PoolSplit* OpenSplit(Lane* lane) {
  for (PoolSplit* split = lane->splits; split; split = split->newer) {
    if (split->next.load(std::memory_order_relaxed) < split->units) return split;
  }
  return nullptr;
}

bool MayStart(WorkPool* set) {
  return !set->stopping && !set->dropped.load() && set->nextJob < set->jobs && set->freeCount > 0 &&
         (!set->gate || set->gate(set->work, set->nextJob));
}

WorkPool* SetToServe(Lane* lane) {
  for (WorkPool* set = lane->sets; set; set = set->newer) {
    if (set->threads > 0 && MayStart(set)) return set;
  }
  return nullptr;
}

template <typename T>
void Append(T** list, T* item) {
  item->newer = nullptr;
  while (*list) list = &(*list)->newer;
  *list = item;
}

template <typename T>
void Remove(T** list, T* item) {
  for (; *list; list = &(*list)->newer) {
    if (*list == item) {
      *list = item->newer;
      return;
    }
  }
}

// Under the lane's lock.
void WakeIdle(Lane* lane, int wanted) {
  int count = std::min(wanted, lane->idle);
  if (count > 0) Ring(lane, count);
}

// Under the lane's lock: the sets begun without it join the list, in the
// order they began.
void Adopt(Lane* lane) {
  WorkPool* pushed = lane->incoming.exchange(nullptr);
  WorkPool* oldest = nullptr;
  while (pushed) {
    WorkPool* next = pushed->newer;
    pushed->newer = oldest;
    oldest = pushed;
    pushed = next;
  }
  while (oldest) {
    WorkPool* next = oldest->newer;
    Append(&lane->sets, oldest);
    oldest = next;
  }
}

// Under the lane's lock, which it lets go of and takes again: the given-up
// sets that nothing runs any more go, and their owners' release is called
// outside the lock. Returns whether there were any.
bool ReapDropped(Lane* lane) {
  WorkPool* reaped = nullptr;
  for (WorkPool** at = &lane->sets; *at;) {
    WorkPool* set = *at;
    if (set->dropped.load() && set->running == 0) {
      *at = set->newer;
      set->newer = reaped;
      reaped = set;
    } else {
      at = &set->newer;
    }
  }
  if (!reaped) return false;
  Unlock(lane);
  while (reaped) {
    WorkPool* next = reaped->newer;
    void (*release)(void*) = reaped->release;
    void* work = reaped->releaseWork;
    pthread_cond_destroy(&reaped->quiet);
    delete reaped;
    release(work);
    reaped = next;
  }
  Lock(lane);
  return true;
}

// Runs the set's next job in a free slot: called, and returns, with the
// lane's lock held. A worker that takes a job wakes one more while another
// may start: a gate that lets one more job through wakes one worker, not
// every idle one.
void RunJob(WorkPool* set, bool wakeNext) {
  int job = set->nextJob++;
  int slot = set->freeSlots[--set->freeCount];
  ++set->running;
  if (wakeNext && set->lane->idle > 0 && SetToServe(set->lane)) Ring(set->lane, 1);
  Unlock(set->lane);
  set->run(set->work, job, slot);
  Lock(set->lane);
  set->freeSlots[set->freeCount++] = slot;
  if (--set->running == 0) pthread_cond_broadcast(&set->quiet);
}

// A worker's life: jobs of the lane's sets in order while their gates
// allow, chunks of shared work while they do not, until exit. Entered with
// the lane's lock held.
void WorkLoop(Lane* lane) {
  while (!lane->ending) {
    // Read before looking, so that a ring while it looks is not missed.
    uint32_t seen = lane->bell.load();
    Adopt(lane);
    if (ReapDropped(lane)) continue;
    if (WorkPool* set = SetToServe(lane)) {
      RunJob(set, true);
      continue;
    }
    if (PoolSplit* split = OpenSplit(lane)) {
      ++split->helpers;
      Unlock(lane);
      TakeChunks(split);
      Lock(lane);
      if (--split->helpers == 0) pthread_cond_signal(&split->left);
      continue;
    }
    ++lane->idle;
    Unlock(lane);
    WaitForBell(lane, seen);
    Lock(lane);
    --lane->idle;
  }
  Unlock(lane);
}

void* RunWorker(void* lanePointer) {
  Lane* lane = static_cast<Lane*>(lanePointer);
  // Named for top -H, gdb and perf: the program's threads are its own.
  pthread_setname_np(pthread_self(), "quillmere-work");
  // The lowest priority of all (a thread's own on Linux): whatever else
  // wants a CPU goes first.
  if (lane->background) setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19);
  t_lane = lane;
  Lock(lane);
  ++lane->ready;
  pthread_cond_broadcast(&lane->readied);
  WorkLoop(lane);
  return nullptr;
}

// At exit no worker may run on into the destruction of what it reads:
// each finishes the job or chunk in hand and is joined. What is begun
// after runs on the calling thread.
void EndLanes() {
  for (Lane& lane : g_lanes) {
    Lock(&lane);
    lane.ending = true;
    Ring(&lane, INT_MAX);
    int count = lane.threadCount;
    Unlock(&lane);
    // Its threads are fixed once it is ending.
    for (int t = 0; t < count; ++t) {
      if (!pthread_equal(lane.threads[t], pthread_self())) pthread_join(lane.threads[t], nullptr);
    }
    Lock(&lane);
    lane.threadCount = 0;
    lane.filledThreads = 0;
    Adopt(&lane);
    ReapDropped(&lane);
    Unlock(&lane);
    lane.ended = true;
  }
}

// Around a fork the lanes' locks are held, so that the child's copies are
// in a state of the parent's making.
void LockLanes() {
  Lock(g_normal);
  Lock(g_background);
}

void UnlockLanes() {
  Unlock(g_background);
  Unlock(g_normal);
}

// A forked child has the forking thread alone: the workers, and all they
// were given, are the parent's. Its lanes start afresh on first use.
void ForgetLanes() {
  ++g_forks;
  for (Lane& lane : g_lanes) {
    // The parent's waiters would count in its conditions.
    pthread_cond_t fresh = PTHREAD_COND_INITIALIZER;
    lane.readied = fresh;
    lane.bell = 0;
    lane.incoming = nullptr;
    lane.filledThreads = 0;
    lane.wanted = 0;
    lane.threadCount = 0;
    lane.ready = 0;
    lane.idle = 0;
    lane.sets = nullptr;
    lane.splits = nullptr;
  }
  UnlockLanes();
}

void WatchExitAndFork() {
  atexit(EndLanes);
  pthread_atfork(LockLanes, UnlockLanes, ForgetLanes);
}

// Starts the threads a lane lacks, under its lock: all of them at its
// first use, so that the count stays as it is from then on; those that
// could not be started are tried again at the next use. The normal lane's
// are named when it returns; the background lane's are not waited for,
// since once at the lowest priority a thread may wait long for a CPU, and
// the thread that starts them is a GL thread beginning a batch: each lowers
// its priority before it takes any work. (They take the starting thread's
// priority before their own: the library's loads and batches start the
// normal lane from normal threads.)
void FillLane(Lane* lane) {
  if (lane->ending || (lane->wanted > 0 && lane->threadCount >= lane->wanted)) return;
  if (g_threadLimit.load() == 0) return;
  if (lane->wanted == 0) {
    int limit = g_threadLimit.load();
    lane->wanted = std::min(limit > 0 ? limit : CountUsableCpus(), kMaxPoolWorkers);
    pthread_once(&g_watchOnce, WatchExitAndFork);
  }
  // Signals are for the program's own threads: the workers take none but
  // those their own faults raise.
  sigset_t all, before;
  sigfillset(&all);
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS})
    sigdelset(&all, fault);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  while (lane->threadCount < lane->wanted) {
    if (pthread_create(&lane->threads[lane->threadCount], nullptr, RunWorker, lane) != 0) break;
    ++lane->threadCount;
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  while (!lane->background && lane->ready < lane->threadCount)
    pthread_cond_wait(&lane->readied, &lane->lock);
  if (lane->threadCount == lane->wanted) lane->filledThreads = lane->threadCount;
}

bool HasThreads(Lane* lane) {
  return !lane->ending && lane->threadCount > 0;
}

// Slots are taken from the top of freeSlots: the lowest first.
void InitSet(WorkPool* set, Lane* lane, int jobs, int workers, PoolJob run, PoolGate gate,
             void* work) {
  set->lane = lane;
  set->generation = g_forks;
  set->newer = nullptr;
  set->dropped = false;
  set->release = nullptr;
  set->releaseWork = nullptr;
  set->jobs = std::max(jobs, 0);
  set->nextJob = 0;
  set->running = 0;
  set->stopping = false;
  set->threads = 0;
  set->run = run;
  set->gate = gate;
  set->work = work;
  pthread_cond_init(&set->quiet, nullptr);
  set->freeCount = workers;
  for (int i = 0; i < workers; ++i) set->freeSlots[i] = workers - 1 - i;
}

int ClampWorkers(int workers) {
  return std::min(std::max(workers, 1), kMaxPoolWorkers);
}

}  // namespace

int CountUsableCpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

void LimitPoolThreads(int threads) {
  g_threadLimit.store(std::max(threads, 0));
}

int CountPoolThreads(bool background) {
  Lane* lane = background ? g_background : g_normal;
  Lock(lane);
  FillLane(lane);
  int count = lane->threadCount;
  Unlock(lane);
  return count;
}

WorkPool* StartWorkPool(int jobs, int workers, PoolJob run, PoolGate gate, void* work,
                        bool background) {
  WorkPool* set = new (std::nothrow) WorkPool;
  if (!set) return nullptr;
  Lane* lane = background ? g_background : g_normal;
  workers = ClampWorkers(workers);
  InitSet(set, lane, jobs, workers, run, gate, work);
  // A lane that has all its threads takes a set without its lock.
  int threads = lane->filledThreads.load();
  if (threads > 0 && !lane->ending.load()) {
    set->threads = std::min(workers, threads);
    set->newer = lane->incoming.load();
    while (!lane->incoming.compare_exchange_weak(set->newer, set)) {
    }
    Ring(lane, std::min(set->jobs, workers));
    return set;
  }
  Lock(lane);
  Adopt(lane);
  FillLane(lane);
  if (HasThreads(lane)) set->threads = std::min(workers, lane->threadCount);
  Append(&lane->sets, set);
  WakeIdle(lane, std::min(set->jobs, workers));
  Unlock(lane);
  return set;
}

int WorkPoolThreads(const WorkPool* pool) {
  // Not the lane's lock: the GL thread asks, and a background worker
  // holding it may wait long for a CPU.
  if (pool->generation != g_forks || pool->lane->ended.load()) return 0;
  return pool->threads;
}

int WorkPoolJobsTaken(WorkPool* pool) {
  return pool->nextJob.load();
}

void WakeWorkPool(WorkPool* pool) {
  Ring(pool->lane, 1);  // which wakes the next, as long as jobs may start
}

bool TakePoolJob(WorkPool* pool) {
  // What the job shares stays in its lane: a background job's work is
  // never helped by normal threads.
  Lane* outer = t_lane;
  t_lane = pool->lane;
  Lock(pool->lane);
  bool taken = MayStart(pool);
  if (taken) RunJob(pool, false);
  Unlock(pool->lane);
  t_lane = outer;
  return taken;
}

void StopWorkPool(WorkPool* pool) {
  // A set from before a fork: its jobs ran on the parent's threads, which
  // this process has not, and its condition may count their waits.
  if (pool->generation == g_forks) {
    Lane* lane = pool->lane;
    Lock(lane);
    Adopt(lane);
    pool->stopping = true;
    while (pool->running > 0) pthread_cond_wait(&pool->quiet, &lane->lock);
    Remove(&lane->sets, pool);
    Unlock(lane);
    pthread_cond_destroy(&pool->quiet);
  }
  delete pool;
}

void ReleaseWorkPool(WorkPool* pool, void (*release)(void*), void* work) {
  Lane* lane = pool->lane;
  // A set without threads (or from before a fork) has nothing running for
  // the caller to wait on.
  if (pool->generation != g_forks || pool->threads == 0) {
    StopWorkPool(pool);
    release(work);
    return;
  }
  pool->release = release;
  pool->releaseWork = work;
  if (pthread_mutex_trylock(&lane->lock) == 0) {
    Adopt(lane);
    if (pool->running == 0) {
      Remove(&lane->sets, pool);
      Unlock(lane);
      pthread_cond_destroy(&pool->quiet);
      delete pool;
      release(work);
      return;
    }
    pool->dropped = true;  // its last job's worker reaps it
    Unlock(lane);
    return;
  }
  // Whoever holds the lock, a worker woken by the ring reaps it next.
  pool->dropped = true;
  Ring(lane, 1);
}

void RunWorkPool(int jobs, int workers, PoolJob run, void* work) {
  if (jobs <= 0) return;
  workers = ClampWorkers(workers);
  Lane* lane = t_lane ? t_lane : g_normal;
  WorkPool set;
  InitSet(&set, lane, jobs, workers, run, nullptr, work);
  --set.freeCount;  // slot 0, the top, is the calling thread's
  Lock(lane);
  Adopt(lane);
  FillLane(lane);
  bool shared = workers > 1 && HasThreads(lane);
  if (shared) {
    set.threads = std::min(workers - 1, lane->threadCount);
    Append(&lane->sets, &set);
    WakeIdle(lane, std::min(jobs - 1, workers - 1));
  }
  while (set.nextJob < jobs) {
    int job = set.nextJob++;
    ++set.running;
    Unlock(lane);
    run(work, job, 0);
    Lock(lane);
    --set.running;
  }
  while (set.running > 0) pthread_cond_wait(&set.quiet, &lane->lock);
  if (shared) Remove(&lane->sets, &set);
  Unlock(lane);
  pthread_cond_destroy(&set.quiet);
}

namespace {

// Runs units [0, units) in chunks on the calling thread and up to helpers
// idle workers of its lane, woken for it.
void Share(int units, int chunk, int helpers, WorkRange run, void* work) {
  Lane* lane = t_lane ? t_lane : g_normal;
  PoolSplit split;
  split.units = units;
  split.chunk = chunk;
  split.run = run;
  split.work = work;
  split.next = 0;
  split.helpers = 0;
  Lock(lane);
  FillLane(lane);
  bool shared = HasThreads(lane);
  if (shared) {
    pthread_cond_init(&split.left, nullptr);
    Append(&lane->splits, &split);
    WakeIdle(lane, helpers);
  }
  Unlock(lane);
  TakeChunks(&split);
  if (!shared) return;
  Lock(lane);
  while (split.helpers > 0) pthread_cond_wait(&split.left, &lane->lock);
  Remove(&lane->splits, &split);
  Unlock(lane);
  pthread_cond_destroy(&split.left);
}

}  // namespace

void ShareWork(int units, int chunk, WorkRange run, void* work) {
  chunk = std::max(chunk, 1);
  if (units <= chunk) {
    if (units > 0) run(work, 0, units);
    return;
  }
  Share(units, chunk, (units - 1) / chunk, run, work);  // a helper for each chunk but the first
}

void SpreadOverCpus(int units, size_t work, size_t workPerThread, WorkRange run, void* context) {
  if (units <= 0) return;
  workPerThread = std::max<size_t>(workPerThread, 1);
  size_t threads = work / workPerThread;
  // Work worth one thread stays on this one: waking another costs about
  // what it would save.
  if (threads < 2 || units < 2) {
    run(context, 0, units);
    return;
  }
  // As many helpers as the work is worth, and chunks of a quarter of a
  // thread's work: a helper that wakes late still takes its share, and
  // the calling thread never waits long for the last.
  size_t perUnit = std::max<size_t>(1, work / static_cast<size_t>(units));
  size_t chunk = std::max<size_t>(1, workPerThread / kChunksPerThread / perUnit);
  size_t helpers = std::min<size_t>(threads - 1, kMaxPoolWorkers);
  Share(units, static_cast<int>(std::min<size_t>(chunk, static_cast<size_t>(units))),
        static_cast<int>(helpers), run, context);
}

}  // namespace quillmere
