// The reference QOI codec (libqoi-dev) for the formats benchmark: its
// decoder the yardstick, its encoder the maker of the QOI files; compiled
// with the same flags as our readers.
#define QOI_IMPLEMENTATION
#define QOI_NO_STDIO
#include <qoi.h>
