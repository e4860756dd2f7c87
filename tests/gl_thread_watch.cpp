/*
 * Puts wrappers in front of GL entry points: each hands its name to Seen, which counts the call
 * and compares the calling thread with g_glThread, then calls the real function. A test calls
 * WatchGlThread on the thread that owns the context, runs the code under test and reads the totals
 * with SeenGlCalls. GL calls the test makes itself are counted as well. g_glThread is a plain
 * variable, so WatchGlThread belongs where no other thread is inside a wrapper.
 */
#define GL_GLEXT_PROTOTYPES
#include "gl_thread_watch.h"

#include <GL/gl.h>
#include <GL/glext.h>
#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <initializer_list>

#include "gl_real.h"

namespace {

// Until a test says otherwise, the thread that started the program.
pthread_t g_glThread = pthread_self();
std::atomic<int> g_calls{0}, g_offThread{0}, g_genTextures{0}, g_deleteTextures{0}, g_uploads{0},
    g_generateMipmaps{0};
// Points at the string literal the macro makes from the entry point's name, so it stays valid for
// the whole run.
std::atomic<const char*> g_firstOff{nullptr};

// One call to the entry point named name; counter, when given, counts it.
void Seen(const char* name, std::atomic<int>* counter = nullptr) {
  // Counted before the thread test, so the total includes the calls made off the GL thread.
  g_calls.fetch_add(1);
  if (counter) counter->fetch_add(1);
  if (pthread_equal(pthread_self(), g_glThread)) return;
  g_offThread.fetch_add(1);
  const char* none = nullptr;
  // The exchange succeeds just while the pointer is null, so later offenders leave the first name
  // in place. It needs a local for the expected value because a failed exchange writes the current
  // name into it.
  g_firstOff.compare_exchange_strong(none, name);
}

}  // namespace

void WatchGlThread() {
  g_glThread = pthread_self();
  for (std::atomic<int>* counter : {&g_calls, &g_offThread, &g_genTextures, &g_deleteTextures,
                                    &g_uploads, &g_generateMipmaps}) {
    counter->store(0);
  }
  g_firstOff.store(nullptr);
}

// Each counter is loaded on its own, so the figures belong together once the threads that make GL
// calls have stopped or been joined.
GlThreadCalls SeenGlCalls() {
  return GlThreadCalls{g_calls.load(),          g_offThread.load(),      g_firstOff.load(),
                       g_genTextures.load(),    g_deleteTextures.load(), g_uploads.load(),
                       g_generateMipmaps.load()};
}

// Kept by hand beside the wrappers below: an entry point added there needs its name here too,
// before the null.
const char* const kWatchedGlCalls[] = {"glGenTextures",    "glDeleteTextures",
                                       "glBindTexture",    "glBindBuffer",
                                       "glTexImage2D",     "glCompressedTexImage2D",
                                       "glGenerateMipmap", "glGetError",
                                       "glGetIntegerv",    "glGetString",
                                       "glGetStringi",     "glGetTexLevelParameteriv",
                                       "glPixelStorei",    "glTexParameteri",
                                       "glTexParameteriv", nullptr};

// Every entry point the texture library calls, each passed on as it came.
#define QUILLMERE_GL_PASS(counter, result, name, params, args) \
  result name params {                                         \
    static auto real = RealGl<result(*) params>(#name);        \
    Seen(#name, counter);                                      \
    return real args;                                          \
  }

extern "C" {

// The lookup of the real function runs at the first call, and the language makes that
// initialisation safe against two threads arriving together.
QUILLMERE_GL_PASS(&g_genTextures, void, glGenTextures, (GLsizei n, GLuint* textures), (n, textures))
QUILLMERE_GL_PASS(&g_deleteTextures, void, glDeleteTextures, (GLsizei n, const GLuint* textures),
                  (n, textures))
QUILLMERE_GL_PASS(nullptr, void, glBindTexture, (GLenum target, GLuint texture), (target, texture))
QUILLMERE_GL_PASS(nullptr, void, glBindBuffer, (GLenum target, GLuint buffer), (target, buffer))
QUILLMERE_GL_PASS(&g_uploads, void, glTexImage2D,
                  (GLenum target, GLint level, GLint internalFormat, GLsizei width, GLsizei height,
                   GLint border, GLenum format, GLenum type, const GLvoid* pixels),
                  (target, level, internalFormat, width, height, border, format, type, pixels))
QUILLMERE_GL_PASS(&g_uploads, void, glCompressedTexImage2D,
                  (GLenum target, GLint level, GLenum internalFormat, GLsizei width, GLsizei height,
                   GLint border, GLsizei size, const GLvoid* data),
                  (target, level, internalFormat, width, height, border, size, data))
QUILLMERE_GL_PASS(&g_generateMipmaps, void, glGenerateMipmap, (GLenum target), (target))
QUILLMERE_GL_PASS(nullptr, GLenum, glGetError, (void), ())
QUILLMERE_GL_PASS(nullptr, void, glGetIntegerv, (GLenum name, GLint* values), (name, values))
QUILLMERE_GL_PASS(nullptr, const GLubyte*, glGetString, (GLenum name), (name))
QUILLMERE_GL_PASS(nullptr, const GLubyte*, glGetStringi, (GLenum name, GLuint index), (name, index))
QUILLMERE_GL_PASS(nullptr, void, glGetTexLevelParameteriv,
                  (GLenum target, GLint level, GLenum name, GLint* values),
                  (target, level, name, values))
QUILLMERE_GL_PASS(nullptr, void, glPixelStorei, (GLenum name, GLint value), (name, value))
QUILLMERE_GL_PASS(nullptr, void, glTexParameteri, (GLenum target, GLenum name, GLint value),
                  (target, name, value))
QUILLMERE_GL_PASS(nullptr, void, glTexParameteriv,
                  (GLenum target, GLenum name, const GLint* values), (target, name, values))

}  // extern "C"
