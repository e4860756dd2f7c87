// Many textures at once: the CPU half of each load on a pool of workers,
// the GL half on the calling thread, in the batch's order. Only a name's
// first appearance in a batch, and only where it is not loaded when the
// batch begins, is prepared on a worker; every other name is settled when
// its turn comes, as a single load would settle it then.
#include <quillmere/texture_registry.h>

#include <GL/gl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "texture_batch.h"
#include "texture_loads.h"
#include "texture_reasons.h"
#include "texture_records.h"
#include "work_pool.h"

namespace quillmere {
namespace {

// Pictures a worker may be ahead of the GL thread: being made or waiting
// for it, per worker; and the bytes those waiting may hold before no more
// but the next to upload is started.
const int kAheadPerWorker = 2;
const size_t kMaxWaitingBytes = size_t{256} << 20;

struct BatchJob {
  uint32_t flags;        // its load's
  const char* name;      // in the batch's copy of the names; null for a null name
  bool prepared;         // the CPU half runs on a worker
  bool ready;            // done: set with a release store, read with an acquire load
  PreparedLoad* load;    // when ready; null where memory for it ran out
  size_t bytes;          // what it holds while it waits
  unsigned int texture;  // once in
};

struct Batch {
  uint32_t handle;
  Batch* next;  // the running batches, a list
  GlOffer offer;
  uint32_t count;
  BatchJob* jobs;
  char* names;  // every name, one block
  // Workers' jobs are the prepared ones, in order: work[i] is a job number.
  uint32_t* work;
  int workCount;
  WorkPool* pool;
  int aheadLimit;
  // Polled between frames (BeginLoadTextures): the GL thread never waits
  // on its workers, which run at the lowest priority and may be kept off
  // their CPUs for long, nor on anything they hold.
  bool background;
  // A batch that waits for each job (LoadTextures) sleeps here.
  std::mutex lock;
  std::condition_variable readied;
  std::atomic<int> workIn;  // prepared jobs that are in
  std::atomic<size_t> waitingBytes;
  std::atomic<bool> cancelled;
  uint32_t in;  // jobs [0, in) are in (GL thread only)
  uint32_t made;
  char* lastReason;  // the last failure's, moved from the GL thread; may be null
  // A poll is taking it in (GL thread only): the message handler, called
  // from inside, may poll or cancel it; a cancel waits for the poll's end.
  bool polling;
  bool cancelWhenPolled;
  // How slow uploads have been lately, for the poll's budget: the slowest
  // rate seen, fading, since pictures and texture files, pixels and blocks
  // go at rates of their own.
  double secondsPerByte;
};

// The GL thread's list of running batches.
Batch* g_batches = nullptr;
uint32_t g_lastHandle = 0;
bool g_exitWatched = false;

bool MayStart(void* work, int job) {
  Batch* batch = static_cast<Batch*>(work);
  int in = batch->workIn.load();
  if (job == in) return true;  // the next to upload: always
  return job - in < batch->aheadLimit && batch->waitingBytes.load() < kMaxWaitingBytes;
}

bool IsReady(const BatchJob* job) {
  return __atomic_load_n(&job->ready, __ATOMIC_ACQUIRE);
}

void Prepare(void* work, int index, int) {
  Batch* batch = static_cast<Batch*>(work);
  BatchJob* job = &batch->jobs[batch->work[index]];
  PreparedLoad* load = nullptr;
  if (!batch->cancelled.load()) {
    load = new (std::nothrow) PreparedLoad;
    if (load) PrepareFileLoad(&batch->offer, job->name, job->flags, true, &batch->cancelled, load);
  }
  size_t bytes = load ? PreparedBytes(*load) : 0;
  batch->waitingBytes += bytes;
  job->load = load;
  job->bytes = bytes;
  __atomic_store_n(&job->ready, true, __ATOMIC_RELEASE);
  if (batch->background) return;
  std::lock_guard<std::mutex> hold(batch->lock);
  batch->readied.notify_all();
}

// What the batch holds, once nothing of it runs.
void FreeBatchMemory(void* batchPointer) {
  Batch* batch = static_cast<Batch*>(batchPointer);
  for (uint32_t i = batch->in; batch->jobs && i < batch->count; ++i) {
    if (batch->jobs[i].load) {
      DropPreparedLoad(batch->jobs[i].load);
      delete batch->jobs[i].load;
    }
  }
  free(batch->lastReason);
  free(batch->jobs);
  free(batch->names);
  free(batch->work);
  delete batch;
}

// Stops the batch's workers and frees it. A background batch's GL thread
// does not wait for them (unless told to, at exit): a worker still in one
// of its jobs frees it when it is done.
void FreeBatch(Batch* batch, bool waitForWorkers = false) {
  batch->cancelled = true;
  if (!batch->pool) return FreeBatchMemory(batch);
  if (batch->background && !waitForWorkers) {
    return ReleaseWorkPool(batch->pool, FreeBatchMemory, batch);
  }
  StopWorkPool(batch->pool);
  FreeBatchMemory(batch);
}

void Unlist(Batch* batch) {
  for (Batch** at = &g_batches; *at; at = &(*at)->next) {
    if (*at == batch) {
      *at = batch->next;
      return;
    }
  }
}

Batch* FindBatch(uint32_t handle) {
  for (Batch* batch = g_batches; batch; batch = batch->next) {
    if (batch->handle == handle) return batch;
  }
  return nullptr;
}

// At exit no worker may outlive what it reads.
void CancelAll() {
  while (g_batches) {
    Batch* batch = g_batches;
    g_batches = batch->next;
    FreeBatch(batch, true);
  }
}

uint32_t NewHandle() {
  do {
    ++g_lastHandle;
  } while (g_lastHandle == 0 || FindBatch(g_lastHandle));
  return g_lastHandle;
}

// The batch with its own copy of the names; its workers started. Null
// when memory ran out. In the background the GL thread draws frames
// between polls: the workers yield to it, or the scheduler takes it off
// its CPU for a whole time slice (4 ms here) in the middle of a poll, and
// they have every CPU while it waits for the next frame.
// flags: each name's, or null for flags for every one.
Batch* MakeBatch(const char* const* names, const uint32_t* flags, uint32_t count, uint32_t allFlags,
                 bool background) {
  if (count > INT32_MAX) return nullptr;  // the pool counts its jobs in ints
  Batch* batch = new (std::nothrow) Batch;
  if (!batch) return nullptr;
  batch->next = nullptr;
  batch->count = count;
  batch->pool = nullptr;
  batch->background = background;
  batch->workCount = 0;
  batch->workIn = 0;
  batch->waitingBytes = 0;
  batch->cancelled = false;
  batch->in = 0;
  batch->made = 0;
  batch->lastReason = nullptr;
  batch->polling = false;
  batch->cancelWhenPolled = false;
  batch->secondsPerByte = 0;
  size_t nameBytes = 0;
  for (uint32_t i = 0; i < count; ++i) nameBytes += names[i] ? strlen(names[i]) + 1 : 0;
  batch->jobs = static_cast<BatchJob*>(calloc(std::max<uint32_t>(count, 1), sizeof(BatchJob)));
  batch->names = static_cast<char*>(malloc(std::max<size_t>(nameBytes, 1)));
  batch->work = static_cast<uint32_t*>(malloc(std::max<size_t>(count, 1) * sizeof(uint32_t)));
  if (!batch->jobs || !batch->names || !batch->work) {
    FreeBatch(batch);
    return nullptr;
  }
  char* place = batch->names;
  uint32_t named = 0;  // work[0, named): the jobs that have a name, for now
  for (uint32_t i = 0; i < count; ++i) {
    batch->jobs[i].flags = flags ? flags[i] : allFlags;
    if (!names[i]) continue;
    size_t length = strlen(names[i]);
    memcpy(place, names[i], length + 1);
    batch->jobs[i].name = place;
    place += length + 1;
    batch->work[named++] = i;
  }
  // A name's first appearance: sorted by name (byte for byte, as the table
  // compares them), then by place, each run of one name begins with it.
  BatchJob* jobs = batch->jobs;
  std::sort(batch->work, batch->work + named, [jobs](uint32_t a, uint32_t b) {
    int order = strcmp(jobs[a].name, jobs[b].name);
    return order != 0 ? order < 0 : a < b;
  });
  for (uint32_t k = 0; k < named; ++k) {
    BatchJob* job = &jobs[batch->work[k]];
    bool first = k == 0 || strcmp(jobs[batch->work[k - 1]].name, job->name) != 0;
    // A name loaded already is only shared; a repeat is shared or loaded
    // again (where the first failed) when its turn comes.
    job->prepared = first && !IsLoaded(job->name);
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (jobs[i].prepared) batch->work[batch->workCount++] = i;
  }
  batch->offer = AskGlOffer();
  // A worker per CPU however few the pictures: those without one of their
  // own help with the others' levels and blocks.
  int workers = CountUsableCpus();
  batch->aheadLimit = kAheadPerWorker * workers;
  if (batch->workCount > 0) {
    batch->pool = StartWorkPool(batch->workCount, workers, Prepare, MayStart, batch, background);
    if (!batch->pool) {
      FreeBatch(batch);
      return nullptr;
    }
  }
  return batch;
}

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Settles the batch's next job on the GL thread.
void TakeIn(Batch* batch) {
  BatchJob* job = &batch->jobs[batch->in];
  unsigned int texture = 0;
  if (!job->name) {
    texture = LoadTextureWithFlags(nullptr, job->flags);
  } else if (!job->prepared) {
    texture = LoadTextureWithFlags(job->name, job->flags);
  } else {
    texture = ShareIfLoaded(job->name, job->flags);
    if (texture) {
      if (job->load) DropPreparedLoad(job->load);
    } else if (job->load) {
      texture = FinishLoad(job->name, &batch->offer, job->load);
    } else {
      const char* outer = SaysFor(job->name);
      RefuseAloud("%s: out of memory to load it", job->name);
      SaysFor(outer);
      texture = KeepFailure(job->name);
    }
    delete job->load;
    job->load = nullptr;
    batch->waitingBytes -= job->bytes;
    batch->workIn += 1;
    if (batch->pool) WakeWorkPool(batch->pool);
  }
  job->texture = texture;
  if (texture) {
    batch->made += 1;
  } else {
    free(batch->lastReason);
    batch->lastReason = strdup(LastReason());  // null without memory: then none is said
  }
  batch->in += 1;
}

// Whether the next job may be taken in: ready, or (without threads) made
// here. Waits for it when wait is set.
bool NextReady(Batch* batch, bool wait) {
  BatchJob* job = &batch->jobs[batch->in];
  if (!job->prepared || IsReady(job)) return true;
  if (WorkPoolThreads(batch->pool) == 0) {
    TakePoolJob(batch->pool);
    return true;
  }
  if (!wait) return false;
  std::unique_lock<std::mutex> hold(batch->lock);
  batch->readied.wait(hold, [&] { return IsReady(job); });
  return true;
}

// Takes in what is ready, for about budget seconds (at least one job), or
// everything, waiting for each, when wait is set.
void TakeInReady(Batch* batch, double budget, bool wait) {
  double start = Now();
  bool tookOne = false;
  while (batch->in < batch->count && !batch->cancelWhenPolled) {
    if (!NextReady(batch, wait)) return;
    BatchJob* job = &batch->jobs[batch->in];
    if (!wait && tookOne) {
      // Stop short of an upload that would overrun the budget.
      double expected = job->bytes * batch->secondsPerByte;
      if (Now() - start + expected > budget) return;
    }
    double before = Now();
    size_t bytes = job->bytes;
    TakeIn(batch);
    tookOne = true;
    double took = Now() - before;
    if (bytes > 0) {
      double rate = took / bytes;
      batch->secondsPerByte = std::max(rate, 0.9 * batch->secondsPerByte);
    }
    if (!wait && Now() - start >= budget) return;
  }
}

void FillTextures(const Batch* batch, unsigned int* textures) {
  if (!textures) return;
  for (uint32_t i = 0; i < batch->count; ++i)
    textures[i] = i < batch->in ? batch->jobs[i].texture : 0;
}

// The end of a batch that is in: its threads and memory go.
void EndBatch(Batch* batch) {
  ClearReason();
  GiveReason(batch->lastReason);
  batch->lastReason = nullptr;
  FreeBatch(batch);
}

}  // namespace

bool CountPicturesAhead(uint32_t handle, int* ahead, int* limit) {
  Batch* batch = FindBatch(handle);
  if (!batch) return false;
  *ahead = batch->pool ? WorkPoolJobsTaken(batch->pool) - batch->workIn.load() : 0;
  *limit = batch->aheadLimit;
  return true;
}

}  // namespace quillmere

using namespace quillmere;

namespace {

uint32_t LoadEach(const char* const* names, const uint32_t* flags, uint32_t count,
                  uint32_t allFlags, unsigned int* textures) {
  if (!names && count > 0) {
    RefuseAloud("No names given to load textures from");
    return 0;
  }
  Batch* batch = MakeBatch(names, flags, count, allFlags, false);
  if (!batch) {
    // Out of memory for the batch itself: one name at a time, as a loop
    // would, the last failure's reason kept as a batch keeps it.
    uint32_t made = 0;
    char* lastReason = nullptr;
    for (uint32_t i = 0; i < count; ++i) {
      unsigned int texture = LoadTextureWithFlags(names[i], flags ? flags[i] : allFlags);
      if (textures) textures[i] = texture;
      made += texture != 0;
      if (!texture) {
        free(lastReason);
        lastReason = strdup(LastReason());
      }
    }
    ClearReason();
    GiveReason(lastReason);
    return made;
  }
  TakeInReady(batch, 0, true);
  FillTextures(batch, textures);
  uint32_t made = batch->made;
  EndBatch(batch);
  return made;
}

uint32_t BeginEach(const char* const* names, const uint32_t* flags, uint32_t count,
                   uint32_t allFlags) {
  if (!names && count > 0) {
    RefuseAloud("No names given to load textures from");
    return 0;
  }
  Batch* batch = MakeBatch(names, flags, count, allFlags, true);
  if (!batch) {
    RefuseAloud("Out of memory to start loading %u textures", count);
    return 0;
  }
  if (!g_exitWatched) g_exitWatched = atexit(CancelAll) == 0;
  batch->handle = NewHandle();
  batch->next = g_batches;
  g_batches = batch;
  return batch->handle;
}

}  // namespace

uint32_t LoadTextures(const char* const* names, uint32_t count, uint32_t flags,
                      unsigned int* textures) {
  return LoadEach(names, nullptr, count, flags, textures);
}

uint32_t LoadTexturesWithFlags(const char* const* names, const uint32_t* flags, uint32_t count,
                               unsigned int* textures) {
  if (!flags && count > 0) {
    RefuseAloud("No flags given to load textures with");
    return 0;
  }
  return LoadEach(names, flags, count, 0, textures);
}

uint32_t BeginLoadTextures(const char* const* names, uint32_t count, uint32_t flags) {
  return BeginEach(names, nullptr, count, flags);
}

uint32_t BeginLoadTexturesWithFlags(const char* const* names, const uint32_t* flags,
                                    uint32_t count) {
  if (!flags && count > 0) {
    RefuseAloud("No flags given to load textures with");
    return 0;
  }
  return BeginEach(names, flags, count, 0);
}

int PollLoadTextures(uint32_t handle, double budgetMs, unsigned int* textures) {
  Batch* batch = FindBatch(handle);
  if (!batch) return -1;
  // The message handler's poll of the batch being polled takes nothing in.
  if (batch->polling) {
    FillTextures(batch, textures);
    return 0;
  }
  batch->polling = true;
  // A budget that is not a positive number (NaN too) takes one job.
  TakeInReady(batch, budgetMs > 0 ? budgetMs / 1000 : 0, false);
  batch->polling = false;
  FillTextures(batch, textures);
  if (batch->cancelWhenPolled) {
    Unlist(batch);
    FreeBatch(batch);
    return -1;
  }
  if (batch->in < batch->count) return 0;
  Unlist(batch);
  EndBatch(batch);
  return 1;
}

void CancelLoadTextures(uint32_t handle) {
  Batch* batch = FindBatch(handle);
  if (!batch) return;
  batch->cancelled = true;  // the workers give up what they are making
  // From the message handler inside a poll of it: when that poll returns.
  if (batch->polling) {
    batch->cancelWhenPolled = true;
    return;
  }
  Unlist(batch);
  FreeBatch(batch);
}
