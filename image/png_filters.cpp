#include "png_filters.h"

#include <cstdlib>
#include <cstring>

namespace quillmere {

namespace {

// The predictor of PNG's Paeth filter: of the left, above and upper-left
// bytes, the one nearest to left + above - upper-left, ties going in that
// order.
inline unsigned PaethPredictor(int left, int above, int upperLeft) {
  int p = left + above - upperLeft;
  int toLeft = abs(p - left), toAbove = abs(p - above), toUpperLeft = abs(p - upperLeft);
  if (toLeft <= toAbove && toLeft <= toUpperLeft) return left;
  if (toAbove <= toUpperLeft) return above;
  return upperLeft;
}

}  // namespace

void UnfilterPngRowPlain(unsigned char* dest, const unsigned char* filtered,
                         const unsigned char* prior, size_t rowBytes, size_t bytesPerPixel,
                         unsigned filter) {
  // Each byte is read before its place in dest is written, and dest only
  // looks back at bytes it has written, so that dest may be filtered or
  // lie before it.
  for (size_t i = 0; i < rowBytes; ++i) {
    unsigned left = i >= bytesPerPixel ? dest[i - bytesPerPixel] : 0;
    unsigned above = prior ? prior[i] : 0;
    unsigned upperLeft = prior && i >= bytesPerPixel ? prior[i - bytesPerPixel] : 0;
    unsigned predicted = 0;
    switch (filter) {
      case kPngFilterSub:
        predicted = left;
        break;
      case kPngFilterUp:
        predicted = above;
        break;
      case kPngFilterAverage:
        predicted = (left + above) / 2;
        break;
      case kPngFilterPaeth:
        predicted = PaethPredictor(left, above, upperLeft);
        break;
      default:
        break;
    }
    dest[i] = static_cast<unsigned char>(filtered[i] + predicted);
  }
}

#if defined(QUILLMERE_X86_PNG_FILTERS)

void UnfilterPngRow(unsigned char* dest, const unsigned char* filtered, const unsigned char* prior,
                    size_t rowBytes, size_t bytesPerPixel, unsigned filter) {
  static const PngUnfilterForm fast = ChoosePngUnfilterX86();
  if (filter == kPngFilterNone || (filter == kPngFilterUp && !prior)) {
    if (dest != filtered) memmove(dest, filtered, rowBytes);
    return;
  }
  if (fast && prior && (bytesPerPixel == 3 || bytesPerPixel == 4) && filter <= kPngFilterPaeth) {
    fast(dest, filtered, prior, rowBytes, bytesPerPixel, filter);
    return;
  }
  UnfilterPngRowPlain(dest, filtered, prior, rowBytes, bytesPerPixel, filter);
}

#else

void UnfilterPngRow(unsigned char* dest, const unsigned char* filtered, const unsigned char* prior,
                    size_t rowBytes, size_t bytesPerPixel, unsigned filter) {
  UnfilterPngRowPlain(dest, filtered, prior, rowBytes, bytesPerPixel, filter);
}

#endif

}  // namespace quillmere
