// glGetStringi and the buffer binding are past GL 1.1.
#define GL_GLEXT_PROTOTYPES
#include "gl_state.h"

#include <GL/glext.h>

#include <cstdio>
#include <cstring>

namespace quillmere {

namespace {

// Reads the current GL's version, profile and extensions into plain structs, and saves, clears and
// restores the unpack settings around an upload. The version, held as one number, steers the other
// queries: AskContext derives the profile from it, FindExtensions picks its way of listing by it,
// and AskUnpackState asks only for settings that version has. AskUnpackState, SetUnpackForUpload
// and GiveUnpackBack work in that order on one UnpackState. Nothing is cached here, so an answer
// holds for the context current at the call.
int GlVersion() {
  const char* text = reinterpret_cast<const char*>(glGetString(GL_VERSION));
  if (!text) return 0;
  while (*text && (*text < '0' || *text > '9')) ++text;  // "OpenGL ES 3.2 ..."
  int major = 0, minor = 0;
  if (sscanf(text, "%d.%d", &major, &minor) != 2) return 0;
  // "4.6.0" gives 46; the comparisons below rely on minor staying under 10.
  return major * 10 + minor;
}

// By the GL version that brought them: 1.0, 1.2 and 4.2.
const GLenum kUnpackZeroes[kUnpackZeroCount] = {
    GL_UNPACK_ROW_LENGTH,
    GL_UNPACK_SKIP_ROWS,
    GL_UNPACK_SKIP_PIXELS,
    GL_UNPACK_IMAGE_HEIGHT,
    GL_UNPACK_SKIP_IMAGES,
    GL_UNPACK_COMPRESSED_BLOCK_WIDTH,
    GL_UNPACK_COMPRESSED_BLOCK_HEIGHT,
    GL_UNPACK_COMPRESSED_BLOCK_SIZE,
};

// Counts a prefix of kUnpackZeroes, so the table must stay in version order: a 2.1 context gets
// the first 5. Asking for a later one would record a GL error.
int UnpackZeroesOf(const GlContext& context) {
  return context.version >= 42 ? kUnpackZeroCount : context.version >= 12 ? 5 : 3;
}

}  // namespace

GlContext AskContext() {
  GlContext context = {GlVersion(), false, false};
  context.unpackBuffer = context.version >= 21;
  if (context.version >= 32) {
    GLint profile = 0;
    glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &profile);
    context.noLegacyFormats = (profile & GL_CONTEXT_CORE_PROFILE_BIT) != 0;
  } else if (context.version >= 30) {
    GLint flags = 0;
    glGetIntegerv(GL_CONTEXT_FLAGS, &flags);
    // HasExtension reads only context.version, which is already set, so the half-filled context
    // will do.
    context.noLegacyFormats =
        (flags & GL_CONTEXT_FLAG_FORWARD_COMPATIBLE_BIT) != 0 ||
        (context.version == 31 && !HasExtension(context, "GL_ARB_compatibility"));
  }
  return context;
}

void FindExtensions(const GlContext& context, const char* const* names, int count, bool* found) {
  // Cleared first, so a GL that returns no list leaves every answer false.
  for (int n = 0; n < count; ++n) found[n] = false;
  if (context.version >= 30) {
    // One pass over the list: each name is a GL call.
    GLint listed = 0;
    glGetIntegerv(GL_NUM_EXTENSIONS, &listed);
    for (GLint i = 0; i < listed; ++i) {
      const char* extension = reinterpret_cast<const char*>(glGetStringi(GL_EXTENSIONS, i));
      for (int n = 0; extension && n < count; ++n) {
        if (!found[n] && strcmp(extension, names[n]) == 0) found[n] = true;
      }
    }
    return;
  }
  const char* list = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
  for (int n = 0; n < count; ++n) {
    size_t length = strlen(names[n]);
    // A hit inside a longer name is skipped: GL_EXT_texture_sRGB found in "GL_EXT_texture_sRGB_R8"
    // is followed by '_', so the search goes on 19 characters later.
    for (const char* at = list; at && (at = strstr(at, names[n])) != nullptr; at += length) {
      // The first test also keeps at[-1] from reading before the list.
      bool starts = at == list || at[-1] == ' ';
      bool ends = at[length] == ' ' || at[length] == '\0';
      if (starts && ends) {
        found[n] = true;
        break;
      }
    }
  }
}

GlOffer AskGlOffer() {
  GlOffer offer = {};
  offer.asked = true;
  offer.context = AskContext();
  const GlContext& context = offer.context;
  // These index both kNamesAsked and has, so the order here must match the order of the strings.
  enum {
    kS3tc,
    kSrgb,
    kS3tcSrgb,
    kSwizzle,
    kRgtcArb,
    kRgtcExt,
    kBptcArb,
    kBptcExt,
    kRg,
    kSrgbR8,
    kNames
  };
  static const char* const kNamesAsked[kNames] = {"GL_EXT_texture_compression_s3tc",
                                                  "GL_EXT_texture_sRGB",
                                                  "GL_EXT_texture_compression_s3tc_srgb",
                                                  "GL_ARB_texture_swizzle",
                                                  "GL_ARB_texture_compression_rgtc",
                                                  "GL_EXT_texture_compression_rgtc",
                                                  "GL_ARB_texture_compression_bptc",
                                                  "GL_EXT_texture_compression_bptc",
                                                  "GL_ARB_texture_rg",
                                                  "GL_EXT_texture_sRGB_R8"};
  bool has[kNames];
  FindExtensions(context, kNamesAsked, kNames, has);
  offer.s3tc = has[kS3tc];
  // sRGB formats are core since GL 2.1; GL_EXT_texture_sRGB brings the
  // sRGB S3TC formats where S3TC is offered, GL 2.1 only the uncompressed.
  offer.srgb = context.version >= 21 || has[kSrgb];
  offer.s3tcSrgb = has[kS3tcSrgb] || (has[kSrgb] && has[kS3tc]);
  offer.rgtc = has[kRgtcArb] || has[kRgtcExt];
  offer.bptc = context.version >= 42 || has[kBptcArb] || has[kBptcExt];
  offer.rg = context.version >= 30 || has[kRg];
  offer.srgbR8 = has[kSrgbR8];
  offer.swizzle = context.version >= 33 || has[kSwizzle];
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &offer.maxSize);
  return offer;
}

bool HasExtension(const GlContext& context, const char* name) {
  bool found = false;
  FindExtensions(context, &name, 1, &found);
  return found;
}

UnpackState AskUnpackState(const GlContext& context) {
  UnpackState state = {};
  // GL's own initial value, kept if the query writes nothing.
  state.alignment = 4;
  glGetIntegerv(GL_UNPACK_ALIGNMENT, &state.alignment);
  for (int i = 0; i < UnpackZeroesOf(context); ++i) {
    glGetIntegerv(kUnpackZeroes[i], &state.zeroes[i]);
  }
  // Without the binding point buffer stays 0, which also keeps the two functions below from
  // calling glBindBuffer.
  if (context.unpackBuffer) glGetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &state.buffer);
  return state;
}

void SetUnpackForUpload(const UnpackState& state) {
  if (state.alignment != 1) glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  // Needs no version check: settings the context lacks were left at 0 by AskUnpackState.
  for (int i = 0; i < kUnpackZeroCount; ++i) {
    if (state.zeroes[i] != 0) glPixelStorei(kUnpackZeroes[i], 0);
  }
  // With a buffer bound, the GL would take the pixel pointer as an offset into it.
  if (state.buffer != 0) glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
}

// Tests the same saved values as SetUnpackForUpload, so exactly the settings zeroed there are
// written again.
void GiveUnpackBack(const UnpackState& state) {
  for (int i = 0; i < kUnpackZeroCount; ++i) {
    if (state.zeroes[i] != 0) glPixelStorei(kUnpackZeroes[i], state.zeroes[i]);
  }
  if (state.buffer != 0) glBindBuffer(GL_PIXEL_UNPACK_BUFFER, static_cast<GLuint>(state.buffer));
}

GLenum TakeGlErrors() {
  GLenum first = glGetError();
  // Each glGetError call clears what it returns; at most 17 are made, and later errors are
  // dropped.
  for (int i = 0; i < 16 && first != GL_NO_ERROR && glGetError() != GL_NO_ERROR; ++i) {
  }
  return first;
}

}  // namespace quillmere
