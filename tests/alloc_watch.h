// Watches what a program takes from the heap, for the tests and the
// benchmark alike. It is linked in one of two ways:
// - Test executables are linked with -Wl,--wrap for malloc and its kin and
//   for every form of operator new and delete, so that every call from our
//   objects (readers, registry, scene, tests, and the templates they
//   instantiate, std::vector among them) passes through here; the C and C++
//   libraries' own allocations (stdio's buffers, Mesa's) do not.
// - Built with QUILLMERE_ALLOC_WATCH_WHOLE_PROCESS it stands in for malloc
//   and its kin themselves (glibc lets a program do so), so that every
//   library in the process, prebuilt ones and stdio's FILE included, is
//   seen: the benchmark weighs other libraries' decoders so.
// Either way only calls on the thread that started the watch count, between
// start and stop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct AllocWatch {
  uint64_t largestBlock;  // the largest single allocation
  int64_t live;           // bytes allocated and not yet freed
  int64_t peakLive;       // the most held at once
  int64_t liveBlocks;     // blocks allocated and not yet freed
};

// Starts counting from zero on the calling thread. Fresh blocks are filled
// with fillByte, so that two reads of one file with different fills tell
// the bytes a decoder wrote from those it left alone.
void StartAllocWatch(uint8_t fillByte = 0);
// Stops counting and returns what was seen since the start.
AllocWatch StopAllocWatch();
// What a block counts for in live and peakLive: its usable size; 0 for
// nullptr.
size_t HeapBlockBytes(const void* block);

// Makes one heap call fail on a thread other than the calling one: the
// first for a block of smallest to largest bytes after spared such calls
// on those threads succeeded (a throwing operator new throws
// std::bad_alloc, the rest return null), as a worker thread would find the
// heap exhausted. Only the calls that pass through here are failed.
void FailOneBlockOffThread(size_t smallest, size_t largest, int spared);
// The same on the calling thread alone.
void FailOneBlockOnThisThread(size_t smallest, size_t largest, int spared);
// Ends either; true when a call was failed.
bool StopFailingBlocks();

// A log of the blocks every thread takes, for tests that ask which thread
// made what, and in what order: each block of at least smallest bytes, as
// taken, up to kMaxLoggedBlocks. Where holdAt is not 0, the first thread
// other than the logging one to take a block of exactly holdAt bytes waits
// right after it has it (and it is logged) until ReleaseHeldThread, or a
// minute at most, so that a test can act while that thread is at a known
// point. Only the calls that pass through here are logged.
struct LoggedBlock {
  size_t size;
  bool onLoggingThread;  // taken by the thread that started the log
  bool held;             // the block its thread was held at
};
const int kMaxLoggedBlocks = 4096;
void StartBlockLog(size_t smallest, size_t holdAt = 0);
// Whether a thread is held, waiting up to timeoutMs for one to be.
bool WaitForHeldThread(int timeoutMs);
// Lets the held thread go on; false when none was waiting.
bool ReleaseHeldThread();
// Stops the log (and any hold still to come) and returns it; *full is set
// where blocks were left out.
std::vector<LoggedBlock> StopBlockLog(bool* full);
