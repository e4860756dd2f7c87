// DDS and KTX2 files written from a TextureData (texture_encode.h): what
// the bake tool needs of the writers beyond the public functions.
#pragma once

#include <cstddef>

#include <quillmere/texture_file.h>

#include "encode_internal.h"

namespace quillmere {

// Whether a texture's own fields agree: a shape a texture file can hold
// and every image as large as its format and size say, so that nothing is
// read past one. False with the cause in why ("its level 2 is not ...").
QUILLMERE_INTERNAL bool CheckTextureShape(const TextureData& texture, char* why, size_t size);

// Whether a DDS file of the texture needs the DX10 header: a format the
// legacy header cannot name (sRGB, BC7, ...) or premultiplied colour.
QUILLMERE_INTERNAL bool NeedsDx10Header(const TextureData& texture);

// What a KTX2 file says of its writer besides the library's defaults:
// KTXwriter ("Quillmere VERSION" where null) and KTXwriterScParams, the
// options it was made with (left out where null). DDS files carry neither.
struct WriterKeys {
  const char* writer;
  const char* params;
};

// The file of a texture in memory, as WriteTextureToMemory makes it, with
// the writer's keys: *bytes malloc'ed. False with GetEncodeError's reason.
QUILLMERE_INTERNAL bool WriteTextureBytes(const TextureData& texture, bool ktx2,
                                          const WriterKeys& keys, unsigned char** bytes,
                                          size_t* size);

// Bytes written to path as WriteTextureFile writes a file: a temporary
// beside it, synced and renamed into place. False with the reason.
QUILLMERE_INTERNAL bool WriteFileWhole(const char* path, const unsigned char* bytes, size_t size);

// The encode library's version, which may be another than a program's
// that links it shared.
QUILLMERE_INTERNAL const char* EncodeLibraryVersion();

// Removes every temporary that WriteTextureFile is writing and keeps any
// more from being made or renamed into place: for a thread that waits for
// a signal that ends the program, which it does next.
QUILLMERE_INTERNAL void RemoveTextureTemporaries();

// Sets the calling thread's reason (GetEncodeError); an empty one after a
// call that succeeded. Returns 0, for refusals.
__attribute__((format(printf, 1, 2))) int RefuseEncode(const char* format, ...);
void ClearEncodeError();

}  // namespace quillmere
