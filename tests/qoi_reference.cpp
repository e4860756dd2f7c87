// The reference QOI codec (Debian's libqoi-dev, one header), compiled once
// for the tests that judge our reader by it. Not ours to make -Wall clean.
#define QOI_IMPLEMENTATION
#define QOI_NO_STDIO
#include <qoi.h>
