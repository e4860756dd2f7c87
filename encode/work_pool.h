// The threads the library's CPU work runs on: one pool for the whole
// process, shared by single loads, batches and the bake tool, started on
// first use and kept until exit. Its workers take whole jobs (one texture
// each) of the job sets started on it, in order, and help one another, and
// any thread that shares its work, with the work inside a job (block rows,
// filter bands) once no job is left for them. The pool has two lanes of
// threads: the normal one, and a background one at the lowest priority,
// started on first background use (a thread that lowered its priority
// cannot raise it again), whose jobs, and the work they share, run on
// background threads alone. Internal to the encode library, the registry
// and the tools; no GL here.
//
// Beginning a set, waking it and giving it up (ReleaseWorkPool) never wait
// on a worker, once the lane has its threads: a program's GL thread polls
// background work with them while the lowest-priority workers may be kept
// off their CPUs for long.
//
// At exit the workers finish the job or chunk in hand and are joined; work
// begun later runs on the calling thread. A child made by fork has no
// workers: its pool starts afresh on first use there, and a job set begun
// before the fork may only be stopped in it (StopWorkPool then waits for
// nothing), never run.
#pragma once

#include <cstddef>

#include "encode_internal.h"

namespace quillmere {

// The CPUs this process may run on (its affinity mask), at least 1.
QUILLMERE_INTERNAL int CountUsableCpus();

// The most workers a job set has, and the most threads a lane has.
const int kMaxPoolWorkers = 256;

// A set of jobs on the pool.
struct WorkPool;

// One job: work is the set's, job its number, worker the slot it runs in
// (0 to workers - 1): no two jobs of one set run in a slot at once.
typedef void (*PoolJob)(void* work, int job, int worker);
// Whether job may start now; asked under the pool's lock whenever a worker
// is free. A set whose gate said no waits for WakeWorkPool.
typedef bool (*PoolGate)(void* work, int job);

// Before the pool's first use: each lane is filled with at most threads
// threads rather than one a usable CPU; 0 starts none, so that all work
// runs on the threads that ask for it (a program told to use one CPU).
QUILLMERE_INTERNAL void LimitPoolThreads(int threads);

// The threads of a lane (started when it has none yet, as many as there
// are usable CPUs; 0 where none could be started).
QUILLMERE_INTERNAL int CountPoolThreads(bool background);

// Starts a set of jobs [0, jobs) on the pool's workers, at most workers (at
// most kMaxPoolWorkers) of them at once, taken in order as gate allows (a
// null gate allows all); a background set on the background lane. Returns
// the set, or nullptr when memory for it ran out; a set whose lane has no
// threads has none (WorkPoolThreads), and its jobs are the caller's to run
// (TakePoolJob).
QUILLMERE_INTERNAL WorkPool* StartWorkPool(int jobs, int workers, PoolJob run, PoolGate gate,
                                           void* work, bool background);
QUILLMERE_INTERNAL int WorkPoolThreads(const WorkPool* pool);
// How many jobs have been taken (running or done).
QUILLMERE_INTERNAL int WorkPoolJobsTaken(WorkPool* pool);
// Something the gate looks at changed: a free worker asks it again, and
// each that takes a job wakes another while jobs may start.
QUILLMERE_INTERNAL void WakeWorkPool(WorkPool* pool);
// For a set without threads: takes the next job, if the gate allows it,
// and runs it on the calling thread; false when there was none to take.
QUILLMERE_INTERNAL bool TakePoolJob(WorkPool* pool);
// Lets no more jobs of the set start and waits for those running; once it
// returns nothing of the set runs any more, and the set is gone (the
// pool's threads stay).
QUILLMERE_INTERNAL void StopWorkPool(WorkPool* pool);
// The same without waiting: no more jobs of the set start, and once none
// runs and its gate is asked no more, the set goes and release(work) is
// called, on this thread before it returns where nothing runs, else on a
// worker (or at exit). The set is not the caller's to touch once called.
QUILLMERE_INTERNAL void ReleaseWorkPool(WorkPool* pool, void (*release)(void*), void* work);

// Runs jobs [0, jobs) on the calling thread (slot 0) and the pool's workers
// of its lane, at most workers (at most kMaxPoolWorkers) at once, and
// returns when all are done. Workers without a job of their own help with
// the jobs' ShareWork.
QUILLMERE_INTERNAL void RunWorkPool(int jobs, int workers, PoolJob run, void* work);

// Runs run(work, first, end) over units [0, units) in chunks of chunk
// units, taken by the calling thread and the idle workers of its lane (the
// normal lane for a thread not the pool's). Returns when every unit is done.
typedef void (*WorkRange)(void* work, int first, int end);
QUILLMERE_INTERNAL void ShareWork(int units, int chunk, WorkRange run, void* work);

// Runs run over units [0, units) spread over the CPUs, as ShareWork does:
// helped by as many workers as the work is worth (work / workPerThread,
// less the calling thread), in chunks of about a quarter of workPerThread,
// or on the calling thread alone where the work is worth one thread.
// Allocates nothing.
QUILLMERE_INTERNAL void SpreadOverCpus(int units, size_t work, size_t workPerThread, WorkRange run,
                                       void* context);

}  // namespace quillmere
