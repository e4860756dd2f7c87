// The six faces of a cube map from one picture: a horizontal cross (4 x 3
// faces), a vertical cross (3 x 4) or a strip of six (6 x 1 or 1 x 6),
// told apart by its shape. Faces come out in the order +X, -X, +Y, -Y, +Z,
// -Z, each the picture's rows top first, as the six inputs of --cube are.
//
//   horizontal cross    vertical cross    strips
//      +Y                  +Y              +X -X +Y -Y +Z -Z
//   -X +Z +X -Z         -X +Z +X           (or the same top to bottom)
//      -Y                  -Y
//                          -Z (turned half a turn)

#include <cstdlib>
#include <cstring>

#include "bake.h"

namespace quillmere {

bool SplitCubeCross(const unsigned char* pixels, int width, int height, int channels,
                    unsigned char* faces[6], int* side, std::string* why) {
  // Where each face's top-left corner lies, in faces, and whether it is
  // turned half a turn.
  struct Place {
    int column, row;
    bool turned;
  };
  static const Place kHorizontal[6] = {{2, 1, false}, {0, 1, false}, {1, 0, false},
                                       {1, 2, false}, {1, 1, false}, {3, 1, false}};
  static const Place kVertical[6] = {{2, 1, false}, {0, 1, false}, {1, 0, false},
                                     {1, 2, false}, {1, 1, false}, {1, 3, true}};
  Place strip[6], column[6];
  for (int f = 0; f < 6; ++f) strip[f] = {f, 0, false}, column[f] = {0, f, false};
  const Place* places = nullptr;
  int s = 0;
  if (width * 3 == height * 4) {
    places = kHorizontal, s = width / 4;
  } else if (width * 4 == height * 3) {
    places = kVertical, s = width / 3;
  } else if (width == height * 6) {
    places = strip, s = height;
  } else if (height == width * 6) {
    places = column, s = width;
  }
  if (!places || s < 1) {
    *why = "is " + std::to_string(width) + "x" + std::to_string(height) +
           ": no cross (4:3 or 3:4) nor strip of six faces (6:1 or 1:6)";
    return false;
  }
  size_t faceBytes = static_cast<size_t>(s) * s * channels;
  for (int f = 0; f < 6; ++f) faces[f] = nullptr;
  for (int f = 0; f < 6; ++f) {
    faces[f] = static_cast<unsigned char*>(malloc(faceBytes));
    if (!faces[f]) {
      for (int g = 0; g < f; ++g) free(faces[g]), faces[g] = nullptr;
      *why = "ran out of memory";
      return false;
    }
    const Place& p = places[f];
    for (int y = 0; y < s; ++y) {
      const unsigned char* row = pixels + (static_cast<size_t>(p.row) * s + y) * width * channels +
                                 static_cast<size_t>(p.column) * s * channels;
      unsigned char* out = faces[f] + static_cast<size_t>(p.turned ? s - 1 - y : y) * s * channels;
      if (!p.turned) {
        memcpy(out, row, static_cast<size_t>(s) * channels);
        continue;
      }
      for (int x = 0; x < s; ++x) {
        memcpy(out + static_cast<size_t>(s - 1 - x) * channels,
               row + static_cast<size_t>(x) * channels, channels);
      }
    }
  }
  *side = s;
  return true;
}

}  // namespace quillmere
