// The threads the library's CPU work runs on, shared by single loads,
// batches and the bake tool: a pool of workers that take whole jobs (one
// texture each) in order, and help one another with the work inside a job
// (block rows, filter bands) once no job is left for them. Internal to the
// texture library and its tools; no GL here.
#pragma once

#include <cstddef>

#include "encode_internal.h"

namespace quillmere {

// The CPUs this process may run on (its affinity mask), at least 1.
QUILLMERE_INTERNAL int CountUsableCpus();

// The most workers a pool has.
const int kMaxPoolWorkers = 256;

struct WorkPool;

// One job: work is the pool's, job its number, worker the slot of the
// thread that runs it (0 to workers - 1).
typedef void (*PoolJob)(void* work, int job, int worker);
// Whether job may start now; asked under the pool's lock whenever a worker
// is free. A pool whose gate said no waits for WakeWorkPool.
typedef bool (*PoolGate)(void* work, int job);

// Starts workers (at most kMaxPoolWorkers) for jobs [0, jobs), taken in
// order as gate allows (a null gate allows all); background workers run
// at the lowest priority. Returns the pool, or nullptr when memory for it
// ran out; a pool whose threads could not be started has none
// (WorkPoolThreads), and its jobs are the caller's to run (TakePoolJob).
QUILLMERE_INTERNAL WorkPool* StartWorkPool(int jobs, int workers, PoolJob run, PoolGate gate,
                                           void* work, bool background);
QUILLMERE_INTERNAL int WorkPoolThreads(const WorkPool* pool);
// How many jobs have been taken (running or done).
QUILLMERE_INTERNAL int WorkPoolJobsTaken(WorkPool* pool);
// Something the gate looks at changed: free workers ask it again.
QUILLMERE_INTERNAL void WakeWorkPool(WorkPool* pool);
// For a pool without threads: takes the next job, if the gate allows it,
// and runs it on the calling thread; false when there was none to take.
QUILLMERE_INTERNAL bool TakePoolJob(WorkPool* pool);
// Lets no more jobs start, waits for those running and joins every thread;
// the pool is gone when it returns.
QUILLMERE_INTERNAL void StopWorkPool(WorkPool* pool);

// Runs jobs [0, jobs) on workers threads (at most kMaxPoolWorkers), the
// calling thread one of them (slot 0), and returns when all are done. Every
// worker starts, even beyond the jobs: those help with their ShareWork.
QUILLMERE_INTERNAL void RunWorkPool(int jobs, int workers, PoolJob run, void* work);

// Runs run(work, first, end) over units [0, units): on a pool's worker in
// chunks of chunk units, which its idle workers help to take; elsewhere on
// the calling thread alone. Returns when every unit is done.
typedef void (*WorkRange)(void* work, int first, int end);
QUILLMERE_INTERNAL void ShareWork(int units, int chunk, WorkRange run, void* work);

// Runs run over units [0, units) spread over the CPUs: on a pool's worker
// through ShareWork (chunks of about workPerThread of work's total work);
// elsewhere in contiguous shares on as many threads as the work is worth
// (work / workPerThread) and no more than CountUsableCpus, all joined
// before it returns. Allocates nothing.
QUILLMERE_INTERNAL void SpreadOverCpus(int units, size_t work, size_t workPerThread, WorkRange run,
                                       void* context);

}  // namespace quillmere
