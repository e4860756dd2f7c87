// Fuzzes LoadTexture's road from a file name to a texture, GL left out: a
// stand-in GL (gl_stub.cpp) takes the upload. The first input byte picks the
// name's ending, the second the flags, the rest is the file. Checked: the
// ending picks the reader it names (or none), a read whose channel count
// has no pixel format makes no texture and leaks nothing, an upload gets
// the reader's own size, and a second load of the name reads no file.
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <quillmere/texture_registry.h>
#include "fuzz_support.h"
#include "gl_stub.h"
#include "texture_records.h"

namespace {

struct NameCase {
  std::string ending;         // appended to the scratch file's name
  const ImageFormat* format;  // the reader the ending must reach; null for none
};

// Every ending of the format table in lower, upper and mixed case, with and
// without its dot, and each spoilt: a word after it, a space after it, its
// last letter changed; and no ending at all.
std::vector<NameCase> MakeNames() {
  std::vector<NameCase> names;
  for (uint32_t row = 0, formats = GetImageFormatCount(); row < formats; ++row) {
    const ImageFormat* format = GetImageFormat(row);
    // Texture files go to the GL as stored, which the stand-in GL does not
    // mimic; their loads are tested against the real one.
    if (!format->readFile) continue;
    for (const char* const* ending = format->endings; *ending; ++ending) {
      std::string lower = *ending, upper = lower, mixed = lower;
      for (char& c : upper) c = static_cast<char>(toupper(c));
      for (size_t i = 0; i < mixed.size(); i += 2) mixed[i] = static_cast<char>(toupper(mixed[i]));
      std::string changed = lower;
      changed.back() = changed.back() == 'q' ? 'r' : 'q';
      names.push_back({"." + lower, format});
      names.push_back({"." + upper, format});
      names.push_back({"." + mixed, format});
      names.push_back({lower, format});
      names.push_back({"." + lower + ".txt", nullptr});
      names.push_back({"." + mixed + " ", nullptr});
      names.push_back({"." + changed, nullptr});
    }
  }
  names.push_back({"", nullptr});
  return names;
}

const std::vector<NameCase>& Names() {
  static const std::vector<NameCase> names = MakeNames();
  return names;
}

bool ChannelsMakeTexture(int32_t channels) {
  return channels >= 1 && channels <= 4;
}

// The upload's pixel format: grey and alpha go as R, G, B, A to be
// compressed.
GLenum FormatFor(int32_t channels, bool compressed) {
  switch (channels) {
    case 1:
      return GL_ALPHA;
    case 2:
      return compressed ? GL_RGBA : GL_LUMINANCE_ALPHA;
    case 3:
      return GL_RGB;
  }
  return GL_RGBA;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::cerr.rdbuf(nullptr);  // "Unsupported image format" on every other input
  Names();                   // made before any read is watched
  return 0;
}

// One input; returns early where nothing more is to be checked.
static void CheckLoad(const uint8_t* data, size_t size) {
  if (size < 2) return;
  uint8_t pick = data[0], flags = data[1];
  // Names of fewer than three characters, as well as the scratch file.
  bool shortName = pick >= 0xF0;
  const NameCase& name = Names()[pick % Names().size()];
  bool compress = flags & 1;
  const char* path = WriteInputFile(data + 2, size - 2, name.ending.c_str());
  const char* loadName = shortName ? (pick & 1 ? "ab" : "p") : path;
  const ImageFormat* expected = shortName ? nullptr : name.format;

  // What the reader alone makes of the file, read from memory.
  ContractCheck alone = {};
  if (expected) alone = FuzzFromMemory(*expected, data + 2, size - 2, path);
  TakePrinted();
  bool makesTexture = alone.result == 1 && ChannelsMakeTexture(alone.channels);

  ResetGlStub(flags & 2);
  GLuint texture = LoadTexture(loadName, compress);
  if (!makesTexture) {
    if (texture != 0) FuzzFail("a texture from a file that makes none");
    if (!quillmere::CopyTextureRecords().empty()) FuzzFail("a failed load left a record");
    if (g_gl.genCalls || g_gl.imageCalls || g_gl.otherCalls) FuzzFail("GL calls on a failed load");
    return;
  }
  if (texture == 0 || g_gl.genCalls != 1 || g_gl.imageCalls != 1) {
    FuzzFail("no single upload for a file of %d channels", alone.channels);
  }
  if (g_gl.width != alone.width || g_gl.height != alone.height) {
    FuzzFail("upload of %d x %d for a picture of %d x %d", g_gl.width, g_gl.height, alone.width,
             alone.height);
  }
  GLenum format = FormatFor(alone.channels, compress && (flags & 2));
  if (g_gl.format != format) FuzzFail("format 0x%x for %d channels", g_gl.format, alone.channels);
  std::map<std::string, quillmere::TextureRecord> records = quillmere::CopyTextureRecords();
  auto record = records.find(loadName);
  if (records.size() != 1 || record == records.end() || record->second.id != texture ||
      record->second.refCount != 1) {
    FuzzFail("the record of a new texture is not {id, 1, size}");
  }
  if (!compress && record->second.sizeBytes != alone.pictureBytes) {
    FuzzFail("size %llu for %llu bytes", (unsigned long long)record->second.sizeBytes,
             (unsigned long long)alone.pictureBytes);
  }

  // A loaded name is never read again: without its file, it still loads.
  unlink(path);
  ResetGlStub(flags & 2);
  if (LoadTexture(loadName, compress) != texture ||
      quillmere::CopyTextureRecords().at(loadName).refCount != 2 || g_gl.genCalls ||
      g_gl.imageCalls || g_gl.otherCalls) {
    FuzzFail("a second load of a name did more than count");
  }
  ReleaseAllTextures();
  if (g_gl.deleteCalls != 1 || !quillmere::CopyTextureRecords().empty())
    FuzzFail("release left textures behind");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckLoad(data, size);
  TakePrinted();
  RemoveInputFile();
  return 0;
}
