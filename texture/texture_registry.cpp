// The registry: every texture by name, its count, size and record; the
// reason kept for each name whose last load failed; the public entry
// points, each a lookup and the two halves of a load (texture_load.cpp).
#include <quillmere/texture_registry.h>

#include <GL/gl.h>

#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include <quillmere/image_readers.h>

#include "texture_loads.h"
#include "texture_reasons.h"
#include "texture_records.h"

namespace quillmere {
namespace {

// Every loaded texture by name. The comparator takes a plain C string, so
// that looking a name up builds no string (and cannot run out of memory).
std::map<std::string, TextureRecord, std::less<>> TextureTable;

// Why the last load of a name made no texture, for the names whose last
// load made none.
// (The value is a type of the library's own, so that the map's code stays
// inside a shared build of it, as the table's does.)
struct FailedLoad {
  std::string reason;
};
std::map<std::string, FailedLoad, std::less<>> g_failures;

// Set right before the table's destruction at exit: registered right after
// the table was built, the handler runs right before the table goes. Calls
// made later (from other static objects' destructors) find nothing.
bool g_tableGone = false;
void MarkTableGone() {
  g_tableGone = true;
}
const int g_tableWatch = atexit(MarkTableGone);

}  // namespace

namespace {

// Keeps the texture under name.
GLuint Record(const char* name, const TextureRecord& record) {
  try {
    TextureTable.emplace(name, record);
  } catch (...) {
    glDeleteTextures(1, &record.id);
    return RefuseAloud("%s: out of memory to record its texture", name);
  }
  ClearReason();
  return record.id;
}

// The reason kept for name after a load of it: none after a texture.
void NoteOutcome(const char* name, GLuint texture) {
  if (texture) {
    if (!g_failures.empty()) {
      auto found = g_failures.find(name);
      if (found != g_failures.end()) g_failures.erase(found);
    }
    return;
  }
  try {
    g_failures[name].reason = LastReason();
  } catch (...) {
    // Out of memory: GetTextureError still says it on this thread.
  }
}

TextureRecord* FindLoaded(const char* name) {
  auto found = TextureTable.find(name);
  return found == TextureTable.end() ? nullptr : &found->second;
}

// A later load of a loaded name: no read, no GL call. Other flags than
// the first load's change nothing, which is said once.
GLuint ShareLoaded(const char* name, TextureRecord* record, uint32_t flags) {
  if (record->refCount < INT32_MAX) record->refCount += 1;
  if (flags != record->flags && !record->warnedOfFlags) {
    record->warnedOfFlags = true;
    Warn("%s already loaded with other flags; the first load's texture is shared", name);
  }
  ClearReason();
  return record->id;
}

// What every single load shares: a loaded name only raises its count;
// otherwise prepare(&offer, &prepared) runs the CPU half and the GL half
// follows.
template <typename Prepare>
GLuint LoadNamed(const char* name, uint32_t flags, Prepare prepare) {
  if (g_tableGone) return Refuse("%s: the texture registry has shut down", name);
  const char* outer = SaysFor(name);
  GLuint texture = 0;
  if (TextureRecord* loaded = FindLoaded(name)) {
    texture = ShareLoaded(name, loaded, flags);
  } else {
    GlOffer offer = {};
    PreparedLoad prepared;
    prepare(&offer, &prepared);
    texture = FinishLoad(name, &offer, &prepared);
  }
  SaysFor(outer);
  return texture;
}

const TextureRecord* FindTexture(GLuint texture) {
  if (g_tableGone) return nullptr;
  for (const auto& entry : TextureTable) {
    if (entry.second.id == texture) return &entry.second;
  }
  return nullptr;
}

}  // namespace

std::map<std::string, TextureRecord> CopyTextureRecords() {
  if (g_tableGone) return {};
  return std::map<std::string, TextureRecord>(TextureTable.begin(), TextureTable.end());
}

bool SetTextureRefCount(const char* name, int32_t refCount) {
  TextureRecord* record = g_tableGone ? nullptr : FindLoaded(name);
  if (record) record->refCount = refCount;
  return record != nullptr;
}

GLuint FinishLoad(const char* name, GlOffer* offer, PreparedLoad* prepared) {
  const char* outer = SaysFor(name);
  SayKeptLines(&prepared->lines);
  TextureRecord record = {};
  GLuint texture = 0;
  if (prepared->kind == kPreparedRefused) {
    if (prepared->onWorker && !prepared->reason) {
      Refuse("%s: out of memory to keep why it failed", name);
    } else {
      GiveReason(prepared->reason);  // a worker's, kept with the load
    }
    prepared->reason = nullptr;
  } else {
    texture = UploadPrepared(name, offer, *prepared, 0, &record);
  }
  record.flags = prepared->flags;
  record.fromFile = prepared->fromFile;
  DropPreparedLoad(prepared);
  if (texture) texture = Record(name, record);
  NoteOutcome(name, texture);
  SaysFor(outer);
  return texture;
}

GLuint ShareIfLoaded(const char* name, uint32_t flags) {
  if (g_tableGone) return 0;
  TextureRecord* loaded = FindLoaded(name);
  if (!loaded) return 0;
  const char* outer = SaysFor(name);
  GLuint texture = ShareLoaded(name, loaded, flags);
  SaysFor(outer);
  NoteOutcome(name, texture);
  return texture;
}

bool IsLoaded(const char* name) {
  return !g_tableGone && FindLoaded(name);
}

GLuint KeepFailure(const char* name) {
  if (name && !g_tableGone) NoteOutcome(name, 0);
  return 0;
}

}  // namespace quillmere

using namespace quillmere;

GLuint LoadTextureWithFlags(const char* fileName, uint32_t flags) {
  if (!fileName) return RefuseAloud("No file name given to load a texture from");
  return LoadNamed(fileName, flags, [=](GlOffer* offer, PreparedLoad* prepared) {
    PrepareFileLoad(offer, fileName, flags, false, nullptr, prepared);
  });
}

namespace quillmere {
namespace {

// ReloadTexture's work, for the record under name.
int Reread(const char* name, TextureRecord* held) {
  TextureRecord& record = *held;
  if (!record.fromFile) {
    return RefuseAloud("%s was not loaded from a file: it cannot be read again", name);
  }
  GlOffer offer = {};
  PreparedLoad prepared;
  PrepareFileLoad(&offer, name, record.flags, false, nullptr, &prepared);
  TextureRecord reread = {};
  GLuint uploaded = 0;
  // A texture object keeps the target it was made for.
  bool cube = prepared.kind == kPreparedFile && prepared.file.faces > 1;
  if (prepared.kind != kPreparedRefused && cube != (record.target == GL_TEXTURE_CUBE_MAP)) {
    RefuseAloud("%s is now a %s: its texture is a %s and stays as it was", name,
                cube ? "cube map" : "2D picture", cube ? "2D texture" : "cube map");
  } else if (prepared.kind != kPreparedRefused) {
    uploaded = UploadPrepared(name, &offer, prepared, record.id, &reread);
  }
  DropPreparedLoad(&prepared);
  if (!uploaded) return 0;
  // The same texture under the same name and count, as the file is now.
  reread.id = record.id;
  reread.refCount = record.refCount;
  reread.flags = record.flags;
  reread.warnedOfFlags = record.warnedOfFlags;
  reread.fromFile = true;
  record = reread;
  ClearReason();
  return 1;
}

}  // namespace
}  // namespace quillmere

int ReloadTexture(GLuint texture) {
  if (g_tableGone) return Refuse("The texture registry has shut down");
  auto entry = TextureTable.begin();
  while (entry != TextureTable.end() && entry->second.id != texture) ++entry;
  if (entry == TextureTable.end())
    return Refuse("No texture %u is loaded to be read again", texture);
  const char* outer = SaysFor(entry->first.c_str());
  int reread = Reread(entry->first.c_str(), &entry->second);
  SaysFor(outer);
  return reread;
}

GLuint LoadTexture(const char* fileName, bool compress) {
  return LoadTextureWithFlags(fileName, compress ? kTextureCompress : 0);
}

GLuint LoadTextureFromMemory(const char* name, const void* data, size_t size, uint32_t flags) {
  if (!name) return RefuseAloud("No name given to load a texture from memory under");
  if (!data && size > 0) {
    const char* outer = SaysFor(name);
    GLuint texture = RefuseAloud("%s: no picture data (a null pointer for %zu bytes)", name, size);
    SaysFor(outer);
    NoteOutcome(name, texture);
    return texture;
  }
  // An empty picture may come as a null pointer; the readers want a place.
  static const unsigned char kNothing[1] = {0};
  const unsigned char* bytes = data ? static_cast<const unsigned char*>(data) : kNothing;
  return LoadNamed(name, flags, [=](GlOffer* offer, PreparedLoad* prepared) {
    PrepareMemoryLoad(offer, name, bytes, size, flags, prepared);
  });
}

GLuint LoadTextureFromPixels(const char* name, const void* pixels, int32_t width, int32_t height,
                             int32_t channels, uint32_t flags) {
  if (!name) return RefuseAloud("No name given to load a texture from pixels under");
  return LoadNamed(name, flags, [=](GlOffer* offer, PreparedLoad* prepared) {
    PreparePixelsLoad(offer, name, static_cast<const unsigned char*>(pixels), width, height,
                      channels, flags, prepared);
  });
}

GLuint LoadTextureFromData(const char* name, const TextureData* data, uint32_t flags) {
  if (!name) return RefuseAloud("No name given to load a texture's data under");
  return LoadNamed(name, flags, [=](GlOffer*, PreparedLoad* prepared) {
    PrepareDataLoad(name, data, flags, prepared);
  });
}

int32_t ReleaseTexture(GLuint texture) {
  if (g_tableGone) return -1;
  for (auto entry = TextureTable.begin(); entry != TextureTable.end(); ++entry) {
    if (entry->second.id != texture) continue;
    if (--entry->second.refCount > 0) return entry->second.refCount;
    glDeleteTextures(1, &entry->second.id);
    TextureTable.erase(entry);
    return 0;
  }
  return -1;
}

uint32_t GetTextureSize(GLuint texture) {
  const TextureRecord* record = FindTexture(texture);
  return record ? static_cast<uint32_t>(record->sizeBytes) : 0;
}

uint64_t GetTotalTextureSize() {
  uint64_t total = 0;
  if (g_tableGone) return 0;
  for (const auto& entry : TextureTable) total += entry.second.sizeBytes;
  return total;
}

int GetTextureInfoSized(unsigned int texture, TextureInfo* info, size_t infoSize) {
  const TextureRecord* record = FindTexture(texture);
  if (!record) return 0;
  if (!info) return 1;
  TextureInfo full;
  memset(&full, 0, sizeof full);  // the padding too: it may be copied out
  full.target = record->target;
  full.internalFormat = record->internalFormat;
  full.width = record->width;
  full.height = record->height;
  full.levels = record->levels;
  full.sizeBytes = record->sizeBytes;
  full.refCount = record->refCount;
  full.topRowFirst = record->topRowFirst;
  full.premultiplied = record->premultiplied;
  full.grey = record->grey;
  // The fields in order, each by where it ends; only whole ones are copied.
  static const size_t kFieldEnds[] = {
      offsetof(TextureInfo, target) + sizeof full.target,
      offsetof(TextureInfo, internalFormat) + sizeof full.internalFormat,
      offsetof(TextureInfo, width) + sizeof full.width,
      offsetof(TextureInfo, height) + sizeof full.height,
      offsetof(TextureInfo, levels) + sizeof full.levels,
      offsetof(TextureInfo, sizeBytes) + sizeof full.sizeBytes,
      offsetof(TextureInfo, refCount) + sizeof full.refCount,
      offsetof(TextureInfo, topRowFirst) + sizeof full.topRowFirst,
      offsetof(TextureInfo, premultiplied) + sizeof full.premultiplied,
      offsetof(TextureInfo, grey) + sizeof full.grey,
  };
  // 0 stays this release's fields, the last being grey, whatever is added.
  if (infoSize == 0) infoSize = offsetof(TextureInfo, grey) + sizeof full.grey;
  size_t bytes = 0;
  for (size_t end : kFieldEnds) {
    if (end <= infoSize) bytes = end;
  }
  memcpy(info, &full, bytes);
  return 1;
}

// Programs built before the size was passed had TextureInfo end at
// topRowFirst.
#undef GetTextureInfo
int GetTextureInfo(unsigned int texture, TextureInfo* info) {
  return GetTextureInfoSized(texture, info,
                             offsetof(TextureInfo, topRowFirst) + sizeof info->topRowFirst);
}

void ReleaseAllTextures() {
  if (g_tableGone) return;
  for (const auto& entry : TextureTable) glDeleteTextures(1, &entry.second.id);
  TextureTable.clear();
  g_failures.clear();
}

const char* GetTextureErrorFor(const char* name) {
  if (g_tableGone || !name) return "";
  auto found = g_failures.find(name);
  return found == g_failures.end() ? "" : found->second.reason.c_str();
}
