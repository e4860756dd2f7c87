/* How the image library's lines reach the libraries built on it (the
 * texture registry): a thread's own handler, and a way to send a kept line
 * on. Never installed: a program sets one handler a library
 * (SetImageMessageHandler, SetMessageHandler) and leaves the rest to them.
 * Exported from a shared build all the same, since the shared texture
 * library calls them.
 *
 * Usable from C (C99 and later) and C++. */
#ifndef QUILLMERE_IMAGE_PLUMBING_H
#define QUILLMERE_IMAGE_PLUMBING_H

#include <quillmere/image_readers.h>

#ifdef __cplusplus
extern "C" {
#endif

/* For reads on the calling thread only: their lines go to handler(line,
 * user), whatever SetImageMessageHandler set, until the thread calls it
 * again with a NULL handler. For a library that reads on worker threads
 * and hands the lines on from one thread of its own, in an order of its
 * own. */
QUILLMERE_API void SetImageThreadMessageHandler(void (*handler)(const char* line, void* user),
                                                void* user);

/* Sends one line (without its newline) where the readers' lines go from a
 * thread without a handler of its own: to SetImageMessageHandler's
 * handler, or standard output. For lines a thread handler kept. */
QUILLMERE_API void SendImageMessage(const char* line);

#ifdef __cplusplus
}
#endif

#endif /* QUILLMERE_IMAGE_PLUMBING_H */
