/* The texture registry: turns an image file, a picture held in memory or
 * pixels the program decoded into one OpenGL texture.
 *
 * A name is read and uploaded once; later loads of the same name (compared
 * byte for byte, no case folding or path normalisation), from a file, from
 * memory or from pixels, share the texture and raise its reference count.
 * The reader is picked by the name's ending, in any letter case: bmp, pcx,
 * png, tga, jpg or jpeg (the format table's endings, FindImageFormat); dds,
 * ktx and ktx2 name texture files, whose levels are uploaded as they are
 * stored (see LoadTextureWithFlags). Every call comes from the thread that
 * holds the GL context.
 *
 * Usable from C (C99 and later) and C++, before or after any GL header or
 * loader: GL names are plain unsigned ints here, and nothing of GL's own is
 * included. */
#ifndef QUILLMERE_TEXTURE_REGISTRY_H
#define QUILLMERE_TEXTURE_REGISTRY_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include <quillmere/texture_file.h>
#include <quillmere/texture_flags.h>

/* What a shared build of the library exports; everything else in it stays
 * hidden. */
#ifndef QUILLMERE_API
#if defined(__GNUC__)
#define QUILLMERE_API __attribute__((visibility("default")))
#else
#define QUILLMERE_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Load flags, combined with |. The first load of a name decides; later
 * loads of it only raise the count.
 *   kTextureCompress: S3TC (DXT1 for 3 channels, DXT5 for 4) encoded by the
 *     GL during the upload.
 *   kTextureEncode: S3TC encoded by the library on every core, uploaded
 *     with glCompressedTexImage2D. Takes precedence over kTextureCompress.
 *   kTextureEncodeBc7: BC7 (GL_COMPRESSED_RGBA_BPTC_UNORM, or its sRGB
 *     form with kTextureSrgb) encoded by the library on every core, for 3
 *     and 4 channels: closer to the picture than S3TC at twice BC1's size.
 *     Takes precedence over the two above where the GL has
 *     GL_ARB_texture_compression_bptc or is GL 4.2 or later; where it has
 *     neither, a warning names what it lacks and the load is made as
 *     without the flag.
 *   kTextureMipmaps: a full mipmap chain down to 1x1, minified with
 *     GL_LINEAR_MIPMAP_LINEAR. Compressed chains are made from the pixels
 *     on the CPU (and encoded by the library or the GL, as the flags above
 *     say); uncompressed ones by the GL.
 *   kTextureFlipRows: the texture's first row is the picture's bottom row,
 *     whatever the file: TGA pictures stored bottom row first (the usual
 *     origin) are turned over, as the origin bit says; BMP, PCX, JPEG and PNG
 *     come that way. Texture files stored top row first are turned over
 *     level by level: pixel rows exactly; BC1 to BC5 levels whose height is
 *     a multiple of 4 (or 1 or 2) exactly too, by the order of the block
 *     rows and of the rows inside each block; the other BC1 to BC5 levels
 *     (6 rows high, 15, ...) are decoded, turned and encoded again in their
 *     own format, at about the encoder's error once more (BC1's transparent
 *     texels and BC2's alpha kept exactly). BC7 levels are all decoded,
 *     turned and encoded again (their partitions do not turn). BC6H is
 *     uploaded as stored (its blocks do not turn, and the library does not
 *     encode it), and so are cube maps, whatever their format: their faces are sampled
 *     by direction, and turned each would show another part of the scene.
 *     TextureInfo's topRowFirst says what the texture holds after the load:
 *     0 for every texture turned over (and for a file stored bottom row
 *     first, left as it is), 1 for one stored top row first and left so.
 *   kTextureSrgb: the picture's colour values are sRGB-encoded. The texture
 *     is stored in an sRGB format (GL_SRGB8, GL_SRGB8_ALPHA8, and for S3TC
 *     GL_COMPRESSED_SRGB_S3TC_DXT1_EXT or
 *     GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT5_EXT), so that the GL decodes it to
 *     linear light as it samples. Every mipmap level is then made on the
 *     CPU in linear light (colour decoded, filtered and encoded back to the
 *     nearest sRGB value; alpha filtered as it is), whatever the other
 *     flags. The sRGB formats come with GL 2.1 (or GL_EXT_texture_sRGB),
 *     the S3TC ones with GL_EXT_texture_compression_s3tc_srgb (or
 *     GL_EXT_texture_sRGB beside S3TC); a GL without the one a load needs
 *     makes it fail, never store the picture in another format. Where the
 *     GL has no S3TC at all, a compressed load is stored as GL_SRGB8 or
 *     GL_SRGB8_ALPHA8. One-channel pictures are not colour: the flag
 *     changes nothing for them.
 *   kTexturePremultiply: for pictures drawn with premultiplied blending
 *     (GL_ONE, GL_ONE_MINUS_SRC_ALPHA). Each colour value c of a 4-channel
 *     picture is multiplied by its alpha a before any filtering or
 *     encoding: (c * a + 127) / 255 in integers (c * a / 255 rounded to
 *     nearest); with kTextureSrgb, in linear light: the sRGB value nearest
 *     to linear(c) * a / 255. Alpha is kept. Mipmap levels are then
 *     filtered without weighting colour by alpha. Pictures of 1 or 3
 *     channels are unchanged. TextureInfo's premultiplied records it; a
 *     texture file records what the file says, whatever the flag.
 * The constants are defined in texture_flags.h, which the encode library
 * (texture_encode.h) shares. */

/* Loads fileName into a texture and returns its name; 0 when no texture was
 * made (GetTextureError says why). A load that makes the texture leaves it
 * bound to GL_TEXTURE_2D and the unpack alignment at 1, and gives every
 * other unpack setting it changed back as it found it; a load of a name
 * already loaded makes no GL call, so it binds nothing. Where the GL lacks
 * S3TC, compressed loads are stored uncompressed. One-channel pictures are
 * never compressed: they become GL_ALPHA textures, or in a core profile
 * GL_R8 textures that sample as (0, 0, 0, R), as GL_ALPHA ones do.
 * Two-channel pictures (grey and alpha) become GL_LUMINANCE_ALPHA
 * textures, or in a core profile GL_RG8 ones that sample as (R, R, R, G);
 * compressed, or sRGB in a core profile, they go as four channels of grey,
 * grey, grey, alpha. Needs a current GL context unless the name is already
 * loaded.
 *
 * A texture file (DDS, KTX, KTX2) is uploaded as it is stored, every level
 * and face (a cube map as GL_TEXTURE_CUBE_MAP, left bound there), with no
 * decode, encode or resize: kTextureCompress and kTextureEncode change
 * nothing. With kTextureMipmaps, a file of pixels whose chain stops short
 * of 1x1 gets the rest from the GL; a compressed one keeps the levels it
 * has (GL_TEXTURE_MAX_LEVEL says where they end). A format the GL lacks
 * the extension for is refused, naming both. The recorded size is the sum
 * of the levels' bytes. */
QUILLMERE_API unsigned int LoadTextureWithFlags(const char* fileName, uint32_t flags);

/* Reads the file of a loaded texture again into the same texture object,
 * under the same name and count, with the first load's flags (for hot
 * reload): its record then says what the file holds now. Returns 1; 0 with
 * GetTextureError saying why when the texture is not held, was not loaded
 * from a file (from memory, pixels or data), the file cannot be read now
 * (the old texture then stays as it was), a 2D file became a cube map or
 * the other way round, or the GL refuses the new levels (then what it
 * holds is the GL's). Needs the GL context current. */
QUILLMERE_API int ReloadTexture(unsigned int texture);

/* LoadTextureWithFlags(fileName, compress ? kTextureCompress : 0). */
QUILLMERE_API unsigned int LoadTexture(const char* fileName, bool compress);

/* The same from size bytes at data, which the caller keeps; the reader is
 * chosen by name's ending, and the texture is kept under name. */
QUILLMERE_API unsigned int LoadTextureFromMemory(const char* name, const void* data, size_t size,
                                                 uint32_t flags);

/* The same from a picture the program decoded itself: width x height pixels
 * of 1 to 4 channels (one 8-bit value; grey and alpha; R, G, B;
 * R, G, B, A), rows tightly packed, the first row uploaded first (it
 * becomes t = 0). Kept under name, whatever its ending. The library reads the pixels only during
 * the call and keeps no pointer to them. */
QUILLMERE_API unsigned int LoadTextureFromPixels(const char* name, const void* pixels,
                                                 int32_t width, int32_t height, int32_t channels,
                                                 uint32_t flags);

/* The same from a texture already made: read by ReadTextureFile
 * (texture_file.h) or made by EncodeTexture (texture_encode.h), uploaded
 * as a texture file is (see LoadTextureWithFlags): every level and face as
 * stored, turned over with kTextureFlipRows as a file is. Kept under
 * name, whatever its ending. Images that disagree with their format and
 * size are refused. The library reads data only during the call. */
QUILLMERE_API unsigned int LoadTextureFromData(const char* name, const TextureData* data,
                                               uint32_t flags);

/* Lowers the count of the record that holds texture; at 0 deletes the GL
 * texture and the record. Returns the count left (0 when deleted), or -1
 * when no record holds texture (then nothing happens). A count that reached
 * the largest int32_t stays there. */
QUILLMERE_API int32_t ReleaseTexture(unsigned int texture);

/* The recorded size in bytes of a loaded texture: what the GL holds, every
 * level; 0 for an empty picture and for any name the registry does not
 * hold. */
QUILLMERE_API uint32_t GetTextureSize(unsigned int texture);

/* The sum of every record's size: the GL memory the registry holds. */
QUILLMERE_API uint64_t GetTotalTextureSize(void);

/* A loaded texture as the registry recorded it. Fields may be added at the
 * end in later releases; a program says how large the struct it was built
 * with is (GetTextureInfo does), and is never written past it. */
typedef struct TextureInfo {
  unsigned int target;         /* GL_TEXTURE_2D, or GL_TEXTURE_CUBE_MAP for a cube map's file */
  unsigned int internalFormat; /* as uploaded: GL_RGB, GL_SRGB8, GL_R8, an S3TC format, ... */
  int32_t width;               /* of level 0 */
  int32_t height;
  int32_t levels;     /* levels uploaded: 1, the whole chain down to 1x1, or a file's own */
  uint64_t sizeBytes; /* as GetTextureSize */
  int32_t refCount;
  /* 1 when the texture's first row is the picture's top row, 0 when it is
   * the bottom row (kTextureFlipRows). */
  int32_t topRowFirst;
  /* 1 when its colour is premultiplied by alpha: a 4-channel picture loaded
   * with kTexturePremultiply, or a texture file that says so
   * (TextureData's premultiplied); 0 otherwise. */
  int32_t premultiplied;
  /* 1 when a one-channel picture samples as grey (v, v, v, 1), loaded with
   * kTextureGrey, and for a two-channel picture (grey and alpha); 0
   * otherwise (coverage (0, 0, 0, v), or colour). */
  int32_t grey;
} TextureInfo;

/* Fills *info for a texture the registry holds and returns 1; returns 0 and
 * leaves *info untouched for any other name. Makes no GL call.
 * infoSize is the size of the struct the caller knows (sizeof, which
 * GetTextureInfo passes): only the fields that lie wholly within its first
 * infoSize bytes are written, and nothing past them, so that a program
 * built with an older, shorter TextureInfo keeps working with a later
 * library (the fields it lacks are left out); a larger size, from a later
 * header, gets this release's fields and the rest left as it was. 0 means
 * the fields of release 2.0 (up to grey), whatever later ones add. With a NULL info only the answer
 * is given (call GetTextureInfoSized itself for that: the macro takes sizeof *info). */
QUILLMERE_API int GetTextureInfoSized(unsigned int texture, TextureInfo* info, size_t infoSize);

/* The entry point of programs built before GetTextureInfoSized: fills the
 * fields up to topRowFirst, as TextureInfo then ended. Source that calls
 * GetTextureInfo(texture, &info) reaches GetTextureInfoSized through the
 * macro below. */
QUILLMERE_API int GetTextureInfo(unsigned int texture, TextureInfo* info);
#define GetTextureInfo(texture, info) GetTextureInfoSized((texture), (info), sizeof *(info))

/* Why the last load on this thread made no texture, in one line naming the
 * file; empty after a load that returned a texture. The text stays where it
 * is until the next load on this thread, which overwrites it. */
QUILLMERE_API const char* GetTextureError(void);

/* Where the library's lines go: every line it would print (the readers'
 * "[ERROR] " lines on standard output, the registry's lines on standard
 * error) is handed to handler instead, without its newline, with user.
 * A NULL handler silences the library. Until it is called the lines are
 * printed as described. Call it once at start-up, before loads begin.
 * Two refusals have no line: a file that cannot be opened, and one that
 * fails the BMP reader's signature test; GetTextureError still says why. */
QUILLMERE_API void SetMessageHandler(void (*handler)(const char* line, void* user), void* user);

/* The same, with each line's file: handler(name, line, user), name the
 * name of the load the line is about (as the program passed it), or NULL
 * for a line about no one name ("No names given to load textures from").
 * The lines themselves are those SetMessageHandler's handler is given.
 * Either call replaces the other's handler. */
QUILLMERE_API void SetNamedMessageHandler(void (*handler)(const char* name, const char* line,
                                                          void* user),
                                          void* user);

/* ---- Many textures at once ----
 *
 * A batch loads every name as LoadTextureWithFlags(names[i], flags) would,
 * with the same textures, counts, sizes and reasons as a loop of single
 * loads in the batch's order, but reads, decodes, premultiplies, makes
 * mipmap levels and encodes on worker threads: one per CPU the process may
 * use, all ended once the batch is. In the background they run at the
 * lowest priority (nice 19), so that the GL thread's frames and the
 * program's own threads go first and the workers have what is left. Only
 * the thread that calls these functions, which holds the GL context, makes
 * GL calls, and textures are made in the order of names. Names already
 * loaded and names repeated in the batch only raise counts. A name that
 * makes no texture gets 0; its line goes through the message handler on
 * the calling thread, in the batch's order, GetTextureErrorFor(name) keeps
 * its reason, and the batch goes on. Where no thread can be started, the
 * calling thread does the work itself.
 *
 * With kTextureCompress the GL encodes each texture as it takes it, on the
 * GL thread; kTextureEncode leaves the GL thread only the copying.
 *
 * Several batches may run at once, each with its own handle and workers; a
 * name that two of them load is made once, by the first to take it in, and
 * shared by the other.
 *
 * Memory stays bounded however long the batch: a worker starts a picture
 * only while fewer than two per worker are being made or wait for the GL
 * thread, and none but the next to be uploaded while those waiting hold
 * 256 MiB or more. */

/* Loads the count names and returns how many got a texture (made or
 * shared); textures[i] (when textures is not NULL) gets names[i]'s texture,
 * or 0. GetTextureError() afterwards says why the last name that failed
 * did, or is empty when none did. */
QUILLMERE_API uint32_t LoadTextures(const char* const* names, uint32_t count, uint32_t flags,
                                    unsigned int* textures);

/* The same with flags of each name's own: flags[i] for names[i] (sRGB
 * colour, linear normal maps and a cube map's file in one batch). */
QUILLMERE_API uint32_t LoadTexturesWithFlags(const char* const* names, const uint32_t* flags,
                                             uint32_t count, unsigned int* textures);

/* Starts loading the count names in the background and returns the batch's
 * handle at once (never 0, unless names is NULL with a count or memory for
 * it ran out; GetTextureError() then says why); the names are copied.
 * Makes a few GL queries on the calling thread; the GL context current now
 * must be current at every poll. */
QUILLMERE_API uint32_t BeginLoadTextures(const char* const* names, uint32_t count, uint32_t flags);

/* The same with flags of each name's own, as LoadTexturesWithFlags. */
QUILLMERE_API uint32_t BeginLoadTexturesWithFlags(const char* const* names, const uint32_t* flags,
                                                  uint32_t count);

/* From the GL thread, for instance once a frame: makes the textures the
 * workers have finished, in the batch's order, for about budgetMs
 * milliseconds (at least one, if one is ready), and returns 1 once the
 * whole batch is in, 0 while it is not, -1 for a handle that names no
 * running batch. textures (when not NULL) is filled as LoadTextures fills
 * it, 0 for names not yet in. After it returned 1 the batch is over, its
 * handle names nothing, and GetTextureError() says what it says after
 * LoadTextures. */
QUILLMERE_API int PollLoadTextures(uint32_t batch, double budgetMs, unsigned int* textures);

/* The message handler (SetMessageHandler) is called from inside polls and
 * loads, on the GL thread. It may call any function of this header: a
 * poll of the batch being polled returns 0 at once (textures filled as
 * far as it is in), and a cancel of it takes effect when that poll
 * returns, which then returns -1. */

/* Stops a batch: names not yet in are not loaded, textures already made
 * stay loaded (their counts are the caller's), and the batch's threads and
 * memory are gone when it returns. A handle that names no running batch is
 * ignored. */
QUILLMERE_API void CancelLoadTextures(uint32_t batch);

/* Why the last load of name made no texture, by a batch or a single load;
 * empty when its last load made or shared one, or when it was never loaded.
 * The text stays until the next load of name or ReleaseAllTextures. */
QUILLMERE_API const char* GetTextureErrorFor(const char* name);

/* Deletes every texture and empties the table. */
QUILLMERE_API void ReleaseAllTextures(void);

#ifdef __cplusplus
}
#endif

#endif /* QUILLMERE_TEXTURE_REGISTRY_H */
