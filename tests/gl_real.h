// For the test programs that stand in for GL entry points: libGL's own
// entry point of a name, to pass each call on to.
#pragma once

#include <dlfcn.h>

#include <cstdlib>

// Without the real one no GL test can run.
template <typename Function>
Function RealGl(const char* name) {
  void* found = dlsym(RTLD_NEXT, name);
  if (!found) abort();
  return reinterpret_cast<Function>(found);
}
