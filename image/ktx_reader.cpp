// KTX readers, versions 1 and 2: 2D textures and cube maps with their
// mipmaps, handed out as stored.
//
// KTX (version 1) names its format by GL enums and stores level after
// level, each behind its size, each face's rows padded to 4 bytes; the
// padding is dropped on the way into the block. KTX2 names its format by
// vkFormat and finds each level through an index of offsets; a level may be
// Zstandard-compressed as a whole, and its data format descriptor may say
// the colour is premultiplied by alpha. Both keep key/value data, of which
// only KTXorientation matters here: it says whether the first row is the
// top one. Every size comes from the format's block size and must fit in
// the file (or, compressed, be within reach of its compressed bytes) before
// anything is allocated.

#include <zstd.h>
#include <zstd_errors.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "texture_container.h"

namespace quillmere {

namespace {

const unsigned char kKtxIdentifier[12] = {0xAB, 'K',  'T',  'X',  ' ',  '1',
                                          '1',  0xBB, '\r', '\n', 0x1A, '\n'};
const unsigned char kKtx2Identifier[12] = {0xAB, 'K',  'T',  'X',  ' ',  '2',
                                           '0',  0xBB, '\r', '\n', 0x1A, '\n'};

const uint32_t kSameEndianness = 0x04030201;
const uint32_t kOtherEndianness = 0x01020304;

// KTX2's supercompression schemes and the colour models of a format it
// leaves undefined.
const uint32_t kSchemeNone = 0;
const uint32_t kSchemeBasisLz = 1;
const uint32_t kSchemeZstandard = 2;
const uint32_t kSchemeZlib = 3;
const unsigned kModelEtc1s = 163;
const unsigned kModelUastc = 166;

// A Zstandard block stands for at most 128 KiB and takes at least 4 bytes
// (a 3-byte header and one byte repeated), so no level decompresses to
// more than this many times its compressed size: a larger claim is refused
// before its block is allocated.
const uint64_t kMostZstandardRatio = 128 * 1024 / 4;

uint32_t Swapped(uint32_t value) {
  return (value >> 24) | ((value >> 8) & 0xFF00) | ((value << 8) & 0xFF0000) | (value << 24);
}

bool ReadU64(ImageStream* stream, uint64_t* value) {
  uint32_t low, high;
  if (!StreamU32(stream, &low) || !StreamU32(stream, &high)) return false;
  *value = uint64_t{high} << 32 | low;
  return true;
}

// Key/value data: pairs of a 4-byte length, the key and its value (each
// ended by a NUL), padded to 4 bytes. Only the orientation is looked at;
// its second letter (KTX2: "rd" / "ru") or its T (KTX: "S=r,T=d" / "T=u")
// says whether rows run down from the top or up from the bottom. Reads
// count bytes; the byte order of the lengths as swap says.
ImageStatus ReadOrientation(ImageStream* stream, uint64_t count, bool swap, int32_t* topRowFirst) {
  if (count > StreamRemaining(stream)) return Refused(kImageTruncated);
  uint64_t end = StreamOffset(stream) + count;
  while (StreamOffset(stream) + 4 <= end) {
    uint32_t length;
    StreamU32(stream, &length);
    if (swap) length = Swapped(length);
    uint64_t padded = (uint64_t{length} + 3) / 4 * 4;
    if (padded > end - StreamOffset(stream)) return Refused(kImageBadHeader);
    static const char kKey[] = "KTXorientation";
    char pair[sizeof kKey + 16] = {};
    if (length >= sizeof kKey && length < sizeof pair) {
      StreamRead(stream, pair, length);
      padded -= length;
      if (memcmp(pair, kKey, sizeof kKey) == 0) {
        const char* value = pair + sizeof kKey;
        const char* t = strstr(value, "T=");
        char vertical = t ? t[2] : value[1];
        if (vertical == 'u') *topRowFirst = 0;
        if (vertical == 'd') *topRowFirst = 1;
      }
    }
    StreamSkip(stream, padded);
  }
  return StreamSeek(stream, end) ? Decoded() : Refused(kImageTruncated);
}

// ---- KTX ----

struct KtxHeader {
  bool swapped;  // written the other way round: every 32-bit value swapped
  uint32_t endianness, glType, glTypeSize, glFormat, glInternalFormat, glBaseInternalFormat;
  uint32_t width, height, depth, arrayElements, faces, levels, keyValueBytes;
};

bool ReadKtxHeader(ImageStream* stream, KtxHeader* header) {
  uint32_t* fields[] = {&header->glType,
                        &header->glTypeSize,
                        &header->glFormat,
                        &header->glInternalFormat,
                        &header->glBaseInternalFormat,
                        &header->width,
                        &header->height,
                        &header->depth,
                        &header->arrayElements,
                        &header->faces,
                        &header->levels,
                        &header->keyValueBytes};
  bool complete = StreamU32(stream, &header->endianness);
  for (uint32_t* field : fields) complete = complete && StreamU32(stream, field);
  header->swapped = header->endianness == kOtherEndianness;
  if (complete && header->swapped) {
    for (uint32_t* field : fields) *field = Swapped(*field);
  }
  return complete;
}

// A level's image as a KTX file stores it: uncompressed rows padded to 4
// bytes.
uint64_t StoredRowBytes(const TextureData& texture, uint32_t width) {
  if (texture.compressed) return 0;
  return (uint64_t{width} * texture.blockBytes + 3) / 4 * 4;
}

uint64_t StoredImageBytes(const TextureData& texture, const TextureImage& image) {
  if (texture.compressed) return image.size;
  return StoredRowBytes(texture, image.width) * image.height;
}

uint64_t Padding(uint64_t bytes) {
  return (4 - bytes % 4) % 4;
}

// Everything the levels take in the file: sizes, images and padding.
uint64_t StoredLevelsBytes(const TextureData& texture) {
  uint64_t bytes = 0;
  for (int32_t level = 0; level < texture.levels; ++level) {
    uint64_t image = StoredImageBytes(texture, texture.images[level][0]);
    uint64_t faces = texture.faces;
    bytes += 4 + (faces > 1 ? faces * (image + Padding(image)) : image + Padding(image));
  }
  return bytes;
}

// One image into its place, dropping the padding after each row.
bool ReadStoredImage(ImageStream* stream, const TextureData& texture, const TextureImage& image) {
  unsigned char* dest = const_cast<unsigned char*>(image.bytes);
  uint64_t stored = StoredRowBytes(texture, image.width);
  size_t row = static_cast<size_t>(image.width) * texture.blockBytes;
  if (texture.compressed || stored == row) return StreamRead(stream, dest, image.size);
  for (int32_t y = 0; y < image.height; ++y, dest += row) {
    if (!StreamRead(stream, dest, row) || !StreamSkip(stream, stored - row)) return false;
  }
  return true;
}

// Whether any level's rows are padded in the file, so that its images
// cannot be handed out where they lie.
bool HasRowPadding(const TextureData& texture) {
  for (int32_t level = 0; level < texture.levels; ++level) {
    const TextureImage& image = texture.images[level][0];
    if (StoredImageBytes(texture, image) != image.size) return true;
  }
  return false;
}

// Points the image at its stored bytes (memory only).
bool PlaceStoredImage(ImageStream* stream, TextureImage* image) {
  const unsigned char* stored;
  if (StreamPeek(stream, image->size, &stored) < image->size) return false;
  image->bytes = stored;
  StreamConsume(stream, image->size);
  return true;
}

// Every level's size field and faces, copied into the block or (inPlace)
// pointed at.
ImageStatus ReadKtxLevels(ImageStream* stream, const KtxHeader& header, TextureData* texture,
                          bool inPlace) {
  for (int32_t level = 0; level < texture->levels; ++level) {
    uint32_t imageSize;
    if (!StreamU32(stream, &imageSize)) return Refused(kImageTruncated);
    if (header.swapped) imageSize = Swapped(imageSize);
    uint64_t stored = StoredImageBytes(*texture, texture->images[level][0]);
    if (imageSize != stored) {
      return RefusedBecause(kImageBadHeader, "has a level whose size is not its format's");
    }
    for (int32_t face = 0; face < texture->faces; ++face) {
      TextureImage* image = &texture->images[level][face];
      bool taken =
          inPlace ? PlaceStoredImage(stream, image) : ReadStoredImage(stream, *texture, *image);
      if (!taken || !StreamSkip(stream, Padding(stored))) {
        return Refused(kImageTruncated);
      }
    }
  }
  return Decoded();
}

// ---- KTX2 ----

struct Ktx2Header {
  uint32_t vkFormat, typeSize, width, height, depth, layers, faces, levels, scheme;
  uint32_t dfdOffset, dfdBytes, kvdOffset, kvdBytes;
  uint64_t sgdOffset, sgdBytes;
};

struct Ktx2Level {
  uint64_t offset, bytes, uncompressedBytes;
};

bool ReadKtx2Header(ImageStream* stream, Ktx2Header* header) {
  uint32_t* fields[] = {
      &header->vkFormat, &header->typeSize,  &header->width,   &header->height, &header->depth,
      &header->layers,   &header->faces,     &header->levels,  &header->scheme, &header->dfdOffset,
      &header->dfdBytes, &header->kvdOffset, &header->kvdBytes};
  bool complete = true;
  for (uint32_t* field : fields) complete = complete && StreamU32(stream, field);
  return complete && ReadU64(stream, &header->sgdOffset) && ReadU64(stream, &header->sgdBytes);
}

// The data format descriptor's first block: past the descriptor's total
// size, the vendor and type word and the version and size word, its colour
// model, primaries, transfer function and flags, a byte each.
const uint64_t kDfdColourModel = 12;
const uint64_t kDfdFlags = 15;
const unsigned kDfdAlphaPremultiplied = 0x1;

// One byte of the descriptor, or 0 when the descriptor or the file ends
// before it.
unsigned DescriptorByte(ImageStream* stream, const Ktx2Header& header, uint64_t at) {
  const unsigned char* byte;
  if (header.dfdBytes > at && StreamSeek(stream, uint64_t{header.dfdOffset} + at) &&
      StreamPeek(stream, 1, &byte) >= 1) {
    return byte[0];
  }
  return 0;
}

// A format left undefined is one that must be transcoded: say which.
ImageStatus RefuseUndefinedFormat(ImageStream* stream, const Ktx2Header& header) {
  unsigned model = DescriptorByte(stream, header, kDfdColourModel);
  if (model == kModelUastc) {
    return RefusedBecause(kImageUnsupported, "holds UASTC blocks, which are unsupported");
  }
  if (model == kModelEtc1s) {
    return RefusedBecause(kImageUnsupported, "holds ETC1S blocks, which are unsupported");
  }
  return RefusedBecause(kImageUnsupported, "has an undefined vkFormat, which is unsupported");
}

ImageStatus CheckKtx2Kind(ImageStream* stream, const Ktx2Header& header,
                          const TextureFormat** format) {
  if (header.scheme == kSchemeBasisLz) {
    return RefusedBecause(kImageUnsupported, "is BasisLZ-supercompressed, which is unsupported");
  }
  if (header.scheme == kSchemeZlib) {
    return RefusedBecause(kImageUnsupported, "is ZLIB-supercompressed, which is unsupported");
  }
  if (header.scheme != kSchemeNone && header.scheme != kSchemeZstandard) {
    return RefusedBecause(kImageUnsupported,
                          "has a supercompression scheme this reader does not support");
  }
  if (header.depth > 1) {
    return RefusedBecause(kImageUnsupported, "is a volume texture, which is unsupported");
  }
  if (header.layers > 1) {
    return RefusedBecause(kImageUnsupported, "is a texture array, which is unsupported");
  }
  if (header.height == 0) {
    return RefusedBecause(kImageUnsupported, "is a 1D texture, which is unsupported");
  }
  if (header.vkFormat == 0) return RefuseUndefinedFormat(stream, header);
  *format = FindTextureFormatByVulkan(header.vkFormat);
  if (!*format) {
    return RefusedBecause(kImageUnsupported, "has a vkFormat this reader does not support");
  }
  return Decoded();
}

bool WithinFile(const ImageStream* stream, uint64_t offset, uint64_t bytes) {
  return offset <= stream->size && bytes <= stream->size - offset;
}

// The index's claims, checked before the block is taken: each level lies in
// the file and holds what its format says.
ImageStatus CheckKtx2Levels(const ImageStream* stream, const Ktx2Header& header,
                            const TextureData& texture, const Ktx2Level* levels) {
  for (int32_t level = 0; level < texture.levels; ++level) {
    const Ktx2Level& entry = levels[level];
    uint64_t expected = uint64_t{texture.images[level][0].size} * texture.faces;
    if (!WithinFile(stream, entry.offset, entry.bytes)) return Refused(kImageTruncated);
    if (header.scheme == kSchemeNone && entry.bytes != expected) {
      return RefusedBecause(kImageBadHeader, "has a level whose size is not its format's");
    }
    if (header.scheme == kSchemeZstandard &&
        (entry.uncompressedBytes != expected || entry.bytes == 0 ||
         expected / kMostZstandardRatio > entry.bytes)) {
      return RefusedBecause(kImageBadHeader, "has a level whose size is not its format's");
    }
  }
  return Decoded();
}

// A Zstandard level, decompressed into its place: its compressed bytes in
// place when they are at hand (memory), else read into a block of their own.
ImageStatus InflateLevel(ImageStream* stream, ZSTD_DCtx* context, const Ktx2Level& entry,
                         unsigned char* dest, size_t size) {
  size_t bytes = static_cast<size_t>(entry.bytes);
  const unsigned char* source;
  unsigned char* copy = nullptr;
  if (StreamPeek(stream, bytes, &source) < bytes) {
    copy = static_cast<unsigned char*>(malloc(bytes));
    if (!copy) return Refused(kImageOutOfMemory);
    if (!StreamRead(stream, copy, bytes)) {
      free(copy);
      return Refused(kImageTruncated);
    }
    source = copy;
  }
  size_t made = ZSTD_decompressDCtx(context, dest, size, source, bytes);
  free(copy);
  // Data that decompress to more or fewer bytes than the level disagree
  // with the header; data that do not decompress are damaged.
  bool tooLong = ZSTD_isError(made) && ZSTD_getErrorCode(made) == ZSTD_error_dstSize_tooSmall;
  if (tooLong || (!ZSTD_isError(made) && made != size)) {
    return RefusedBecause(kImageBadHeader, "has a level whose size is not its format's");
  }
  if (ZSTD_isError(made)) {
    return RefusedBecause(kImageCorrupt, "has a Zstandard level that does not decompress");
  }
  return Decoded();
}

// Each level where it lies (memory, no supercompression).
ImageStatus PlaceKtx2Levels(ImageStream* stream, TextureData* texture, const Ktx2Level* levels) {
  for (int32_t level = 0; level < texture->levels; ++level) {
    size_t faceBytes = texture->images[level][0].size;
    const unsigned char* stored;
    if (!StreamSeek(stream, levels[level].offset) ||
        StreamPeek(stream, faceBytes * texture->faces, &stored) < faceBytes * texture->faces) {
      return Refused(kImageTruncated);
    }
    for (int32_t face = 0; face < texture->faces; ++face) {
      texture->images[level][face].bytes = stored + face * faceBytes;
    }
  }
  return Decoded();
}

ImageStatus ReadKtx2Levels(ImageStream* stream, const Ktx2Header& header, TextureData* texture,
                           const Ktx2Level* levels) {
  ZSTD_DCtx* context = nullptr;
  if (header.scheme == kSchemeZstandard) {
    context = ZSTD_createDCtx();
    if (!context) return Refused(kImageOutOfMemory);
  }
  ImageStatus status = Decoded();
  for (int32_t level = 0; level < texture->levels && status.cause == kImageOk; ++level) {
    // A level's faces lie one after another, as in the block.
    unsigned char* dest = const_cast<unsigned char*>(texture->images[level][0].bytes);
    size_t size = texture->images[level][0].size * texture->faces;
    if (!StreamSeek(stream, levels[level].offset)) {
      status = Refused(kImageTruncated);
    } else if (context) {
      status = InflateLevel(stream, context, levels[level], dest, size);
    } else if (!StreamRead(stream, dest, size)) {
      status = Refused(kImageTruncated);
    }
  }
  ZSTD_freeDCtx(context);
  return status;
}

}  // namespace

int HasKtxSignature(const unsigned char* data, size_t size) {
  return size >= sizeof kKtxIdentifier && memcmp(data, kKtxIdentifier, sizeof kKtxIdentifier) == 0;
}

int HasKtx2Signature(const unsigned char* data, size_t size) {
  return size >= sizeof kKtx2Identifier &&
         memcmp(data, kKtx2Identifier, sizeof kKtx2Identifier) == 0;
}

ImageStatus DecodeKtx(ImageStream* stream, TextureData* texture, ImagePlacement placement) {
  const unsigned char* identifier;
  if (StreamPeek(stream, sizeof kKtxIdentifier, &identifier) < sizeof kKtxIdentifier ||
      !HasKtxSignature(identifier, sizeof kKtxIdentifier)) {
    return Refused(kImageNotThisFormat);
  }
  StreamConsume(stream, sizeof kKtxIdentifier);
  KtxHeader header;
  if (!ReadKtxHeader(stream, &header)) return Refused(kImageTruncated);
  if (header.endianness != kSameEndianness && header.endianness != kOtherEndianness) {
    return Refused(kImageBadHeader);
  }
  if (header.depth > 1) {
    return RefusedBecause(kImageUnsupported, "is a volume texture, which is unsupported");
  }
  if (header.arrayElements > 0) {
    return RefusedBecause(kImageUnsupported, "is a texture array, which is unsupported");
  }
  if (header.height == 0) {
    return RefusedBecause(kImageUnsupported, "is a 1D texture, which is unsupported");
  }
  const TextureFormat* format =
      FindTextureFormatByGl(header.glInternalFormat, header.glFormat, header.glType);
  if (!format) {
    return RefusedBecause(kImageUnsupported, "has a GL format this reader does not support");
  }
  uint64_t total;
  ImageStatus status =
      ShapeTexture(*format, header.width, header.height, header.levels ? header.levels : 1,
                   header.faces, texture, &total);
  if (status.cause != kImageOk) return status;
  status = ReadOrientation(stream, header.keyValueBytes, header.swapped, &texture->topRowFirst);
  if (status.cause != kImageOk) return status;
  if (StoredLevelsBytes(*texture) > StreamRemaining(stream)) return Refused(kImageTruncated);
  bool inPlace = placement == kImagesInPlace && !HasRowPadding(*texture);
  if (inPlace) {
    texture->size = static_cast<size_t>(total);
  } else {
    status = AllocateTextureBlock(texture, kLevelByLevel);
    if (status.cause != kImageOk) return status;
  }
  return ReadKtxLevels(stream, header, texture, inPlace);
}

ImageStatus DecodeKtx2(ImageStream* stream, TextureData* texture, ImagePlacement placement) {
  const unsigned char* identifier;
  if (StreamPeek(stream, sizeof kKtx2Identifier, &identifier) < sizeof kKtx2Identifier ||
      !HasKtx2Signature(identifier, sizeof kKtx2Identifier)) {
    return Refused(kImageNotThisFormat);
  }
  StreamConsume(stream, sizeof kKtx2Identifier);
  Ktx2Header header;
  if (!ReadKtx2Header(stream, &header)) return Refused(kImageTruncated);
  uint32_t levelCount = header.levels ? header.levels : 1;
  if (levelCount > QUILLMERE_TEXTURE_MAX_LEVELS) {
    return RefusedBecause(kImageBadHeader, "has more levels than its full mipmap chain");
  }
  Ktx2Level levels[QUILLMERE_TEXTURE_MAX_LEVELS];
  for (uint32_t level = 0; level < levelCount; ++level) {
    if (!ReadU64(stream, &levels[level].offset) || !ReadU64(stream, &levels[level].bytes) ||
        !ReadU64(stream, &levels[level].uncompressedBytes)) {
      return Refused(kImageTruncated);
    }
  }
  const TextureFormat* format = nullptr;
  ImageStatus status = CheckKtx2Kind(stream, header, &format);
  if (status.cause != kImageOk) return status;
  uint64_t total;
  status = ShapeTexture(*format, header.width, header.height, levelCount,
                        header.faces ? header.faces : 1, texture, &total);
  if (status.cause != kImageOk) return status;
  if (DescriptorByte(stream, header, kDfdFlags) & kDfdAlphaPremultiplied) {
    texture->premultiplied = 1;
  }
  if (header.kvdBytes > 0) {
    if (!StreamSeek(stream, header.kvdOffset)) return Refused(kImageTruncated);
    status = ReadOrientation(stream, header.kvdBytes, false, &texture->topRowFirst);
    if (status.cause != kImageOk) return status;
  }
  status = CheckKtx2Levels(stream, header, *texture, levels);
  if (status.cause != kImageOk) return status;
  if (placement == kImagesInPlace && header.scheme == kSchemeNone) {
    texture->size = static_cast<size_t>(total);
    return PlaceKtx2Levels(stream, texture, levels);
  }
  status = AllocateTextureBlock(texture, kLevelByLevel);
  if (status.cause != kImageOk) return status;
  return ReadKtx2Levels(stream, header, texture, levels);
}

}  // namespace quillmere
