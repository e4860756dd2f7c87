// The registry's records as tests and checks see them. Internal to the
// texture library.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace quillmere {

struct TextureRecord {
  unsigned int id;              // the GL texture name
  int32_t refCount;             // 1 at the first load, +1 for every later load, at most INT32_MAX
  uint64_t sizeBytes;           // what the GL holds, every level, fixed at load
  unsigned int internalFormat;  // as uploaded
  int32_t width, height, levels;
  unsigned int target;    // GL_TEXTURE_2D, or GL_TEXTURE_CUBE_MAP for a cube map's file
  int32_t topRowFirst;    // 1 when the texture's first row is the picture's top row
  int32_t premultiplied;  // 1 when its colour is premultiplied by alpha
};

// A copy of every record by name, in the table's order.
std::map<std::string, TextureRecord> CopyTextureRecords();

// Sets the count of the record under name (for tests of the count's
// ceiling); false when no record has that name.
bool SetTextureRefCount(const char* name, int32_t refCount);

}  // namespace quillmere
