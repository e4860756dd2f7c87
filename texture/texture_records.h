// What the registry (texture_registry.cpp) offers the rest of the library
// beside the public functions: the end of every load, shares of loaded
// names, and its records as tests and checks see them. Internal to the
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
  int32_t grey;           // 1 when it samples as grey: kTextureGrey, or grey and alpha
  uint32_t flags;         // the first load's
  bool warnedOfFlags;     // a later load with other flags was told so
  bool fromFile;          // read from the file of its name: it can be read again
};

struct GlOffer;
struct PreparedLoad;

// The whole GL half of a load: says the kept lines, makes the texture and
// records it under name, or keeps why not; frees what the load held.
// Returns the texture or 0, as a single load does.
unsigned int FinishLoad(const char* name, GlOffer* offer, PreparedLoad* prepared);

// Whether name is loaded.
bool IsLoaded(const char* name);

// A name already loaded: raises its count and returns its texture; 0 when
// it is not loaded (nothing changes).
unsigned int ShareIfLoaded(const char* name, uint32_t flags);

// A load of name (may be null) that made no texture: the thread's reason
// is kept for the name too. Returns 0.
unsigned int KeepFailure(const char* name);

// A copy of every record by name, in the table's order.
std::map<std::string, TextureRecord> CopyTextureRecords();

// Sets the count of the record under name (for tests of the count's
// ceiling); false when no record has that name.
bool SetTextureRefCount(const char* name, int32_t refCount);

}  // namespace quillmere
