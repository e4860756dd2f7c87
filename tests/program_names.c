/* The functions the libraries pass their lines through between themselves
 * are not in the public headers: a program may have functions of its own
 * by those names and of other shapes (C refuses a second declaration of a
 * name with another type, so this file would not compile). Built as C99;
 * running it only confirms that it was built. */
#include <quillmere/image_readers.h>
#include <quillmere/texture_file.h>
#include <quillmere/texture_registry.h>

static int SendImageMessage(int count) {
  return count + 1;
}

static int SetImageThreadMessageHandler(int count) {
  return count * 2;
}

int main(void) {
  return SendImageMessage(1) + SetImageThreadMessageHandler(1) == 4 ? 0 : 1;
}
