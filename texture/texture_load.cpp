// A load's two halves (texture_loads.h): the plan of its upload from what
// the GL offers, the CPU half that reads, decodes and makes every level,
// and the GL half that makes the texture from them.
// glGenerateMipmap, glCompressedTexImage2D and glGetStringi are past GL 1.1.
#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <GL/glext.h>

// GL_EXT_texture_sRGB_R8, which older headers lack.
#ifndef GL_SR8_EXT
#define GL_SR8_EXT 0x8FBD
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <quillmere/image_readers.h>
#include <quillmere/texture_file.h>
#include <quillmere/texture_registry.h>

#include "gl_state.h"
#include "texture_levels.h"
#include "texture_loads.h"
#include "texture_reasons.h"
#include "texture_records.h"
#include "texture_upload_blocks.h"
#include "texture_writers.h"

namespace quillmere {
namespace {

// "bmp, pcx or tga": every ending of the format table, written into
// storage of the caller's (no allocation, so that it cannot fail).
void WriteEndings(char* out, size_t size) {
  const char* endings[64];
  int count = 0;
  for (uint32_t i = 0, formats = GetImageFormatCount(); i < formats; ++i) {
    const ImageFormat* format = GetImageFormat(i);
    for (const char* const* ending = format->endings; *ending && count < 64; ++ending) {
      endings[count++] = *ending;
    }
  }
  size_t used = 0;
  out[0] = '\0';
  for (int i = 0; i < count && used < size; ++i) {
    const char* gap = i == 0 ? "" : i + 1 == count ? " or " : ", ";
    int written = snprintf(out + used, size - used, "%s%s", gap, endings[i]);
    if (written < 0) break;
    used += static_cast<size_t>(written);
  }
}

GLuint RefuseEnding(const char* name) {
  Say("Unsupported image format");
  char endings[256];
  WriteEndings(endings, sizeof endings);
  return Refuse("%s: unsupported image format (the name must end in %s)", name, endings);
}

GLuint RefuseRead(const char* name) {
  ImageError error = GetImageError();
  const char* cause = error == kImageOk ? "was refused by its reader" : GetImageErrorText(error);
  return Refuse("%s %s", name, cause);
}

bool HasPixelFormat(int32_t channels) {
  return channels >= 1 && channels <= 4;
}

const GlOffer& OfferOf(GlOffer* offer) {
  if (!offer->asked) *offer = AskGlOffer();
  return *offer;
}

// For a picture of 1 to 4 channels; onWorker for a batch's worker.
UploadPlan PlanUpload(const GlOffer& gl, const Picture& picture, uint32_t flags, bool onWorker) {
  UploadPlan plan = {};
  switch (picture.channels) {
    case 1: {
      // Coverage (alpha) unless kTextureGrey says grey. A core profile has
      // neither legacy format: GL_R8 sampled through a swizzle as the old
      // one was; swizzles came with GL 3.3, and a 3.2 core profile may lack
      // them.
      static const GLint kAlphaFromRed[4] = {GL_ZERO, GL_ZERO, GL_ZERO, GL_RED};
      static const GLint kGreyFromRed[4] = {GL_RED, GL_RED, GL_RED, GL_ONE};
      bool core = gl.context.noLegacyFormats;
      plan.grey = (flags & kTextureGrey) != 0;
      plan.format = core ? GL_RED : plan.grey ? GL_LUMINANCE : GL_ALPHA;
      plan.internalFormat = core ? GL_R8 : plan.format;
      if (core && gl.swizzle) plan.swizzle = plan.grey ? kGreyFromRed : kAlphaFromRed;
      break;
    }
    case 2: {
      // Grey and alpha: GL_LUMINANCE_ALPHA, or in a core profile GL_RG8
      // sampled as (R, R, R, G), as the legacy one was.
      static const GLint kGreyAlphaFromRg[4] = {GL_RED, GL_RED, GL_RED, GL_GREEN};
      bool core = gl.context.noLegacyFormats;
      plan.grey = true;
      plan.cpuFlags = kTextureGrey;  // levels made here: the second channel is alpha
      plan.format = core ? GL_RG : GL_LUMINANCE_ALPHA;
      plan.internalFormat = core ? GL_RG8 : GL_LUMINANCE_ALPHA;
      if (core && gl.swizzle) plan.swizzle = kGreyAlphaFromRg;
      break;
    }
    case 3:
      plan.format = plan.internalFormat = GL_RGB;
      break;
    default:
      plan.format = plan.internalFormat = GL_RGBA;
      break;
  }
  // An empty picture has nothing to make levels of.
  bool empty = picture.width == 0 || picture.height == 0;
  bool mipmaps = (flags & kTextureMipmaps) && !empty;
  plan.levels = mipmaps ? CountLevels(picture.width, picture.height) : 1;
  // One channel is coverage, not colour, unless it is grey; it has no
  // alpha to multiply by.
  bool srgb = (flags & kTextureSrgb) && (picture.channels != 1 || plan.grey);
  if (srgb) plan.cpuFlags |= kTextureSrgb;
  if ((flags & kTexturePremultiply) && (picture.channels == 2 || picture.channels == 4)) {
    plan.cpuFlags |= kTexturePremultiply;
  }
  if (srgb && picture.channels == 2) {
    // A core profile's takes R, G, B, A (ExpandGreyAlpha).
    plan.internalFormat = GL_SLUMINANCE8_ALPHA8;
    if (!gl.srgb) plan.lacking = "GL_EXT_texture_sRGB";
  } else if (srgb && picture.channels == 1) {
    // Grey in sRGB: GL_SLUMINANCE8 (GL 2.1), or in a core profile GL_SR8.
    if (gl.context.noLegacyFormats) {
      plan.internalFormat = GL_SR8_EXT;
      if (!gl.srgbR8) plan.lacking = "GL_EXT_texture_sRGB_R8";
    } else {
      plan.internalFormat = GL_SLUMINANCE8;
      if (!gl.srgb) plan.lacking = "GL_EXT_texture_sRGB";
    }
  } else if (srgb) {
    plan.internalFormat = picture.channels == 3 ? GL_SRGB8 : GL_SRGB8_ALPHA8;
    if (!gl.srgb) plan.lacking = "GL_EXT_texture_sRGB";
  }
  // Without S3TC the GL would leave a compressed upload empty; store the
  // pixels as they are instead. One channel is never compressed (two come
  // here as four, ExpandGreyAlpha). BC7 comes first where the GL has it;
  // without, the load is what it would be without the flag, and says so.
  bool compress = (flags & (kTextureCompress | kTextureEncode)) != 0;
  bool bc7 = (flags & kTextureEncodeBc7) && picture.channels != 1;
  if (bc7 && !gl.bptc) plan.noBc7 = "GL_ARB_texture_compression_bptc (or GL 4.2)";
  if (bc7 && gl.bptc) {
    plan.internalFormat =
        srgb ? GL_COMPRESSED_SRGB_ALPHA_BPTC_UNORM : GL_COMPRESSED_RGBA_BPTC_UNORM;
    plan.compressed = true;
    plan.encodeHere = true;
    plan.lacking = nullptr;  // the sRGB form of BPTC comes with BPTC
  } else if (compress && picture.channels >= 3 && gl.s3tc) {
    plan.internalFormat =
        picture.channels == 3 ? GL_COMPRESSED_RGB_S3TC_DXT1_EXT : GL_COMPRESSED_RGBA_S3TC_DXT5_EXT;
    plan.compressed = true;
    plan.encodeHere = (flags & kTextureEncode) != 0;
    if (srgb) {
      plan.internalFormat = picture.channels == 3 ? GL_COMPRESSED_SRGB_S3TC_DXT1_EXT
                                                  : GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT5_EXT;
      plan.lacking =
          gl.s3tcSrgb ? nullptr : "GL_EXT_texture_sRGB or GL_EXT_texture_compression_s3tc_srgb";
    }
  }
  // The GL makes the levels of a compressed texture from level 0 as it holds
  // it, blocks and all, and they drift from the picture: made here from the
  // pixels instead, and each level encoded as level 0 is. The GL may filter
  // sRGB levels in sRGB values as stored, darkening fine detail: those are
  // made here in linear light. A batch's worker makes every chain: the
  // GL's glGenerateMipmap would hold the GL thread for tens of
  // milliseconds a picture, in the middle of the frames a batch runs
  // beside (a single load keeps to the GL's).
  plan.levelsHere = mipmaps && (onWorker || (flags & kTextureEncode) || plan.compressed || srgb);
  return plan;
}

// ---- The CPU half ----

// Ends the CPU half in a refusal: its reason is the thread's, or where the
// load keeps it (a worker's) in prepared->reason already.
void Refused(PreparedLoad* prepared) {
  prepared->kind = kPreparedRefused;
}

void FreeLevels(PreparedLoad* prepared) {
  for (int32_t i = 0; i < prepared->levelCount; ++i) free(prepared->levels[i].owned);
  prepared->levelCount = 0;
}

// kTextureFlipRows on a picture a reader handed over top row first (TGA as
// its origin bit says): the rows end for end, in place.
void TurnRowsOver(Picture* picture) {
  size_t row = static_cast<size_t>(picture->width) * picture->channels;
  unsigned char* top = picture->owned;
  unsigned char* bottom = picture->owned + row * (picture->height > 0 ? picture->height - 1 : 0);
  for (; top < bottom; top += row, bottom -= row) std::swap_ranges(top, top + row, bottom);
  picture->topRowFirst = 0;
}

// Every level the plan makes here, each from the one before, encoded as
// it goes where the plan says, into one block (texture_levels.h); level 0
// alone, as the picture is, otherwise. Takes picture->owned. False when
// memory ran out or the load was given up.
bool MakeLevels(PreparedLoad* prepared, const UploadPlan& plan, Picture* picture) {
  int width = picture->width, height = picture->height, channels = picture->channels;
  unsigned char* owned = picture->owned;
  picture->owned = nullptr;
  if (!plan.levelsHere && !plan.encodeHere) {
    size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * channels;
    prepared->levels[0] = PreparedLevel{picture->pixels, owned, bytes, width, height};
    prepared->levelCount = 1;
    return true;
  }
  bool bc7 = plan.internalFormat == GL_COMPRESSED_RGBA_BPTC_UNORM ||
             plan.internalFormat == GL_COMPRESSED_SRGB_ALPHA_BPTC_UNORM;
  BlockKind blocks = !plan.encodeHere ? kPixels : bc7 ? kBc7 : channels == 4 ? kBc3 : kBc1;
  LevelChain chain = {channels, blocks, plan.cpuFlags, false, plan.levelsHere ? plan.levels : 1};
  size_t bytes = ChainBytes(chain, width, height);
  unsigned char* block = static_cast<unsigned char*>(malloc(bytes > 0 ? bytes : 1));
  TextureData made = {};
  bool ok =
      block && MakeLevelChain(picture->pixels, width, height, chain, prepared->stop, block, &made);
  free(owned);
  if (!ok) {
    free(block);
    return false;
  }
  for (int level = 0; level < chain.levels; ++level) {
    const TextureImage& image = made.images[level][0];
    // The block is the first level's to free.
    prepared->levels[level] = PreparedLevel{image.bytes, level == 0 ? block : nullptr, image.size,
                                            image.width, image.height};
  }
  prepared->levelCount = chain.levels;
  return true;
}

// Grey and alpha go as R, G, B, A where the GL has no two-channel form of
// what the load asks: BC7 and S3TC (DXT5 blocks of grey colour), and sRGB
// in a core profile (GL_SRG8 would decode alpha as colour too).
bool TakesGreyAlphaAsRgba(const GlOffer& gl, uint32_t flags) {
  return ((flags & kTextureEncodeBc7) && gl.bptc) ||
         ((flags & (kTextureCompress | kTextureEncode)) && gl.s3tc) ||
         ((flags & kTextureSrgb) && gl.context.noLegacyFormats);
}

// The picture's grey and alpha as grey, grey, grey, alpha, in a buffer of
// its own. False when memory ran out.
bool ExpandGreyAlpha(Picture* picture) {
  size_t count = static_cast<size_t>(picture->width) * picture->height;
  unsigned char* rgba = static_cast<unsigned char*>(malloc(count > 0 ? 4 * count : 1));
  if (!rgba) return false;
  for (size_t i = 0; i < count; ++i) {
    unsigned char grey = picture->pixels[2 * i];
    rgba[4 * i] = rgba[4 * i + 1] = rgba[4 * i + 2] = grey;
    rgba[4 * i + 3] = picture->pixels[2 * i + 1];
  }
  free(picture->owned);
  picture->pixels = picture->owned = rgba;
  picture->channels = 4;
  return true;
}

// The CPU half of a picture: checks, plan, premultiplied alpha, levels.
void PreparePicture(GlOffer* offer, const char* name, Picture picture, uint32_t flags,
                    PreparedLoad* prepared) {
  if ((flags & kTextureFlipRows) && picture.topRowFirst && picture.owned) TurnRowsOver(&picture);
  if (!HasPixelFormat(picture.channels)) {
    free(picture.owned);
    RefuseAloud("Unsupported channel count %d in %s", picture.channels, name);
    return Refused(prepared);
  }
  const GlOffer& gl = OfferOf(offer);
  bool greyAlphaAsRgba = picture.channels == 2 && TakesGreyAlphaAsRgba(gl, flags);
  if (greyAlphaAsRgba && !ExpandGreyAlpha(&picture)) {
    free(picture.owned);
    RefuseAloud("%s: out of memory to spread its grey to R, G, B", name);
    return Refused(prepared);
  }
  UploadPlan plan = PlanUpload(gl, picture, flags, prepared->onWorker);
  if (greyAlphaAsRgba) plan.grey = true;
  if (plan.lacking) {
    free(picture.owned);
    RefuseAloud("%s: the GL has no sRGB texture format for it (it lacks %s)", name, plan.lacking);
    return Refused(prepared);
  }
  if (plan.noBc7) Warn("%s: not encoded as BC7 (the GL lacks %s)", name, plan.noBc7);
  // The GL leaves a texture past its limit empty: refuse before making one.
  // No answer means no context, which glGenTextures reports later.
  if (gl.maxSize > 0 && (picture.width > gl.maxSize || picture.height > gl.maxSize)) {
    free(picture.owned);
    RefuseAloud("%s is %dx%d, larger than the GL's limit of %d a side", name, picture.width,
                picture.height, gl.maxSize);
    return Refused(prepared);
  }
  // Premultiplied in the reader's buffer; the caller's pixels are never
  // written, but copied first.
  if ((plan.cpuFlags & kTexturePremultiply) && picture.width > 0 && picture.height > 0) {
    if (!picture.owned) {
      picture.owned = static_cast<unsigned char*>(
          malloc(static_cast<size_t>(picture.width) * picture.height * picture.channels));
      if (!picture.owned) {
        RefuseAloud("%s: out of memory to premultiply its alpha", name);
        return Refused(prepared);
      }
    }
    PremultiplyAlpha(picture.pixels, picture.width, picture.height, picture.channels, plan.cpuFlags,
                     picture.owned);
    picture.pixels = picture.owned;
  }
  prepared->plan = plan;
  prepared->picture = Picture{nullptr,        nullptr,          picture.width,
                              picture.height, picture.channels, picture.topRowFirst};
  if (!MakeLevels(prepared, plan, &picture)) {
    FreeLevels(prepared);
    RefuseAloud("%s: out of memory for its levels", name);
    return Refused(prepared);
  }
  prepared->kind = kPreparedPicture;
}

// A picture a reader handed over: the CPU half from there.
template <typename Read>
void PrepareRead(GlOffer* offer, const ImageFormat* format, const char* name, uint32_t flags,
                 PreparedLoad* prepared, Read read) {
  if (!format) {
    RefuseEnding(name);
    return Refused(prepared);
  }
  Picture picture = {};
  unsigned char* pixels = nullptr;
  if (!read(*format, &pixels, &picture.width, &picture.height, &picture.channels)) {
    RefuseRead(name);
    return Refused(prepared);
  }
  picture.pixels = picture.owned = pixels;
  picture.topRowFirst = GetImageTopRowFirst();
  PreparePicture(offer, name, picture, flags, prepared);
}

// A texture file: read as it is stored (texture_upload_blocks.h).
void PrepareTextureFile(const ImageFormat* format, const char* name, const char* fileName,
                        const unsigned char* data, size_t size, uint32_t flags,
                        PreparedLoad* prepared) {
  if (!ReadTextureForUpload(format, name, fileName, data, size, flags, &prepared->file)) {
    return Refused(prepared);
  }
  prepared->kind = kPreparedFile;
}

void StartPrepared(PreparedLoad* prepared, uint32_t flags, bool onWorker) {
  prepared->kind = kPreparedRefused;
  prepared->flags = flags;
  prepared->fromFile = false;
  prepared->reason = nullptr;
  prepared->levelCount = 0;
  prepared->file = TextureData{};
  prepared->lines.count = 0;
  prepared->onWorker = onWorker;
  prepared->stop = nullptr;
}

// Runs prepare with the thread's lines kept where the load says so.
template <typename Prepare>
void RunPrepare(PreparedLoad* prepared, Prepare prepare) {
  if (prepared->onWorker) KeepForLoad(&prepared->lines, &prepared->reason);
  prepare();
  if (prepared->onWorker) KeepForLoad(nullptr, nullptr);
}

// ---- The GL half ----

void SetUpTexture(GLuint texture, const UploadPlan& plan) {
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER,
                  plan.levels > 1 ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR);
  if (plan.swizzle) glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, plan.swizzle);
}

// The bytes the GL holds for a level it encoded: what it reports where it
// did compress it, the pixels' bytes where it did not.
uint64_t GlEncodedBytes(int level, int width, int height, int channels) {
  GLint isCompressed = 0;
  glGetTexLevelParameteriv(GL_TEXTURE_2D, level, GL_TEXTURE_COMPRESSED, &isCompressed);
  if (!isCompressed) return static_cast<uint64_t>(channels) * width * height;
  GLint compressedBytes = 0;
  glGetTexLevelParameteriv(GL_TEXTURE_2D, level, GL_TEXTURE_COMPRESSED_IMAGE_SIZE,
                           &compressedBytes);
  return static_cast<uint64_t>(compressedBytes);
}

// Every prepared level, and the rest of the chain from the GL where the
// plan leaves it to the GL. Returns the bytes the GL holds.
uint64_t UploadLevels(const PreparedLoad& prepared) {
  const UploadPlan& plan = prepared.plan;
  int channels = prepared.picture.channels;
  uint64_t bytes = 0;
  for (int32_t i = 0; i < prepared.levelCount; ++i) {
    const PreparedLevel& level = prepared.levels[i];
    if (plan.encodeHere) {
      glCompressedTexImage2D(GL_TEXTURE_2D, i, plan.internalFormat, level.width, level.height, 0,
                             static_cast<GLsizei>(level.size), level.bytes);
      bytes += level.size;
    } else {
      glTexImage2D(GL_TEXTURE_2D, i, plan.internalFormat, level.width, level.height, 0, plan.format,
                   GL_UNSIGNED_BYTE, level.bytes);
      bytes += plan.compressed ? GlEncodedBytes(i, level.width, level.height, channels)
                               : static_cast<uint64_t>(channels) * level.width * level.height;
    }
  }
  if (!plan.levelsHere && plan.levels > 1) {
    glGenerateMipmap(GL_TEXTURE_2D);
    int width = prepared.picture.width, height = prepared.picture.height;
    for (int level = 1; level < plan.levels; ++level) {
      width = width > 1 ? width / 2 : 1;
      height = height > 1 ? height / 2 : 1;
      bytes += static_cast<uint64_t>(channels) * width * height;
    }
  }
  return bytes;
}

// Whether the GL holds the levels as asked: it leaves a level it cannot
// store (out of memory, a refused size) empty.
bool GlTookThePicture(const UploadPlan& plan, const Picture& picture) {
  if (picture.width == 0 || picture.height == 0) return true;  // nothing to hold
  GLint width = 0;
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
  if (width != picture.width) return false;
  if (plan.levels == 1) return true;
  GLint smallest = 0;
  glGetTexLevelParameteriv(GL_TEXTURE_2D, plan.levels - 1, GL_TEXTURE_WIDTH, &smallest);
  return smallest == 1;
}

// Makes the texture the plan says and fills it, left bound; 0 with a
// reason when it cannot.
GLuint UploadPicture(const char* name, const GlContext& context, const PreparedLoad& prepared,
                     GLuint into, TextureRecord* record) {
  const UploadPlan& plan = prepared.plan;
  const Picture& picture = prepared.picture;
  // The GL may take a level and still report that it ran out of memory on
  // the way, so a load asks it for errors after the upload; those the
  // program left pending are taken first, to be told from the load's own.
  TakeGlErrors();
  UnpackState unpack = AskUnpackState(context);
  GLuint texture = into;
  if (!texture) glGenTextures(1, &texture);
  if (!texture) {
    TakeGlErrors();
    return RefuseAloud("%s: the GL gave no texture name (no current GL context?)", name);
  }
  SetUnpackForUpload(unpack);
  SetUpTexture(texture, plan);
  uint64_t bytes = UploadLevels(prepared);
  bool held = GlTookThePicture(plan, picture);
  GiveUnpackBack(unpack);
  GLenum error = TakeGlErrors();
  if (held && error == GL_NO_ERROR) {
    unsigned int internalFormat = static_cast<unsigned int>(plan.internalFormat);
    int32_t premultiplied = (plan.cpuFlags & kTexturePremultiply) ? 1 : 0;
    *record = TextureRecord{};
    record->id = texture;
    record->refCount = 1;
    record->sizeBytes = bytes;
    record->internalFormat = internalFormat;
    record->width = picture.width;
    record->height = picture.height;
    record->levels = plan.levels;
    record->target = GL_TEXTURE_2D;
    record->topRowFirst = picture.topRowFirst;
    record->premultiplied = premultiplied;
    record->grey = plan.grey ? 1 : 0;
    return texture;
  }
  if (!into) glDeleteTextures(1, &texture);
  if (error == GL_OUT_OF_MEMORY) return RefuseAloud("%s: the GL ran out of memory for it", name);
  if (error != GL_NO_ERROR) {
    return RefuseAloud("%s: the GL refused the picture (GL error 0x%04x)", name, error);
  }
  return RefuseAloud("%s: the GL refused the picture", name);
}

GLuint UploadFile(const char* name, const GlOffer& offer, const PreparedLoad& prepared, GLuint into,
                  TextureRecord* record) {
  UploadedTexture uploaded;
  if (!UploadTextureData(name, offer, &prepared.file, prepared.flags, into, &uploaded)) return 0;
  *record = TextureRecord{};
  record->id = uploaded.id;
  record->refCount = 1;
  record->sizeBytes = uploaded.bytes;
  record->internalFormat = uploaded.internalFormat;
  record->width = uploaded.width;
  record->height = uploaded.height;
  record->levels = uploaded.levels;
  record->target = uploaded.target;
  record->topRowFirst = uploaded.topRowFirst;
  record->premultiplied = prepared.file.premultiplied;
  return uploaded.id;
}

}  // namespace

void PrepareFileLoad(GlOffer* offer, const char* fileName, uint32_t flags, bool onWorker,
                     const std::atomic<bool>* stop, PreparedLoad* prepared) {
  StartPrepared(prepared, flags, onWorker);
  prepared->stop = stop;
  prepared->fromFile = true;
  RunPrepare(prepared, [&] {
    const ImageFormat* format = FindImageFormat(fileName);
    if (IsTextureFileFormat(format)) {
      return PrepareTextureFile(format, fileName, fileName, nullptr, 0, flags, prepared);
    }
    PrepareRead(offer, format, fileName, flags, prepared,
                [=](const ImageFormat& format, unsigned char** pixels, int32_t* width,
                    int32_t* height, int32_t* channels) {
                  return format.readFile(fileName, pixels, width, height, channels);
                });
  });
}

size_t PreparedBytes(const PreparedLoad& prepared) {
  size_t bytes = 0;
  for (int32_t i = 0; i < prepared.levelCount; ++i) bytes += prepared.levels[i].size;
  if (prepared.kind == kPreparedFile) bytes += prepared.file.size;
  return bytes;
}

void DropPreparedLoad(PreparedLoad* prepared) {
  FreeLevels(prepared);
  FreeTextureData(&prepared->file);
  DropKeptLines(&prepared->lines);
  free(prepared->reason);
  prepared->reason = nullptr;
}

void PrepareMemoryLoad(GlOffer* offer, const char* name, const unsigned char* data, size_t size,
                       uint32_t flags, PreparedLoad* prepared) {
  StartPrepared(prepared, flags, false);
  // Bytes say what they are where the name does not: a name whose ending
  // names no format, or one whose files begin otherwise, gets the reader
  // whose signature they have (files keep the ending's rule).
  const ImageFormat* format = FindImageFormat(name);
  if (!format || !format->hasSignature(data, size)) {
    const ImageFormat* sniffed = SniffImageFormat(data, size);
    if (sniffed) format = sniffed;
  }
  if (IsTextureFileFormat(format)) {
    return PrepareTextureFile(format, name, nullptr, data, size, flags, prepared);
  }
  PrepareRead(offer, format, name, flags, prepared,
              [=](const ImageFormat& format, unsigned char** pixels, int32_t* width,
                  int32_t* height, int32_t* channels) {
                return format.readMemory(name, data, size, pixels, width, height, channels);
              });
}

void PreparePixelsLoad(GlOffer* offer, const char* name, const unsigned char* pixels, int32_t width,
                       int32_t height, int32_t channels, uint32_t flags, PreparedLoad* prepared) {
  StartPrepared(prepared, flags, false);
  if (width < 0 || height < 0) {
    RefuseAloud("%s: a picture of %dx%d pixels cannot be", name, width, height);
    return Refused(prepared);
  }
  if (!HasPixelFormat(channels)) {
    RefuseAloud("Unsupported channel count %d in %s", channels, name);
    return Refused(prepared);
  }
  if (!pixels && width > 0 && height > 0) {
    RefuseAloud("%s: no pixels (a null pointer for %dx%d)", name, width, height);
    return Refused(prepared);
  }
  PreparePicture(offer, name, Picture{pixels, nullptr, width, height, channels, 0}, flags,
                 prepared);
}

void PrepareDataLoad(const char* name, const TextureData* data, uint32_t flags,
                     PreparedLoad* prepared) {
  StartPrepared(prepared, flags, false);
  if (!data) {
    RefuseAloud("%s: no texture data (a null pointer)", name);
    return Refused(prepared);
  }
  // Trusted only as far as its own fields agree.
  char why[256];
  if (!CheckTextureShape(*data, why, sizeof why)) {
    RefuseAloud("%s: %s", name, why);
    return Refused(prepared);
  }
  // The images stay in the caller's memory for the upload, as a file read
  // in place does; turned over, they are copied first.
  prepared->file = *data;
  prepared->file.block = nullptr;
  if ((flags & kTextureFlipRows) && data->topRowFirst && CanFlipRows(*data)) {
    if (!CopyImagesToBlock(&prepared->file) || !FlipTextureRows(&prepared->file)) {
      FreeTextureData(&prepared->file);
      RefuseAloud("%s: out of memory to turn its rows", name);
      return Refused(prepared);
    }
    prepared->file.topRowFirst = 0;
  }
  prepared->kind = kPreparedFile;
}

GLuint UploadPrepared(const char* name, GlOffer* offer, const PreparedLoad& prepared, GLuint into,
                      TextureRecord* record) {
  if (prepared.kind == kPreparedFile) {
    return UploadFile(name, OfferOf(offer), prepared, into, record);
  }
  return UploadPicture(name, OfferOf(offer).context, prepared, into, record);
}

}  // namespace quillmere
