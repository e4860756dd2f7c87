// The operations: the level they run at, and their fast forms where these
// need no SIMD of their own. Each calls its SIMD form through the table of
// pixel_dispatch.h when the level in use has one.
#include <cstdlib>
#include <cstring>

#include "image_memory.h"
#include "pixel_dispatch.h"
#include "pixel_ops.h"

namespace quillmere {

// ---- Levels ----

namespace {

const char* const kLevelNames[] = {"plain", "ssse3", "sse41", "avx2"};

// The level QUILLMERE_PIXELS asks for; false when it is unset or names none.
bool AskedPixelLevel(PixelLevel* level) {
  const char* asked = getenv("QUILLMERE_PIXELS");
  if (!asked) return false;
  for (int i = kPixelsPlain; i <= kPixelsAvx2; ++i) {
    if (strcmp(asked, kLevelNames[i]) == 0) {
      *level = static_cast<PixelLevel>(i);
      return true;
    }
  }
  return false;
}

PixelLevel ChoosePixelLevel() {
  PixelLevel best = BestPixelLevel(), asked;
  return AskedPixelLevel(&asked) && asked < best ? asked : best;
}

}  // namespace

PixelLevel BestPixelLevel() {
#if defined(QUILLMERE_X86_PIXELS)
  static const PixelLevel best = X86PixelLevel();
  return best;
#else
  return kPixelsPlain;
#endif
}

PixelLevel PixelLevelInUse() {
  static const PixelLevel level = ChoosePixelLevel();
  return level;
}

const char* PixelLevelName(PixelLevel level) {
  return kLevelNames[level];
}

FastForms ChooseFastForms() {
  FastForms forms = {};
#if defined(QUILLMERE_X86_PIXELS)
  PixelLevel level = PixelLevelInUse();
  AddPixelOpsX86(level, &forms);
  AddTgaPacketsX86(level, &forms);
  AddPcxCodesX86(level, &forms);
#endif
  return forms;
}

// ---- Red/blue exchange ----

// Short spans take the inline loop of SwapRedBlue before they come here.
void SwapRedBlueLong(unsigned char* dest, const unsigned char* source, size_t count,
                     size_t bytesPerPixel) {
  const FastForms& forms = FastFormsInUse();
  if (forms.swapRedBlue && (bytesPerPixel == 3 || bytesPerPixel == 4) && count >= 16) {
    forms.swapRedBlue(dest, source, count, bytesPerPixel);
    return;
  }
  SwapRedBluePlain(dest, source, count, bytesPerPixel);
}

// Through a piece on the stack that holds a whole number of pixels of any
// width, so that each half takes the block-wise exchange.
void SwapRowsRedBlue(unsigned char* a, unsigned char* b, size_t count, size_t bytesPerPixel) {
  if (a == b) {
    SwapRedBlue(a, a, count, bytesPerPixel);
    return;
  }
  if (bytesPerPixel == 0) return;
  unsigned char piece[1536];
  size_t piecePixels = sizeof piece / bytesPerPixel;
  for (size_t done = 0; done < count; done += piecePixels) {
    size_t n = count - done < piecePixels ? count - done : piecePixels;
    size_t at = done * bytesPerPixel;
    memcpy(piece, a + at, n * bytesPerPixel);
    SwapRedBlue(a + at, b + at, n, bytesPerPixel);
    SwapRedBlue(b + at, piece, n, bytesPerPixel);
  }
}

// ---- Palette expansion ----

void ExpandPalette(unsigned char* dest, const unsigned char* indices, size_t count,
                   const Palette palette, size_t bytesPerPixel) {
  size_t done = 0;
  const FastForms& forms = FastFormsInUse();
  if (forms.expandPalette && (bytesPerPixel == 3 || bytesPerPixel == 4)) {
    done = forms.expandPalette(dest, indices, count, palette, bytesPerPixel);
  }
  // The rest with fixed-size moves, a call per pixel being dearer than the
  // work: a 3-byte pixel takes its whole entry, the spare byte overwritten
  // by the next pixel, and the last takes 3.
  dest += done * bytesPerPixel;
  if (bytesPerPixel == 4) {
    for (size_t i = done; i < count; ++i, dest += 4) memcpy(dest, palette[indices[i]], 4);
  } else if (bytesPerPixel == 3) {
    for (size_t i = done; i + 1 < count; ++i, dest += 3) memcpy(dest, palette[indices[i]], 4);
    if (done < count) memcpy(dest, palette[indices[count - 1]], 3);
  } else {
    ExpandPalettePlain(dest, indices + done, count - done, palette, bytesPerPixel);
  }
}

// ---- Run fill ----

// Short one-byte runs take the inline stores of FillRun before they come here.
void FillRunLong(unsigned char* dest, const unsigned char* pixel, size_t count,
                 size_t bytesPerPixel) {
  if (bytesPerPixel == 1) {
    memset(dest, pixel[0], count);
  } else if (bytesPerPixel == 4) {
    for (size_t i = 0; i < count; ++i) memcpy(dest + 4 * i, pixel, 4);
  } else if (bytesPerPixel == 3) {
    // A few copies one by one (short runs end there), then copy what is
    // already written until the run is full, doubling each time.
    const size_t kOneByOne = 8;
    size_t first = count < kOneByOne ? count : kOneByOne;
    for (size_t i = 0; i < first; ++i) memcpy(dest + 3 * i, pixel, 3);
    size_t total = count * 3, done = first * 3;
    while (done < total) {
      size_t step = done < total - done ? done : total - done;
      memcpy(dest + done, dest, step);
      done += step;
    }
  } else {
    FillRunPlain(dest, pixel, count, bytesPerPixel);
  }
}

// ---- Plane interleave ----

void InterleavePlanes(unsigned char* dest, const unsigned char* planes, size_t planeStride,
                      size_t count, size_t planeCount) {
  if (planeCount == 1) {
    MoveBytes(dest, planes, count);
    return;
  }
  size_t done = 0;
  const FastForms& forms = FastFormsInUse();
  if (forms.interleavePlanes) {
    done = forms.interleavePlanes(dest, planes, planeStride, count, planeCount);
  }
  dest += done * planeCount;
  planes += done;
  count -= done;
  if (planeCount == 3) {
    const unsigned char *red = planes, *green = planes + planeStride, *blue = red + 2 * planeStride;
    for (size_t x = 0; x < count; ++x, dest += 3) {
      dest[0] = red[x];
      dest[1] = green[x];
      dest[2] = blue[x];
    }
  } else {
    // One plane at a time: each inner loop has a fixed stride.
    for (size_t p = 0; p < planeCount; ++p) {
      const unsigned char* source = planes + p * planeStride;
      unsigned char* target = dest + p;
      for (size_t x = 0; x < count; ++x, target += planeCount) *target = source[x];
    }
  }
}

}  // namespace quillmere
