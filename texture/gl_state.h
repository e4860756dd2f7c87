// What the current GL context offers, and the state a load touches and
// gives back: asked once a load, since loads are rare and the answers
// belong to whichever context is current. Internal to the texture library.
#pragma once

#include <GL/gl.h>

namespace quillmere {

struct GlContext {
  int version;           // major * 10 + minor; 0 without a context
  bool noLegacyFormats;  // a core (or forward-compatible) profile: no GL_ALPHA textures
  bool unpackBuffer;     // GL_PIXEL_UNPACK_BUFFER exists
};

GlContext AskContext();

// What the GL offers a load, asked once on the GL thread in one pass over
// its extensions, so that the CPU half can plan the upload and the GL half
// check a texture file's format without asking again. asked is false until
// it is.
struct GlOffer {
  bool asked;
  GlContext context;
  bool s3tc;      // GL_EXT_texture_compression_s3tc
  bool srgb;      // GL 2.1 or GL_EXT_texture_sRGB
  bool srgbR8;    // GL_EXT_texture_sRGB_R8: one channel in sRGB in a core profile
  bool s3tcSrgb;  // the sRGB S3TC formats
  bool rgtc;      // BC4 and BC5
  bool bptc;      // BC6H and BC7: GL 4.2 or GL_ARB_texture_compression_bptc
  bool rg;        // GL_R8 and GL_RG8: GL 3.0 or GL_ARB_texture_rg
  bool swizzle;   // GL 3.3 or GL_ARB_texture_swizzle
  GLint maxSize;  // GL_MAX_TEXTURE_SIZE; 0 without an answer
};

// Asks the current GL (the GL thread only).
GlOffer AskGlOffer();

// Whole names only: a name that is a prefix of another is not the other.
bool HasExtension(const GlContext& context, const char* name);
// The same for count names at once (one pass over the GL's list): found[n]
// says whether the GL has names[n].
void FindExtensions(const GlContext& context, const char* const* names, int count, bool* found);

// The unpack settings an upload depends on. The program's own are asked
// for, the ones that differ from tightly packed rows read from client
// memory are set for the upload, and all but the alignment given back.
enum { kUnpackZeroCount = 8 };
struct UnpackState {
  GLint alignment;
  GLint zeroes[kUnpackZeroCount];  // row length, skips, image height, block sizes
  GLint buffer;                    // bound to GL_PIXEL_UNPACK_BUFFER
};

UnpackState AskUnpackState(const GlContext& context);
// Rows tightly packed, read from client memory. The alignment comes first,
// as it always has.
void SetUnpackForUpload(const UnpackState& state);
// Everything but the alignment, which stays at 1 as the registry promises.
void GiveUnpackBack(const UnpackState& state);

// Takes every error the GL has recorded and returns the first; bounded,
// since a lost context may answer for ever.
GLenum TakeGlErrors();

}  // namespace quillmere
