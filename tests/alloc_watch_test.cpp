// The heap watch itself: every form of operator new counts as a block until
// its delete, as malloc does, and only on the watching thread between start
// and stop, so that GoogleTest and other threads stay out of the figures.
// Built twice: wrapped at link time, as the tests link it, and standing in
// for malloc (alloc_watch_process_test), as the benchmark links it.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "alloc_watch.h"

// Clang leaves out the sized forms of delete unless -fsized-deallocation
// is given; they are the C++ library's all the same, declared here so that
// the test reaches them with either compiler.
#ifndef __cpp_sized_deallocation
void operator delete(void* block, std::size_t size) noexcept;
void operator delete[](void* block, std::size_t size) noexcept;
void operator delete(void* block, std::size_t size, std::align_val_t align) noexcept;
void operator delete[](void* block, std::size_t size, std::align_val_t align) noexcept;
#endif

namespace {

struct Form {
  const char* name;
  void* (*take)(size_t size);
  void (*give)(void* block, size_t size);
};

// Called as functions, not as new-expressions, which the compiler may drop
// in pairs.
const Form kForms[] = {
    {"new", [](size_t n) { return ::operator new(n); },
     [](void* p, size_t) { ::operator delete(p); }},
    {"new[]", [](size_t n) { return ::operator new[](n); },
     [](void* p, size_t) { ::operator delete[](p); }},
    {"sized delete", [](size_t n) { return ::operator new(n); },
     [](void* p, size_t n) { ::operator delete(p, n); }},
    {"sized delete[]", [](size_t n) { return ::operator new[](n); },
     [](void* p, size_t n) { ::operator delete[](p, n); }},
    {"nothrow", [](size_t n) { return ::operator new(n, std::nothrow); },
     [](void* p, size_t) { ::operator delete(p, std::nothrow); }},
    {"nothrow[]", [](size_t n) { return ::operator new[](n, std::nothrow); },
     [](void* p, size_t) { ::operator delete[](p, std::nothrow); }},
    {"aligned", [](size_t n) { return ::operator new(n, std::align_val_t(64)); },
     [](void* p, size_t) { ::operator delete(p, std::align_val_t(64)); }},
    {"aligned[]", [](size_t n) { return ::operator new[](n, std::align_val_t(64)); },
     [](void* p, size_t) { ::operator delete[](p, std::align_val_t(64)); }},
    {"aligned sized", [](size_t n) { return ::operator new(n, std::align_val_t(64)); },
     [](void* p, size_t n) { ::operator delete(p, n, std::align_val_t(64)); }},
    {"aligned sized[]", [](size_t n) { return ::operator new[](n, std::align_val_t(64)); },
     [](void* p, size_t n) { ::operator delete[](p, n, std::align_val_t(64)); }},
    {"aligned nothrow",
     [](size_t n) { return ::operator new(n, std::align_val_t(64), std::nothrow); },
     [](void* p, size_t) { ::operator delete(p, std::align_val_t(64), std::nothrow); }},
    {"aligned nothrow[]",
     [](size_t n) { return ::operator new[](n, std::align_val_t(64), std::nothrow); },
     [](void* p, size_t) { ::operator delete[](p, std::align_val_t(64), std::nothrow); }},
    {"malloc", [](size_t n) { return malloc(n); }, [](void* p, size_t) { free(p); }},
    // The size a whole number of alignments, as aligned_alloc asks.
    {"aligned_alloc", [](size_t n) { return aligned_alloc(8, n); },
     [](void* p, size_t) { free(p); }},
    {"posix_memalign",
     [](size_t n) {
       void* p = nullptr;
       return posix_memalign(&p, 64, n) == 0 ? p : nullptr;
     },
     [](void* p, size_t) { free(p); }},
    {"memalign", [](size_t n) { return memalign(64, n); }, [](void* p, size_t) { free(p); }},
};

TEST(AllocWatch, CountsEveryFormOfNewUntilItsDelete) {
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    StartAllocWatch(0x5A);
    void* volatile block = form.take(1000);
    AllocWatch held = StopAllocWatch();
    EXPECT_EQ(held.liveBlocks, 1);
#ifdef QUILLMERE_ALLOC_WATCH_WHOLE_PROCESS
    // What libstdc++ asks of malloc: an aligned new rounds the size up to
    // whole alignments.
    EXPECT_GE(held.largestBlock, 1000u);
    EXPECT_LT(held.largestBlock, 1064u);
#else
    EXPECT_EQ(held.largestBlock, 1000u);
#endif
    EXPECT_GE(held.live, 1000);
    EXPECT_EQ(static_cast<unsigned char*>(block)[999], 0x5A) << "a fresh block is filled";

    StartAllocWatch();
    form.give(block, 1000);
    AllocWatch given = StopAllocWatch();
    EXPECT_EQ(given.liveBlocks, -1) << "the delete was not seen";
    EXPECT_EQ(given.live, -held.live);
  }
}

TEST(AllocWatch, SeesAVectorBuiltAndDropped) {
  StartAllocWatch();
  {
    std::vector<float> corners(16, 1.0f);
    volatile float sum = corners[3];
    (void)sum;
  }
  AllocWatch watch = StopAllocWatch();
  EXPECT_EQ(watch.largestBlock, 16 * sizeof(float));
  EXPECT_EQ(watch.liveBlocks, 0);
  EXPECT_GT(watch.peakLive, 0);
}

TEST(AllocWatch, CountsOnlyTheWatchingThreadBetweenStartAndStop) {
  std::atomic<int> step{0};
  std::thread other([&step] {
    while (step.load() == 0) std::this_thread::yield();
    for (int i = 0; i < 100; ++i) ::operator delete(::operator new(5000));
    void* volatile kept = malloc(7000);
    free(kept);
    step.store(2);
  });
  void* before = ::operator new(100);
  StartAllocWatch();
  step.store(1);
  while (step.load() != 2) std::this_thread::yield();
  AllocWatch watch = StopAllocWatch();
  void* after = ::operator new(100);
  ::operator delete(before);
  ::operator delete(after);
  other.join();
  EXPECT_EQ(watch.largestBlock, 0u);
  EXPECT_EQ(watch.liveBlocks, 0);
  EXPECT_EQ(watch.peakLive, 0);
}

// stdio's FILE is the C library's own block: the tests leave it out of
// their figures, the benchmark (weighing other libraries) counts it.
TEST(AllocWatch, SeesTheCLibrarysOwnBlocksOnlyStandingInForMalloc) {
  StartAllocWatch();
  FILE* file = fopen("/dev/null", "r");
  AllocWatch open = StopAllocWatch();
  ASSERT_NE(file, nullptr);
  StartAllocWatch();
  fclose(file);
  AllocWatch closed = StopAllocWatch();
#ifdef QUILLMERE_ALLOC_WATCH_WHOLE_PROCESS
  EXPECT_EQ(open.liveBlocks, 1);
  EXPECT_GE(open.live, static_cast<int64_t>(sizeof(FILE)));
  EXPECT_EQ(closed.live, -open.live);
#else
  EXPECT_EQ(open.liveBlocks, 0);
  EXPECT_EQ(closed.liveBlocks, 0);
#endif
}

}  // namespace
