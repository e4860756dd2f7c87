// The process's work pool: its threads started once and kept, the slots
// RunWorkPool hands out, workers without a job helping with shared work,
// job sets side by side and stopped, nested use from the pool's own
// threads, background work kept on background threads, the same bytes on
// any number of CPUs, and, in processes of their own, exit, fork and a
// process that can start no thread.

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <quillmere/texture_flags.h>
#include "block_encode.h"
#include "test_support.h"
#include "texture_levels.h"
#include "work_pool.h"

extern char** environ;

// Thread starts asked for by the pool (linked with --wrap=pthread_create)
// fail in a child run as "no-threads", as where the process may start no
// more. std::thread's starts, made inside the C++ library, are not ours.
extern "C" int __real_pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                                     void* (*run)(void*), void* argument);
extern "C" int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                                     void* (*run)(void*), void* argument) {
  const char* role = getenv("QUILLMERE_POOL_CHILD");
  if (role && strcmp(role, "no-threads") == 0) return EAGAIN;
  return __real_pthread_create(thread, attributes, run, argument);
}

namespace quillmere {
namespace {

using Clock = std::chrono::steady_clock;

int ThisThread() {
  return static_cast<int>(syscall(SYS_gettid));
}

// Waits (a while, not for ever) until done() holds.
template <typename Done>
bool WaitFor(Done done, int seconds = 30) {
  auto until = Clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// --- Processes of their own ------------------------------------------------------------

bool IsChild(const char* role) {
  const char* asked = getenv("QUILLMERE_POOL_CHILD");
  return asked && strcmp(asked, role) == 0;
}

// Runs the current test again in a process of its own (this program, this
// test alone) as role, with QUILLMERE_POOL_OUT=out, on the first cpus of the
// CPUs this process may use (every one for 0). Its exit status; -1 when it
// did not end within a minute (it is killed), 128 + N when signal N ended it.
int RunChild(const char* role, int cpus, const std::string& out = "") {
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  std::string filter =
      std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  char program[4096];
  ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
  if (length <= 0) return -1;
  program[length] = '\0';
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    if (strncmp(*e, "QUILLMERE_POOL_", 15) != 0) environment.push_back(*e);
  }
  environment.push_back(std::string("QUILLMERE_POOL_CHILD=") + role);
  environment.push_back("QUILLMERE_POOL_OUT=" + out);
  std::string brief = "--gtest_brief=1";
  std::vector<char*> envp, argv = {program, &filter[0], &brief[0], nullptr};
  for (std::string& e : environment) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  // Its test report goes to standard error, where the parent's failures go.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, 2, 1);
  pid_t child = -1;
  // A child takes its CPUs from the thread that starts it.
  std::thread starter([&] {
    if (cpus > 0) {
      cpu_set_t usable, chosen;
      sched_getaffinity(0, sizeof usable, &usable);
      CPU_ZERO(&chosen);
      for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cpus; ++cpu) {
        if (CPU_ISSET(cpu, &usable)) {
          CPU_SET(cpu, &chosen);
          ++taken;
        }
      }
      sched_setaffinity(0, sizeof chosen, &chosen);
    }
    if (posix_spawn(&child, program, &actions, nullptr, argv.data(), envp.data()) != 0) child = -1;
  });
  starter.join();
  posix_spawn_file_actions_destroy(&actions);
  if (child < 0) return -1;
  int status = 0;
  bool ended = WaitFor([&] { return waitpid(child, &status, WNOHANG) == child; }, 60);
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// --- Slots ----------------------------------------------------------------------------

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

// --- Shared work ------------------------------------------------------------------------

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
  auto until = Clock::now() + std::chrono::seconds(5);
  while (firstChunk && Clock::now() < until) {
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

// --- Threads kept -----------------------------------------------------------------------

// The threads that ran something, with their nice values, and a count of
// the units run.
struct ThreadRecord {
  std::mutex lock;
  std::set<int> threads;
  std::set<int> nices;
  std::atomic<int> units{0};
  std::atomic<int> jobsDone{0};
  int shareUnits = 64;  // what each job shares
};

void NoteThread(ThreadRecord* r) {
  int thread = ThisThread();
  int nice = NiceOfThread(thread);
  std::lock_guard<std::mutex> hold(r->lock);
  r->threads.insert(thread);
  r->nices.insert(nice);
}

// Each unit takes a few microseconds, so that a chunk is worth a helper.
void RecordUnits(void* work, int first, int end) {
  ThreadRecord* r = static_cast<ThreadRecord*>(work);
  NoteThread(r);
  auto until = Clock::now() + std::chrono::microseconds(20 * (end - first));
  while (Clock::now() < until) {
  }
  r->units += end - first;
}

// A job that runs on a thread of its own and spreads its own work.
void RecordJob(void* work, int, int) {
  ThreadRecord* r = static_cast<ThreadRecord*>(work);
  NoteThread(r);
  SpreadOverCpus(r->shareUnits, static_cast<size_t>(r->shareUnits) * 1000, 4000, RecordUnits, r);
  r->jobsDone += 1;
}

// Starts a set of jobs of RecordJob and waits until they are done, taking
// them on this thread where the set has no threads.
void RunSet(ThreadRecord* r, int jobs, bool background, PoolGate gate = nullptr) {
  int doneBefore = r->jobsDone.load();
  WorkPool* set = StartWorkPool(jobs, 4, RecordJob, gate, r, background);
  ASSERT_NE(set, nullptr);
  bool done = WaitFor([&] {
    if (WorkPoolThreads(set) == 0) TakePoolJob(set);
    return r->jobsDone.load() - doneBefore == jobs;
  });
  StopWorkPool(set);
  ASSERT_TRUE(done) << "the set's jobs did not end";
}

// Every kind of use, many times over, runs on the threads the pool started
// at its first use: none is started or ended after.
TEST(WorkPool, ThreadsAreStartedOnceAndKept) {
  const int cpus = std::min(CountUsableCpus(), kMaxPoolWorkers);
  EXPECT_EQ(CountPoolThreads(false), cpus);
  EXPECT_EQ(CountPoolThreads(true), cpus);
  // The background threads name themselves: they are not waited for.
  std::set<int> pool;
  WaitFor([&] {
    pool = ListThreads(kPoolThread);
    return static_cast<int>(pool.size()) == 2 * cpus;
  });
  EXPECT_EQ(static_cast<int>(pool.size()), 2 * cpus);
  const std::set<int> before = ListThreads(kAnyThread);

  ThreadRecord record;
  const int kRounds = 30;
  for (int round = 0; round < kRounds; ++round) {
    SpreadOverCpus(256, 256 * 1000, 16 * 1000, RecordUnits, &record);
    RunWorkPool(6, 4, RecordJob, &record);
    RunSet(&record, 6, round % 2 == 1);
  }
  EXPECT_EQ(record.units.load(), kRounds * (256 + 12 * record.shareUnits));
  EXPECT_EQ(ListThreads(kAnyThread), before) << "a thread was started or ended";
  std::set<int> expected = pool;
  expected.insert(ThisThread());
  for (int thread : record.threads) {
    EXPECT_EQ(expected.count(thread), 1u) << "thread " << thread << " is not the pool's";
  }
  EXPECT_GT(record.threads.size(), 2u) << "the pool's workers took no part";
}

// --- Background ------------------------------------------------------------------------

std::atomic<bool> g_backgroundOpen{false};

bool BackgroundGate(void*, int) {
  return g_backgroundOpen.load();
}

// Background jobs, and the work they share and spread, run at nice 19 on
// threads that run nothing else, while normal work goes on beside them on
// normal threads; a background set's gate holds its jobs until it opens.
TEST(WorkPool, BackgroundWorkRunsOnBackgroundThreadsAlone) {
  const int ownNice = NiceOfThread(ThisThread());
  ASSERT_LT(ownNice, 19) << "the test runs at the lowest priority already";
  const int jobs = 3 * CountUsableCpus();
  ThreadRecord background, normal;
  g_backgroundOpen = false;
  WorkPool* set =
      StartWorkPool(jobs, CountUsableCpus(), RecordJob, BackgroundGate, &background, true);
  ASSERT_NE(set, nullptr);
  ASSERT_GT(WorkPoolThreads(set), 0);
  for (int i = 0; i < 20; ++i) SpreadOverCpus(256, 256 * 1000, 16 * 1000, RecordUnits, &normal);
  EXPECT_EQ(WorkPoolJobsTaken(set), 0) << "jobs started through a shut gate";
  g_backgroundOpen = true;
  WakeWorkPool(set);
  // Normal work offered all the while the background jobs run.
  bool done = WaitFor([&] {
    SpreadOverCpus(256, 256 * 1000, 16 * 1000, RecordUnits, &normal);
    return background.jobsDone.load() == jobs;
  });
  StopWorkPool(set);
  ASSERT_TRUE(done);
  EXPECT_EQ(background.units.load(), jobs * background.shareUnits);
  EXPECT_EQ(background.nices, std::set<int>{19});
  EXPECT_EQ(normal.nices, std::set<int>{ownNice});
  for (int thread : background.threads) {
    EXPECT_EQ(normal.threads.count(thread), 0u) << "thread " << thread << " ran both";
  }
}

// --- Job sets --------------------------------------------------------------------------

struct SetRecord {
  std::mutex lock;
  std::vector<int> gateAsked;  // the job each gate call asked about
  std::atomic<bool> open{false};
  std::atomic<int> done{0};
  std::atomic<int> started{0};
  std::atomic<int> running{0};
  std::atomic<int> slotUse[kMaxPoolWorkers] = {};
  std::set<int> slots;
  bool slotShared = false;  // two jobs were in one slot at once
  int sleepMs = 0;
};

bool RecordGate(void* work, int job) {
  SetRecord* r = static_cast<SetRecord*>(work);
  std::lock_guard<std::mutex> hold(r->lock);
  r->gateAsked.push_back(job);
  return r->open.load();
}

void SetJob(void* work, int, int slot) {
  SetRecord* r = static_cast<SetRecord*>(work);
  r->started += 1;
  r->running += 1;
  bool shared = r->slotUse[slot].fetch_add(1) != 0;
  {
    std::lock_guard<std::mutex> hold(r->lock);
    r->slots.insert(slot);
    r->slotShared |= shared;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(r->sleepMs));
  r->slotUse[slot] -= 1;
  r->running -= 1;
  r->done += 1;
}

// Several sets at once: one held at its gate keeps no worker from the
// others' jobs, and goes on, in order, once woken. A stopped set runs
// nothing more once StopWorkPool returns, and its jobs keep to their slots.
TEST(WorkPool, JobSetsRunSideBySideAndStop) {
  SetRecord held, free;
  WorkPool* heldSet = StartWorkPool(8, 4, SetJob, RecordGate, &held, false);
  WorkPool* freeSet = StartWorkPool(40, 4, SetJob, nullptr, &free, false);
  ASSERT_NE(heldSet, nullptr);
  ASSERT_NE(freeSet, nullptr);
  EXPECT_TRUE(WaitFor([&] { return free.done.load() == 40; })) << "held up by another set's gate";
  EXPECT_EQ(WorkPoolJobsTaken(heldSet), 0);
  held.open = true;
  WakeWorkPool(heldSet);
  EXPECT_TRUE(WaitFor([&] { return held.done.load() == 8; })) << "not woken";
  StopWorkPool(freeSet);
  StopWorkPool(heldSet);
  EXPECT_TRUE(std::is_sorted(held.gateAsked.begin(), held.gateAsked.end()));
  EXPECT_FALSE(held.slotShared || free.slotShared);

  SetRecord stopped;
  stopped.sleepMs = 2;
  const int kJobs = 1000;
  WorkPool* set = StartWorkPool(kJobs, 2, SetJob, nullptr, &stopped, false);
  ASSERT_NE(set, nullptr);
  ASSERT_TRUE(WaitFor([&] { return stopped.done.load() >= 10; }));
  StopWorkPool(set);
  EXPECT_EQ(stopped.running.load(), 0) << "a job ran on after StopWorkPool";
  int started = stopped.started.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(stopped.started.load(), started) << "a job started after StopWorkPool";
  EXPECT_LT(started, kJobs);
  EXPECT_FALSE(stopped.slotShared);
  EXPECT_EQ(stopped.slots, (std::set<int>{0, 1}));
}

// A worker that holds the lane's lock (a gate is asked under it) until let
// go, as a worker at the lowest priority would that the scheduler keeps off
// its CPU with the lock in hand.
struct LaneHold {
  std::atomic<bool> holding{false}, letGo{false};
  std::atomic<int> calls{0};
};
LaneHold g_laneHold;

bool HoldingGate(void*, int) {
  if (g_laneHold.calls++ == 0) {
    g_laneHold.holding = true;
    auto until = Clock::now() + std::chrono::seconds(10);
    while (!g_laneHold.letGo.load() && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    g_laneHold.holding = false;
  }
  return true;
}

void CountRelease(void* count) {
  static_cast<std::atomic<int>*>(count)->fetch_add(1);
}

void ShareNothing(void*, int, int) {}

// What a GL thread does with background work, beginning a set, waking one,
// asking how far it is and giving one up, never waits for a worker that
// holds the lane: each returns while the worker still holds it. A set given
// up that way is freed by a worker once the lane is free, and runs nothing.
TEST(WorkPool, BackgroundCallsNeverWaitForAWorkerHoldingTheLane) {
  ASSERT_GT(CountPoolThreads(true), 0);
  g_laneHold.calls = 0;
  g_laneHold.letGo = false;
  SetRecord held;
  WorkPool* holder = StartWorkPool(1, 1, SetJob, HoldingGate, &held, true);
  ASSERT_NE(holder, nullptr);
  ASSERT_TRUE(WaitFor([] { return g_laneHold.holding.load(); }));
  SetRecord given;
  WorkPool* begun = StartWorkPool(4, 2, SetJob, nullptr, &given, true);
  ASSERT_NE(begun, nullptr);
  EXPECT_TRUE(g_laneHold.holding) << "StartWorkPool waited for the worker";
  WakeWorkPool(holder);
  EXPECT_TRUE(g_laneHold.holding) << "WakeWorkPool waited for the worker";
  EXPECT_EQ(WorkPoolJobsTaken(begun), 0);
  EXPECT_TRUE(g_laneHold.holding) << "WorkPoolJobsTaken waited for the worker";
  std::atomic<int> released{0};
  ReleaseWorkPool(begun, CountRelease, &released);
  EXPECT_TRUE(g_laneHold.holding) << "ReleaseWorkPool waited for the worker";
  g_laneHold.letGo = true;
  EXPECT_TRUE(WaitFor([&] { return released.load() == 1; })) << "the set given up was not freed";
  EXPECT_TRUE(WaitFor([&] { return held.done.load() == 1; }));
  StopWorkPool(holder);
  EXPECT_EQ(released.load(), 1);
  EXPECT_EQ(given.started.load(), 0) << "a job of a set given up ran";
  // A set given up before any job of it started is freed as well.
  g_backgroundOpen = false;
  WorkPool* idle = StartWorkPool(1, 1, ShareNothing, BackgroundGate, nullptr, true);
  ASSERT_NE(idle, nullptr);
  std::atomic<int> releasedNow{0};
  ReleaseWorkPool(idle, CountRelease, &releasedNow);
  EXPECT_TRUE(WaitFor([&] { return releasedNow.load() == 1; }));
}

// --- Nested use ------------------------------------------------------------------------

struct NestRecord {
  std::atomic<int> leaves{0};
  std::atomic<int> jobsDone{0};
};

void Leaf(void* work, int first, int end) {
  static_cast<NestRecord*>(work)->leaves += end - first;
}

// Each unit shares 8 more.
void ShareLeaves(void* work, int first, int end) {
  for (int u = first; u < end; ++u) ShareWork(8, 1, Leaf, work);
}

void InnerJob(void* work, int, int) {
  SpreadOverCpus(32, 32 * 1000, 1000, Leaf, work);
}

// 64 x 8 + 3 x 32 leaves.
void OuterJob(void* work, int, int) {
  SpreadOverCpus(64, 64 * 1000, 1000, ShareLeaves, work);
  RunWorkPool(3, 3, InnerJob, work);
}

// 2 x 32 + 64 x 8 + 3 x 32 leaves.
void BackgroundOuterJob(void* work, int job, int worker) {
  RunWorkPool(2, 2, InnerJob, work);
  OuterJob(work, job, worker);
  static_cast<NestRecord*>(work)->jobsDone += 1;
}

// The pool's own threads use it again from inside jobs and chunks, the
// normal lane's and the background's at once, more deeply than it has
// threads: all of it ends, every unit run once.
TEST(WorkPool, NestedUseFromThePoolsOwnThreadsEnds) {
  NestRecord record;
  const int outer = 2 * CountUsableCpus() + 2, background = CountUsableCpus() + 1;
  auto nested = std::async(std::launch::async, [&] {
    WorkPool* set =
        StartWorkPool(background, CountUsableCpus(), BackgroundOuterJob, nullptr, &record, true);
    ASSERT_NE(set, nullptr);
    RunWorkPool(outer, CountUsableCpus(), OuterJob, &record);
    while (record.jobsDone.load() < background) {
      if (WorkPoolThreads(set) == 0) {
        TakePoolJob(set);
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    StopWorkPool(set);
  });
  if (nested.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    fprintf(stderr, "nested use of the pool did not end: deadlocked\n");
    abort();
  }
  EXPECT_EQ(record.leaves.load(),
            outer * (64 * 8 + 3 * 32) + background * (2 * 32 + 64 * 8 + 3 * 32));
}

// --- The same bytes on any number of CPUs ---------------------------------------------------

uint64_t Fnv(uint64_t hash, const unsigned char* bytes, size_t size) {
  for (size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 1099511628211u;
  return hash;
}

struct Picture {
  int width, height, channels;
  Bytes pixels;
};

// Noise softened along rows, so that filters have edges and slopes to work on.
Picture NoisePicture(int width, int height, int channels, uint32_t seed) {
  Picture p{width, height, channels, Bytes(static_cast<size_t>(width) * height * channels)};
  uint32_t state = seed;
  unsigned previous = 0;
  for (unsigned char& value : p.pixels) {
    state = state * 1664525u + 1013904223u;
    previous = (previous * 3 + (state >> 24)) / 4;
    value = static_cast<unsigned char>(previous);
  }
  return p;
}

uint64_t HashBlocks(const Picture& p, uint64_t hash) {
  BlockKind kind = p.channels == 4 ? kBc3 : kBc1;
  Bytes blocks(LevelBytes(kind, p.channels, p.width, p.height));
  EncodeBlocks(p.pixels.data(), p.width, p.height, p.channels, kind, blocks.data());
  return Fnv(hash, blocks.data(), blocks.size());
}

// Every level down to 1x1.
uint64_t HashChain(const Picture& p, uint32_t flags, uint64_t hash) {
  Bytes level = p.pixels;
  int width = p.width, height = p.height;
  while (width > 1 || height > 1) {
    int w = 0, h = 0;
    unsigned char* next = MakeNextLevel(level.data(), width, height, p.channels, flags, &w, &h);
    if (!next) return 0;
    level.assign(next, next + static_cast<size_t>(w) * h * p.channels);
    free(next);
    hash = Fnv(hash, level.data(), level.size());
    width = w;
    height = h;
  }
  return hash;
}

struct PictureJobs {
  Picture rgba, rgb;
  uint64_t hashes[4];
};

void HashJob(void* work, int job, int) {
  PictureJobs* p = static_cast<PictureJobs*>(work);
  const uint64_t kStart = 14695981039346656037u;
  switch (job) {
    case 0:
      p->hashes[0] = HashBlocks(p->rgba, kStart);
      break;
    case 1:
      p->hashes[1] = HashBlocks(p->rgb, kStart);
      break;
    case 2:
      p->hashes[2] = HashChain(p->rgba, kTextureSrgb, kStart);
      break;
    default:
      p->hashes[3] = HashChain(p->rgb, 0, kStart);
      break;
  }
}

// The CPU work of loads, from a thread outside the pool and from inside
// its jobs: blocks, levels in linear light and not, premultiplied alpha.
uint64_t HashCpuWork() {
  PictureJobs p{NoisePicture(1030, 770, 4, 1), NoisePicture(1030, 770, 3, 2), {}};
  uint64_t hash = 14695981039346656037u;
  hash = HashBlocks(p.rgba, hash);
  hash = HashChain(p.rgba, 0, hash);
  hash = HashChain(p.rgb, kTextureSrgb, hash);
  for (uint32_t flags : {0u, static_cast<uint32_t>(kTextureSrgb)}) {
    Bytes out(p.rgba.pixels.size());
    PremultiplyAlpha(p.rgba.pixels.data(), p.rgba.width, p.rgba.height, 4, flags, out.data());
    hash = Fnv(hash, out.data(), out.size());
  }
  RunWorkPool(4, CountUsableCpus(), HashJob, &p);
  return Fnv(hash, reinterpret_cast<const unsigned char*>(p.hashes), sizeof p.hashes);
}

// On one CPU, on two and on every one the process may use (this one), the
// work is split alike and gives the same bytes.
TEST(WorkPoolProcess, ResultsAreTheSameOnOneTwoAndEveryCpu) {
  if (IsChild("hash")) {
    std::ofstream(getenv("QUILLMERE_POOL_OUT")) << HashCpuWork() << "\n";
    return;
  }
  uint64_t here = HashCpuWork();
  ASSERT_NE(here, 0u);
  for (int cpus : {1, 2}) {
    std::string out = TempPath("pool-hash-" + std::to_string(cpus));
    ASSERT_EQ(RunChild("hash", cpus, out), 0) << "on " << cpus << " CPUs";
    uint64_t there = 0;
    std::ifstream(out) >> there;
    EXPECT_EQ(there, here) << "on " << cpus << " CPUs";
  }
}

// --- Exit, fork, no threads ----------------------------------------------------------------

std::atomic<bool> g_jobStarted{false}, g_jobFinished{false};
WorkPool* g_exitSet = nullptr;

void SlowJob(void*, int, int) {
  g_jobStarted = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  g_jobFinished = true;
}

// Registered before the pool's first use, so run after the pool's own
// exit handler: the job in hand was finished and every worker is gone.
void ExpectWorkersJoined() {
  if (!g_jobFinished) _exit(3);
  if (!ListThreadsSettled(kPoolThread, {}).empty()) _exit(4);
  StopWorkPool(g_exitSet);  // at once: nothing of it runs any more
  _exit(0);
}

// A process that used both lanes and calls exit while a background job
// runs: exit waits for that job, and joins every worker.
TEST(WorkPoolProcess, ExitFinishesTheJobInHandAndJoinsTheWorkers) {
  if (IsChild("exit")) {
    atexit(ExpectWorkersJoined);
    ThreadRecord record;
    SpreadOverCpus(256, 256 * 1000, 16 * 1000, RecordUnits, &record);
    g_exitSet = StartWorkPool(1, 1, SlowJob, nullptr, nullptr, true);
    if (!g_exitSet || !WaitFor([] { return g_jobStarted.load(); })) _exit(2);
    exit(0);
  }
  EXPECT_EQ(RunChild("exit", 0), 0) << "3: the job in hand was not finished; 4: a worker was left";
}

struct Blocker {
  std::mutex lock;
  std::condition_variable changed;
  bool started = false, released = false;
};

void BlockedJob(void* work, int, int) {
  Blocker* b = static_cast<Blocker*>(work);
  std::unique_lock<std::mutex> hold(b->lock);
  b->started = true;
  b->changed.notify_all();
  b->changed.wait(hold, [b] { return b->released; });
}

// A child forked while the pool's workers run a job: it has none of them.
// Its pool starts afresh and shares work among threads of its own, a set
// from before the fork is stopped without waiting for the parent's job,
// and its exit joins its own workers, not the parent's.
TEST(WorkPoolProcess, AForkedChildHasAPoolOfItsOwn) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not follow threads started after a fork";
#endif
  ASSERT_GT(CountPoolThreads(false), 0);
  Blocker blocker;
  WorkPool* set = StartWorkPool(1, 1, BlockedJob, nullptr, &blocker, false);
  ASSERT_NE(set, nullptr);
  {
    std::unique_lock<std::mutex> hold(blocker.lock);
    ASSERT_TRUE(
        blocker.changed.wait_for(hold, std::chrono::seconds(10), [&] { return blocker.started; }));
  }
  fflush(stdout);
  fflush(stderr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    StopWorkPool(set);
    ThreadRecord record;
    SpreadOverCpus(256, 256 * 1000, 16 * 1000, RecordUnits, &record);
    if (record.units.load() != 256) _exit(3);
    if (record.threads.size() < 2) _exit(4);
    exit(0);
  }
  int status = 0;
  bool ended = WaitFor([&] { return waitpid(child, &status, WNOHANG) == child; }, 60);
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  {
    std::lock_guard<std::mutex> hold(blocker.lock);
    blocker.released = true;
    blocker.changed.notify_all();
  }
  StopWorkPool(set);
  ASSERT_TRUE(ended) << "the child hung";
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: units lost; 4: no worker helped";
}

struct CallerRecord {
  std::vector<int> jobs, slots;
  std::set<int> threads;
  int allowed = 0;
};

void CallerJob(void* work, int job, int slot) {
  CallerRecord* r = static_cast<CallerRecord*>(work);
  r->jobs.push_back(job);
  r->slots.push_back(slot);
  r->threads.insert(ThisThread());
}

void CallerUnits(void* work, int first, int end) {
  CallerRecord* r = static_cast<CallerRecord*>(work);
  for (int u = first; u < end; ++u) r->jobs.push_back(u);
  r->threads.insert(ThisThread());
}

bool CallerGate(void* work, int job) {
  return job < static_cast<CallerRecord*>(work)->allowed;
}

// Where no thread can be started, every kind of work runs on the calling
// thread, in order; a set's jobs are the caller's, as its gate allows.
TEST(WorkPoolProcess, WithoutThreadsEverythingRunsOnTheCaller) {
  if (!IsChild("no-threads")) {
    EXPECT_EQ(RunChild("no-threads", 0), 0);
    return;
  }
  EXPECT_EQ(CountPoolThreads(false), 0);
  EXPECT_EQ(CountPoolThreads(true), 0);
  const std::set<int> self = {ThisThread()};
  std::vector<int> all(256);
  for (int i = 0; i < 256; ++i) all[i] = i;

  CallerRecord spread;
  SpreadOverCpus(256, 256 * 1000, 16 * 1000, CallerUnits, &spread);
  EXPECT_EQ(spread.jobs, all);
  EXPECT_EQ(spread.threads, self);

  CallerRecord run;
  RunWorkPool(10, 8, CallerJob, &run);
  EXPECT_EQ(run.jobs, std::vector<int>(all.begin(), all.begin() + 10));
  EXPECT_EQ(run.slots, std::vector<int>(10, 0));
  EXPECT_EQ(run.threads, self);

  for (bool background : {false, true}) {
    CallerRecord taken;
    taken.allowed = 3;
    WorkPool* set = StartWorkPool(6, 4, CallerJob, CallerGate, &taken, background);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(WorkPoolThreads(set), 0);
    int first = 0;
    while (TakePoolJob(set)) ++first;
    EXPECT_EQ(first, 3) << "the gate was not asked";
    taken.allowed = 6;
    WakeWorkPool(set);
    while (TakePoolJob(set)) {
    }
    EXPECT_EQ(WorkPoolJobsTaken(set), 6);
    StopWorkPool(set);
    EXPECT_EQ(taken.jobs, std::vector<int>(all.begin(), all.begin() + 6));
    EXPECT_EQ(taken.threads, self);
  }
  EXPECT_TRUE(ListThreads(kPoolThread).empty());
}

}  // namespace
}  // namespace quillmere
