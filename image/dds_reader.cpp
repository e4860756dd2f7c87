// DDS reader: 2D textures and cube maps with their mipmaps, in S3TC, RGTC
// or BPTC blocks or in 8-bit pixel layouts, handed out as stored.
//
// The road through a file: "DDS ", the 124-byte header with its pixel
// format (a FourCC, or bit masks for pixels), the 20-byte DX10 header when
// the FourCC says "DX10" (whose alpha mode, like the FourCCs DXT2 and
// DXT4, may say the colour is premultiplied), then the images: face after
// face, each face's levels from the largest down. The sizes come from the
// format's block size (the header's pitch is not trusted) and must fit in
// the file before anything is allocated. Rows are stored top first.

#include <cstdint>
#include <cstring>

#include "texture_container.h"

namespace quillmere {

namespace {

const uint32_t kHeaderBytes = 124;

// Header flags, pixel-format flags and capabilities that matter here.
const uint32_t kFlagMipmapCount = 0x20000;
const uint32_t kFlagDepth = 0x800000;
const uint32_t kPixelAlphaPixels = 0x1;
const uint32_t kPixelAlpha = 0x2;
const uint32_t kPixelFourCc = 0x4;
const uint32_t kPixelRgb = 0x40;
const uint32_t kPixelLuminance = 0x20000;
const uint32_t kCaps2Cubemap = 0x200;
const uint32_t kCaps2AllFaces = 0xFC00;  // +X, -X, +Y, -Y, +Z, -Z
const uint32_t kCaps2Volume = 0x200000;

// The DX10 header's resource dimensions, its cube flag, and the alpha mode
// in the low bits of its second flags.
const uint32_t kDimensionTexture1d = 2;
const uint32_t kDimensionTexture2d = 3;
const uint32_t kDimensionTexture3d = 4;
const uint32_t kMiscTextureCube = 0x4;
const uint32_t kAlphaModeBits = 0x7;
const uint32_t kAlphaModePremultiplied = 2;
const uint32_t kAlphaModeOpaque = 3;

constexpr uint32_t FourCc(const char (&code)[5]) {
  return uint32_t{static_cast<unsigned char>(code[0])} |
         uint32_t{static_cast<unsigned char>(code[1])} << 8 |
         uint32_t{static_cast<unsigned char>(code[2])} << 16 |
         uint32_t{static_cast<unsigned char>(code[3])} << 24;
}

struct DdsHeader {
  uint32_t size, flags, height, width, depth, mipmapCount;
  uint32_t pixelFlags, fourCc, bitCount, masks[4];  // red, green, blue, alpha
  uint32_t caps2;
};

struct Dx10Header {
  uint32_t dxgiFormat, dimension, miscFlag, arraySize, miscFlags2;
};

// False when the file ends first.
bool ReadHeader(ImageStream* stream, DdsHeader* header) {
  uint32_t pitch, unused, caps;
  bool complete = StreamU32(stream, &header->size) && StreamU32(stream, &header->flags) &&
                  StreamU32(stream, &header->height) && StreamU32(stream, &header->width) &&
                  StreamU32(stream, &pitch) && StreamU32(stream, &header->depth) &&
                  StreamU32(stream, &header->mipmapCount) && StreamSkip(stream, 11 * 4) &&
                  StreamU32(stream, &unused) &&  // the pixel format's own size
                  StreamU32(stream, &header->pixelFlags) && StreamU32(stream, &header->fourCc) &&
                  StreamU32(stream, &header->bitCount);
  for (uint32_t& mask : header->masks) complete = complete && StreamU32(stream, &mask);
  return complete && StreamU32(stream, &caps) && StreamU32(stream, &header->caps2) &&
         StreamSkip(stream, 3 * 4);  // caps 3 and 4, reserved
}

bool ReadDx10Header(ImageStream* stream, Dx10Header* header) {
  return StreamU32(stream, &header->dxgiFormat) && StreamU32(stream, &header->dimension) &&
         StreamU32(stream, &header->miscFlag) && StreamU32(stream, &header->arraySize) &&
         StreamU32(stream, &header->miscFlags2);
}

const TextureFormat* Format(uint32_t internalFormat, uint32_t format) {
  return FindTextureFormatByGl(internalFormat, format, format ? QUILLMERE_GL_UNSIGNED_BYTE : 0);
}

// The legacy FourCCs of blocks. DXT2 and DXT4 differ from DXT3 and DXT5
// only in that their colours are premultiplied, which the blocks do not
// show (IsPremultipliedFourCc).
const TextureFormat* FormatOfFourCc(const DdsHeader& header) {
  bool alpha = (header.pixelFlags & kPixelAlphaPixels) != 0;
  switch (header.fourCc) {
    case FourCc("DXT1"):
      return Format(
          alpha ? QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT1 : QUILLMERE_GL_COMPRESSED_RGB_S3TC_DXT1,
          0);
    case FourCc("DXT2"):
    case FourCc("DXT3"):
      return Format(QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT3, 0);
    case FourCc("DXT4"):
    case FourCc("DXT5"):
      return Format(QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT5, 0);
    case FourCc("ATI1"):
    case FourCc("BC4U"):
      return Format(QUILLMERE_GL_COMPRESSED_RED_RGTC1, 0);
    case FourCc("BC4S"):
      return Format(QUILLMERE_GL_COMPRESSED_SIGNED_RED_RGTC1, 0);
    case FourCc("ATI2"):
    case FourCc("BC5U"):
      return Format(QUILLMERE_GL_COMPRESSED_RG_RGTC2, 0);
    case FourCc("BC5S"):
      return Format(QUILLMERE_GL_COMPRESSED_SIGNED_RG_RGTC2, 0);
  }
  return nullptr;
}

bool IsPremultipliedFourCc(uint32_t fourCc) {
  return fourCc == FourCc("DXT2") || fourCc == FourCc("DXT4");
}

// The pixel layouts writers use, told by their masks (little-endian: a red
// mask of 0xFF is the first byte).
const TextureFormat* FormatOfMasks(const DdsHeader& header) {
  const uint32_t* m = header.masks;
  bool alpha = (header.pixelFlags & kPixelAlphaPixels) != 0 && m[3] != 0;
  if (header.pixelFlags & kPixelRgb) {
    if (header.bitCount == 32 && m[1] == 0xFF00 && (!alpha || m[3] == 0xFF000000)) {
      if (m[0] == 0xFF && m[2] == 0xFF0000) {
        return alpha ? Format(QUILLMERE_GL_RGBA8, QUILLMERE_GL_RGBA)
                     : Format(QUILLMERE_GL_RGB8, QUILLMERE_GL_RGBA);
      }
      if (m[0] == 0xFF0000 && m[2] == 0xFF) {
        return alpha ? Format(QUILLMERE_GL_RGBA8, QUILLMERE_GL_BGRA)
                     : Format(QUILLMERE_GL_RGB8, QUILLMERE_GL_BGRA);
      }
    }
    if (header.bitCount == 24 && !alpha && m[1] == 0xFF00) {
      if (m[0] == 0xFF && m[2] == 0xFF0000) return Format(QUILLMERE_GL_RGB8, QUILLMERE_GL_RGB);
      if (m[0] == 0xFF0000 && m[2] == 0xFF) return Format(QUILLMERE_GL_RGB8, QUILLMERE_GL_BGR);
    }
    if (header.bitCount == 8 && !alpha && m[0] == 0xFF && m[1] == 0 && m[2] == 0) {
      return Format(QUILLMERE_GL_R8, QUILLMERE_GL_RED);
    }
    return nullptr;
  }
  if ((header.pixelFlags & kPixelLuminance) && !alpha && header.bitCount == 8 && m[0] == 0xFF) {
    return Format(QUILLMERE_GL_LUMINANCE8, QUILLMERE_GL_LUMINANCE);
  }
  if ((header.pixelFlags & kPixelAlpha) && header.bitCount == 8 && m[3] == 0xFF) {
    return Format(QUILLMERE_GL_ALPHA8, QUILLMERE_GL_ALPHA);
  }
  return nullptr;
}

// The DX10 header: a 2D texture or one cube, in a DXGI format of the set.
ImageStatus ReadDx10(ImageStream* stream, const TextureFormat** format, uint32_t* faces,
                     int32_t* premultiplied) {
  Dx10Header dx10;
  if (!ReadDx10Header(stream, &dx10)) return Refused(kImageTruncated);
  if (dx10.dimension == kDimensionTexture3d) {
    return RefusedBecause(kImageUnsupported, "is a volume texture, which is unsupported");
  }
  if (dx10.dimension == kDimensionTexture1d) {
    return RefusedBecause(kImageUnsupported, "is a 1D texture, which is unsupported");
  }
  if (dx10.dimension != kDimensionTexture2d) return Refused(kImageBadHeader);
  if (dx10.arraySize > 1) {
    return RefusedBecause(kImageUnsupported, "is a texture array, which is unsupported");
  }
  *format = FindTextureFormatByDxgi(dx10.dxgiFormat);
  if (!*format) {
    return RefusedBecause(kImageUnsupported, "has a DXGI format this reader does not support");
  }
  *faces = (dx10.miscFlag & kMiscTextureCube) ? QUILLMERE_TEXTURE_MAX_FACES : 1;
  uint32_t alphaMode = dx10.miscFlags2 & kAlphaModeBits;
  *premultiplied = alphaMode == kAlphaModePremultiplied ? 1 : 0;
  // DXGI has one BC1 of each kind: an opaque one is the form without alpha,
  // as the legacy header and KTX2 tell them apart.
  if (alphaMode == kAlphaModeOpaque) {
    if ((*format)->internalFormat == QUILLMERE_GL_COMPRESSED_RGBA_S3TC_DXT1) {
      *format = FindTextureFormatByGl(QUILLMERE_GL_COMPRESSED_RGB_S3TC_DXT1, 0, 0);
    } else if ((*format)->internalFormat == QUILLMERE_GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT1) {
      *format = FindTextureFormatByGl(QUILLMERE_GL_COMPRESSED_SRGB_S3TC_DXT1, 0, 0);
    }
  }
  return Decoded();
}

}  // namespace

int HasDdsSignature(const unsigned char* data, size_t size) {
  return size >= 4 && memcmp(data, "DDS ", 4) == 0;
}

ImageStatus DecodeDds(ImageStream* stream, TextureData* texture, ImagePlacement placement) {
  const unsigned char* magic;
  if (StreamPeek(stream, 4, &magic) < 4 || !HasDdsSignature(magic, 4)) {
    return Refused(kImageNotThisFormat);
  }
  StreamConsume(stream, 4);
  DdsHeader header;
  if (!ReadHeader(stream, &header)) return Refused(kImageTruncated);
  if (header.size != kHeaderBytes) return Refused(kImageBadHeader);
  if ((header.caps2 & kCaps2Volume) || ((header.flags & kFlagDepth) && header.depth > 1)) {
    return RefusedBecause(kImageUnsupported, "is a volume texture, which is unsupported");
  }
  const TextureFormat* format = nullptr;
  uint32_t faces = 1;
  int32_t premultiplied = 0;
  if ((header.pixelFlags & kPixelFourCc) && header.fourCc == FourCc("DX10")) {
    ImageStatus status = ReadDx10(stream, &format, &faces, &premultiplied);
    if (status.cause != kImageOk) return status;
  } else if (header.pixelFlags & kPixelFourCc) {
    format = FormatOfFourCc(header);
    if (!format) {
      return RefusedBecause(kImageUnsupported, "has a FourCC this reader does not support");
    }
    premultiplied = IsPremultipliedFourCc(header.fourCc) ? 1 : 0;
  } else {
    format = FormatOfMasks(header);
    if (!format) {
      return RefusedBecause(kImageUnsupported, "has a pixel layout this reader does not support");
    }
  }
  if (header.caps2 & kCaps2Cubemap) {
    if ((header.caps2 & kCaps2AllFaces) != kCaps2AllFaces) {
      return RefusedBecause(kImageUnsupported,
                            "is a cube map without all six faces, which is unsupported");
    }
    faces = QUILLMERE_TEXTURE_MAX_FACES;
  }
  // A count of 0, or one the flags do not vouch for, is one level.
  uint32_t levels =
      (header.flags & kFlagMipmapCount) && header.mipmapCount > 0 ? header.mipmapCount : 1;
  uint64_t total;
  ImageStatus shape =
      ShapeTexture(*format, header.width, header.height, levels, faces, texture, &total);
  if (shape.cause != kImageOk) return shape;
  if (total > StreamRemaining(stream)) return Refused(kImageTruncated);
  texture->topRowFirst = 1;
  texture->premultiplied = premultiplied;
  const unsigned char* stored;
  if (placement == kImagesInPlace && StreamPeek(stream, total, &stored) >= total) {
    PlaceTextureImages(texture, kFaceByFace, stored);
    return Decoded();
  }
  ImageStatus allocated = AllocateTextureBlock(texture, kFaceByFace);
  if (allocated.cause != kImageOk) return allocated;
  // The images lie in the file as in the block: one read.
  if (!StreamRead(stream, texture->block, texture->size)) return Refused(kImageTruncated);
  texture->topRowFirst = 1;
  return Decoded();
}

}  // namespace quillmere
