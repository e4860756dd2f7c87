// Records the thread of every GL call the texture library makes. The entry
// points it uses are defined in the test program itself (as in
// gl_call_count.cpp, which a program links instead of this), so every
// caller reaches them first; each notes whether it runs on the GL thread and
// passes the call on to libGL.
#pragma once

#include <pthread.h>

struct GlThreadCalls {
  int calls;             // every call seen
  int offThread;         // calls from any thread but the GL thread
  const char* firstOff;  // the entry point of the first such call, or null
  int genTextures, deleteTextures;
  int uploads;  // glTexImage2D and glCompressedTexImage2D
  int generateMipmaps;
};

// From now on the calling thread is the GL thread, and counting starts from
// zero.
void WatchGlThread();
// What was seen since the last WatchGlThread.
GlThreadCalls SeenGlCalls();

// The entry points watched, ending in a null.
extern const char* const kWatchedGlCalls[];
