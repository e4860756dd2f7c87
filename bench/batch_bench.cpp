// Many textures at once: 64 pictures of 1024x1024 in mixed formats (PNG,
// JPEG, TGA, BMP of 3 and 4 channels, and BC1/BC3 DDS files with their full
// chains; bench/batch_files.sh makes them once with ImageMagick and
// nvcompress) loaded with kTextureEncode | kTextureMipmaps, from the names
// to textures the GL holds (glFinish), each run from an empty registry (the
// page cache warm):
//   - LoadTextures over the 64 names;
//   - a loop of LoadTextureWithFlags, as the process may run (a single load
//     spreads its levels and blocks over every CPU), and the same loop on
//     one CPU;
//   - the peers' way: a loop of stb_image, levels by stb_image_resize,
//     blocks by stb_dxt in its high-quality mode (STB_DXT_HIGHQUAL) and one
//     glCompressedTexImage2D a level; the DDS files by SOIL's direct load;
//   - background loading: BeginLoadTextures, then PollLoadTextures with a
//     2 ms budget in a loop standing for frames (between polls nothing but
//     sched_yield, or a 1 ms sleep), every poll timed; and the same with
//     every CPU kept busy at normal priority by other threads, as other
//     programs would, where the workers (at the lowest) get little time.
// Rounds take the contenders in an order that changes from round to round
// (RoundOrder); figures are medians over rounds. With --stages (a static
// build, where the library's internal functions link) it then times each
// file's stages on one CPU: read and decode, levels, blocks, the CPU half
// of a load as the workers run it, the GL half as the GL thread runs it,
// and a bare upload of the same blocks.
//
//   quillmere_batch_bench --dir=DIR [--rounds=N] [--table=FILE] [--stages]
//   quillmere_batch_bench --dir=DIR --mipmaps-only [--rounds=N]
//     (a loading screen's frames: only the background batch, sched_yield
//     between polls, with kTextureMipmaps alone; its polls' figures)
//   quillmere_batch_bench --dir=DIR --profile=N   (N LoadTextures alone, for a profiler)
#define GL_GLEXT_PROTOTYPES
#include <GL/glut.h>
// glext.h after gl.h, which glut.h brings
#include <GL/glext.h>

#include <SOIL.h>
#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <quillmere/image_readers.h>
#include <quillmere/texture_file.h>
#include <quillmere/texture_registry.h>
#include "bench.h"

#ifdef QUILLMERE_BATCH_STAGES
#include "block_encode.h"
#include "texture_levels.h"
#include "texture_loads.h"
#include "texture_records.h"
#endif

// Null means the picture could not be read. StbLoadOne passes wantChannels 0 first and looks at
// the count that comes back, and pixels must be returned through BatchStbFree rather than free.
unsigned char* BatchStbLoad(const char* path, int* width, int* height, int* channels,
                            int wantChannels);
void BatchStbFree(void* pixels);
// The caller provides out with outWidth * outHeight * channels bytes; StbLoadOne treats a false
// result as fatal.
bool BatchStbResize(const unsigned char* in, int width, int height, unsigned char* out,
                    int outWidth, int outHeight, int channels);
// rgba holds 16 pixels of 4 bytes, as GatherBlock fills them. StbEncode leaves room at dest for 16
// bytes with alpha and 8 without.
void BatchStbDxtBlock(unsigned char* dest, const unsigned char* rgba, bool alpha);
void BatchStbDxtBlockNormal(unsigned char* dest, const unsigned char* rgba, bool alpha);

namespace {

// Shared by the batch, the loops and the stage timings, so that their figures compare the same
// work. main also compares g_backgroundFlags with it to tell whether --mipmaps-only was given.
const uint32_t kFlags = kTextureEncode | kTextureMipmaps;
// The background batches' (--mipmaps-only: kTextureMipmaps alone).
uint32_t g_backgroundFlags = kFlags;
// Handed to each PollLoadTextures call. The contender labels and the printed tables spell out 2 ms
// as text, so a change here has to be made there too.
const double kPollBudgetMs = 2.0;

// One poll of a background batch.
struct Poll {
  double wallMs, cpuMs;  // cpuMs: the polling thread's own CPU time
  int taken;             // textures it brought in
};

// The values index kContenderLabels and main's result vectors, so the order matters. The
// background contenders must stay last and in a row: main takes c >= kBackground as the test for
// them and c - kBackground as their index.
enum Contender {
  kBatch,
  kLoop,
  kLoopOneCpu,
  kStbLoop,
  kBackground,
  kBackgroundSleep,
  kBackgroundSpareCpu,
  kBackgroundBusy,
  kContenders
};
// Equals kContenders - kBackground, 8 - 4 = 4 with the present enum. It sizes main's poll arrays,
// so a new background contender has to raise it.
const int kBackgrounds = 4;  // kBackground onwards
// In the enum's order; the strings go unchanged into the first column of the Markdown table, hence
// the backquotes.
const char* const kContenderLabels[kContenders] = {
    "`LoadTextures(names, 64, kTextureEncode | kTextureMipmaps, textures)`",
    "loop of `LoadTextureWithFlags`, same flags",
    "the same loop on one CPU",
    "stb_image + stb_image_resize + stb_dxt (HIGHQUAL) + `glCompressedTexImage2D`; DDS by SOIL",
    "`BeginLoadTextures` + `PollLoadTextures(batch, 2.0, textures)`, `sched_yield` between polls",
    "the same, 1 ms sleep between polls",
    "the same as `sched_yield`, workers started on all CPUs but one, the polls alone on that one",
    "the same as `sched_yield`, every CPU busy with a loop of another thread at normal priority",
};

double NowMs() {
  return NowSeconds() * 1000.0;
}

// A null detail drops the colon as well. The exit status of 1 is also what tells RunLoopOneCpu in
// the parent process that its child failed.
[[noreturn]] void Die(const char* what, const char* detail) {
  fprintf(stderr, "quillmere_batch_bench: %s%s%s\n", what, detail ? ": " : "",
          detail ? detail : "");
  exit(1);
}

// The size test comes first because text.size() - length would wrap round for a text shorter than
// the ending. The comparison is case-sensitive.
bool EndsWith(const std::string& text, const char* ending) {
  size_t length = strlen(ending);
  return text.size() >= length && text.compare(text.size() - length, length, ending) == 0;
}

// The files batch_files.sh made ("NN-format-kind.ext"), in name order.
std::vector<std::string> ListFiles(const std::string& dir) {
  std::vector<std::string> files;
  DIR* folder = opendir(dir.c_str());
  if (!folder) Die("cannot open the folder", dir.c_str());
  while (dirent* entry = readdir(folder)) {
    std::string name = entry->d_name;
    // The digit test also passes over the "." and ".." entries that readdir reports.
    if (name.size() < 4 || name[0] < '0' || name[0] > '9') continue;
    if (name.find(".part") != std::string::npos || name.find(".source") != std::string::npos)
      continue;
    files.push_back(dir + "/" + name);
  }
  closedir(folder);
  // readdir promises no order. Sorting gives the one-CPU child process, which lists the folder
  // itself, the same order of loads as its parent.
  std::sort(files.begin(), files.end());
  return files;
}

// ---- The contenders ----

void CheckAllMade(uint32_t made, const std::vector<unsigned int>& textures) {
  // Both the returned count and the handles are tested, so a zero handle is caught even when the
  // count looks right. The callers run this after stopping the clock.
  bool all = made == textures.size();
  for (unsigned int texture : textures) all = all && texture != 0;
  if (!all) Die("a load made no texture", GetTextureError());
}

double RunBatch(const std::vector<const char*>& names, std::vector<unsigned int>* textures) {
  double start = NowMs();
  uint32_t made =
      LoadTextures(names.data(), static_cast<uint32_t>(names.size()), kFlags, textures->data());
  // Uploads may still be queued when LoadTextures returns; glFinish waits for them, so the time
  // covers textures that the GL really holds.
  glFinish();
  double ms = NowMs() - start;
  CheckAllMade(made, *textures);
  return ms;
}

// One load after another on the calling thread, in the order of names, so that textures[i] can be
// compared with the batch's textures[i]. The one-CPU child process times this same function.
double RunLoop(const std::vector<const char*>& names, std::vector<unsigned int>* textures) {
  double start = NowMs();
  uint32_t made = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    (*textures)[i] = LoadTextureWithFlags(names[i], kFlags);
    made += (*textures)[i] != 0;
  }
  glFinish();
  double ms = NowMs() - start;
  CheckAllMade(made, *textures);
  return ms;
}

// The loop with the process's thread on the CPU it runs on: the library
// then counts one CPU and starts no threads.
// The files' folder, for the one-CPU loop's process.
std::string g_dir;

// The loop in a process of its own, started on one CPU, so that its work
// pool starts there with one thread (this process's pool has a thread on
// every CPU already): its first loop untimed, the second's time printed.
double RunLoopOneCpu(const std::vector<const char*>&, std::vector<unsigned int>*) {
  cpu_set_t saved;
  // The pin comes before the spawn because a child process inherits the affinity of the thread
  // that starts it. This thread needs it no longer than that, so the old mask is restored straight
  // after posix_spawn.
  if (PinToOneCore(&saved) < 0) Die("cannot pin the thread to one CPU", nullptr);
  int out[2];
  if (pipe(out) != 0) Die("no pipe for the one-CPU loop", nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipe's write end becomes the child's standard output, where main prints the time. The
  // child's copy of the read end is closed, as it has no use there.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string dirArgument = "--dir=" + g_dir;
  // These pointers lead into dirArgument and string literals, which live until posix_spawn has
  // returned. --one-cpu-loop makes main run the loop twice and print one number.
  char* arguments[] = {const_cast<char*>("quillmere_batch_bench"),
                       const_cast<char*>(dirArgument.c_str()), const_cast<char*>("--one-cpu-loop"),
                       nullptr};
  pid_t child = 0;
  // /proc/self/exe starts the running binary again, whatever its path or the current folder, so
  // parent and child measure the same build.
  int spawned = posix_spawn(&child, "/proc/self/exe", &actions, nullptr, arguments, environ);
  posix_spawn_file_actions_destroy(&actions);
  RestoreAffinity(saved);
  // The parent must give up its own write end: while it stays open the pipe never reports end of
  // file, and the read loop below would wait for ever after the child has finished.
  close(out[1]);
  if (spawned != 0) Die("cannot start the one-CPU loop", strerror(spawned));
  std::string printed;
  char buffer[256];
  // Gathers the output until read gives 0 at end of file or a negative value on error. Reading
  // before waitpid also means the child cannot block on a full pipe while the parent waits for it.
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) printed.append(buffer, n);
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("the one-CPU loop failed", nullptr);
  // The child prints milliseconds as "%.3f", the unit the other contenders return. The caller's
  // textures stay zero, since the ones loaded here belonged to the child's GL context.
  return atof(printed.c_str());
}

// The 4x4 block at (bx, by) as 16 R, G, B, A pixels, the last row and
// column repeated past the edge.
void GatherBlock(const unsigned char* pixels, int width, int height, int channels, int bx, int by,
                 unsigned char* rgba) {
  for (int y = 0; y < 4; ++y) {
    // Clamping repeats the edge. With height 6 and by = 1 the wanted rows 4, 5, 6, 7 become 4, 5,
    // 5, 5, so small levels such as 2x2 or 1x1 still fill a whole block.
    int sy = std::min(by * 4 + y, height - 1);
    for (int x = 0; x < 4; ++x) {
      int sx = std::min(bx * 4 + x, width - 1);
      const unsigned char* s = pixels + (static_cast<size_t>(sy) * width + sx) * channels;
      unsigned char* d = rgba + (y * 4 + x) * 4;
      d[0] = s[0];
      d[1] = s[1];
      d[2] = s[2];
      // Pictures without alpha get opaque pixels, because the block encoder takes four bytes a
      // pixel either way.
      d[3] = channels == 4 ? s[3] : 255;
    }
  }
}

// Encodes one level into rows of 4x4 blocks, BC3 for four channels and BC1 otherwise. The pixels
// need at least three channels, since GatherBlock reads three bytes of each. AlternativesTable
// passes highQuality false to time the normal mode.
void StbEncode(const unsigned char* pixels, int width, int height, int channels,
               std::vector<unsigned char>* blocks, bool highQuality = true) {
  // Partial blocks count as whole ones: a width of 5 gives (5 + 3) / 4 = 2 blocks, a width of 1
  // gives 1. A 1024x1024 picture has 256 * 256 blocks, 524288 bytes without alpha and 1048576 with
  // it.
  int wide = (width + 3) / 4, high = (height + 3) / 4, blockBytes = channels == 4 ? 16 : 8;
  blocks->resize(static_cast<size_t>(wide) * high * blockBytes);
  unsigned char rgba[64];
  unsigned char* out = blocks->data();
  for (int by = 0; by < high; ++by) {
    for (int bx = 0; bx < wide; ++bx, out += blockBytes) {
      GatherBlock(pixels, width, height, channels, bx, by, rgba);
      if (highQuality) {
        BatchStbDxtBlock(out, rgba, channels == 4);
      } else {
        BatchStbDxtBlockNormal(out, rgba, channels == 4);
      }
    }
  }
}

// Returns 0 if the file cannot be loaded, and the caller ends the program. Pictures go through
// decode, then encode, upload and halving for one level after another, all on this thread.
GLuint StbLoadOne(const char* path) {
  // These files already hold compressed blocks and their levels, so there is nothing to resize or
  // encode.
  if (EndsWith(path, ".dds")) {
    return SOIL_load_OGL_texture(path, SOIL_LOAD_AUTO, SOIL_CREATE_NEW_ID,
                                 SOIL_FLAG_DDS_LOAD_DIRECT);
  }
  int width = 0, height = 0, channels = 0;
  unsigned char* pixels = BatchStbLoad(path, &width, &height, &channels, 0);
  // Grey pictures, with one or two channels, are read a second time as four, since StbEncode
  // handles three or four. channels is set by hand so that it matches the pixels asked for,
  // whatever count the loader reports.
  if (pixels && channels != 3 && channels != 4) {
    BatchStbFree(pixels);
    pixels = BatchStbLoad(path, &width, &height, &channels, 4);
    channels = 4;
  }
  if (!pixels) return 0;
  GLuint id = 0;
  glGenTextures(1, &id);
  glBindTexture(GL_TEXTURE_2D, id);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  GLenum format =
      channels == 4 ? GL_COMPRESSED_RGBA_S3TC_DXT5_EXT : GL_COMPRESSED_RGB_S3TC_DXT1_EXT;
  std::vector<unsigned char> blocks;
  // level walks down the chain while pixels keeps the loader's buffer. Comparing the two tells
  // which release call fits: BatchStbFree for the loader's memory, free for the levels allocated
  // below.
  unsigned char* level = pixels;
  for (int i = 0;; ++i) {
    StbEncode(level, width, height, channels, &blocks);
    glCompressedTexImage2D(GL_TEXTURE_2D, i, format, width, height, 0,
                           static_cast<GLsizei>(blocks.size()), blocks.data());
    // The chain must reach 1x1, or the mipmapped minifying filter set above would leave the
    // texture incomplete. From 1024x1024 that makes 11 levels, 0 to 10.
    if (width == 1 && height == 1) break;
    // Each side halves on its own and stops at 1, so 8x2 goes to 4x1, 2x1 and 1x1.
    int nextWidth = std::max(1, width / 2), nextHeight = std::max(1, height / 2);
    unsigned char* next =
        static_cast<unsigned char*>(malloc(static_cast<size_t>(nextWidth) * nextHeight * channels));
    if (!next || !BatchStbResize(level, width, height, next, nextWidth, nextHeight, channels))
      Die("stb_image_resize failed", path);
    // The upload has already copied the blocks and the next level is made, so the old level can
    // go. At most two levels are held at a time.
    if (level == pixels) {
      BatchStbFree(level);
    } else {
      free(level);
    }
    level = next;
    width = nextWidth;
    height = nextHeight;
  }
  if (level == pixels) {
    BatchStbFree(level);
  } else {
    free(level);
  }
  return id;
}

double RunStbLoop(const std::vector<const char*>& names, std::vector<unsigned int>* textures) {
  double start = NowMs();
  for (size_t i = 0; i < names.size(); ++i) {
    (*textures)[i] = StbLoadOne(names[i]);
    // A failed file ends the program at once, so the time returned stands for the complete set of
    // files.
    if (!(*textures)[i]) Die("the peers' loop failed on", names[i]);
  }
  glFinish();
  return NowMs() - start;
}

// Counts the calling thread alone. Set against the wall time of a poll, it separates the work the
// poll did from time spent waiting or off the CPU.
double ThreadCpuMs() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec * 1000.0 + now.tv_nsec * 1e-6;
}

// A nonzero handle counts as a texture that has arrived. This holds only if the vector was zeroed
// before the load, which Forget does after every run.
size_t CountIn(const std::vector<unsigned int>& textures) {
  return static_cast<size_t>(
      std::count_if(textures.begin(), textures.end(), [](unsigned int t) { return t != 0; }));
}

// Busy loops at normal priority, one a CPU, while it lives.
struct BusyLoops {
  // The one thing the threads share. Setting it ends every Spin loop, and the struct must outlive
  // the threads, so StopBusyLoops has to run before it goes out of scope.
  std::atomic<bool> stop{false};
  std::vector<pthread_t> threads;
};

void* Spin(void* loops) {
  std::atomic<bool>* stop = &static_cast<BusyLoops*>(loops)->stop;
  // volatile makes the compiler keep each addition. Relaxed loads are enough for the flag, as no
  // other data is passed along with it.
  volatile unsigned spin = 0;
  while (!stop->load(std::memory_order_relaxed)) spin = spin + 1;
  return nullptr;
}

void StartBusyLoops(BusyLoops* loops, int count) {
  loops->stop = false;
  // The vector gets its full size before the first thread starts, so the addresses given to
  // pthread_create stay valid.
  loops->threads.resize(static_cast<size_t>(count));
  for (pthread_t& thread : loops->threads) {
    if (pthread_create(&thread, nullptr, Spin, loops) != 0)
      Die("no thread for a busy loop", nullptr);
  }
}

void StopBusyLoops(BusyLoops* loops) {
  loops->stop = true;
  for (pthread_t thread : loops->threads) pthread_join(thread, nullptr);
  loops->threads.clear();
}

// Polls until the batch is in; every poll goes to polls. With spareCpu the
// workers start on every CPU but one (they take the affinity of the thread
// that starts them) and the polls run alone on that one.
double RunBackground(const std::vector<const char*>& names, bool sleepBetween, bool spareCpu,
                     std::vector<unsigned int>* textures, std::vector<Poll>* polls) {
  cpu_set_t saved, glCpu;
  CPU_ZERO(&glCpu);
  if (spareCpu) {
    // The spare-CPU case needs one CPU for the polls and at least one for the workers. main leaves
    // this contender out when fewer than two are allowed.
    if (sched_getaffinity(0, sizeof saved, &saved) != 0 || CPU_COUNT(&saved) < 2)
      Die("no CPU to spare", nullptr);
    // With CPUs 0 to 3 allowed, first is 0, the workers get 1 to 3 and glCpu holds 0 alone.
    cpu_set_t workers = saved;
    int first = 0;
    while (!CPU_ISSET(first, &saved)) ++first;
    CPU_CLR(first, &workers);
    CPU_SET(first, &glCpu);
    sched_setaffinity(0, sizeof workers, &workers);
  }
  double start = NowMs();
  uint32_t batch =
      BeginLoadTextures(names.data(), static_cast<uint32_t>(names.size()), g_backgroundFlags);
  if (!batch) Die("BeginLoadTextures failed", GetTextureError());
  // Comes after BeginLoadTextures, so workers started by that call have already inherited the
  // wider mask; from here on the GL thread keeps to its own CPU.
  if (spareCpu) sched_setaffinity(0, sizeof glCpu, &glCpu);
  size_t in = 0;
  for (;;) {
    // The two clocks are read right around the poll, so counting the arrivals below is not charged
    // to it.
    double before = NowMs(), cpuBefore = ThreadCpuMs();
    int state = PollLoadTextures(batch, kPollBudgetMs, textures->data());
    double wall = NowMs() - before, cpu = ThreadCpuMs() - cpuBefore;
    // Once the batch is finished every name is counted, even one whose load failed; CheckAllMade
    // below finds such a zero handle. Until then the nonzero handles are counted.
    size_t nowIn = state == 1 ? textures->size() : CountIn(*textures);
    // The textures this poll brought in are the growth of the count: from 10 to 13 gives 3.
    // Entries are appended, so a caller that wants a single run's polls passes an empty vector.
    polls->push_back(Poll{wall, cpu, static_cast<int>(nowIn - in)});
    in = nowIn;
    if (state == 1) break;
    if (state < 0) Die("PollLoadTextures lost the batch", nullptr);
    if (sleepBetween) {
      // 1,000,000 ns, the 1 ms pause that stands for the rest of a frame.
      timespec pause = {0, 1000000};
      nanosleep(&pause, nullptr);
    } else {
      sched_yield();
    }
  }
  glFinish();
  double ms = NowMs() - start;
  // Undoes the narrowing, so the contenders after this one again start with every allowed CPU.
  if (spareCpu) sched_setaffinity(0, sizeof saved, &saved);
  CheckAllMade(static_cast<uint32_t>(CountIn(*textures)), *textures);
  return ms;
}

// What the registry made for each name, to be compared between a batch
// and a loop.
std::vector<TextureInfo> Infos(const std::vector<unsigned int>& textures) {
  std::vector<TextureInfo> infos(textures.size());
  for (size_t i = 0; i < textures.size(); ++i) {
    // Works for textures the registry made. Those of the stb loop have no record there, so main
    // calls this for the batch and the plain loop.
    if (!GetTextureInfo(textures[i], &infos[i])) Die("no record for a texture", nullptr);
  }
  return infos;
}

bool SameInfos(const std::vector<TextureInfo>& a, const std::vector<TextureInfo>& b) {
  // Indexes b by the length of a, so the two must be equally long; main's both have one entry a
  // name.
  for (size_t i = 0; i < a.size(); ++i) {
    // These fields describe shape and format but not content, which is why main compares the bytes
    // of FirstLevels as well.
    if (a[i].internalFormat != b[i].internalFormat || a[i].width != b[i].width ||
        a[i].height != b[i].height || a[i].levels != b[i].levels ||
        a[i].sizeBytes != b[i].sizeBytes)
      return false;
  }
  return true;
}

// Level 0 of every texture as the GL holds it.
std::vector<std::vector<unsigned char>> FirstLevels(const std::vector<unsigned int>& textures) {
  std::vector<std::vector<unsigned char>> levels;
  for (unsigned int texture : textures) {
    glBindTexture(GL_TEXTURE_2D, texture);
    GLint size = 0;
    // The buffer has to be sized before the copy, because glGetCompressedTexImage writes the whole
    // level without being told how much room there is.
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_COMPRESSED_IMAGE_SIZE, &size);
    levels.emplace_back(static_cast<size_t>(size));
    if (size > 0) glGetCompressedTexImage(GL_TEXTURE_2D, 0, levels.back().data());
  }
  return levels;
}

// Puts things back to an empty start between runs, outside the timed part. Textures of the stb
// loop were made behind the registry's back, so they are deleted by handle; the rest are released
// by the registry.
void Forget(Contender contender, std::vector<unsigned int>* textures) {
  if (contender == kStbLoop) {
    glDeleteTextures(static_cast<GLsizei>(textures->size()), textures->data());
  } else {
    ReleaseAllTextures();
  }
  // Needed by RunBackground: handles left from an earlier run would count as textures already in,
  // and the taken figures would be wrong.
  std::fill(textures->begin(), textures->end(), 0u);
  // Finishes the deletions here, so their cost does not fall into the next contender's time.
  glFinish();
}

// Returns the contender's time in milliseconds. Only the background contenders add to polls.
double Run(Contender contender, const std::vector<const char*>& names,
           std::vector<unsigned int>* textures, std::vector<Poll>* polls) {
  switch (contender) {
    case kBatch:
      return RunBatch(names, textures);
    case kLoop:
      return RunLoop(names, textures);
    case kLoopOneCpu:
      return RunLoopOneCpu(names, textures);
    case kStbLoop:
      return RunStbLoop(names, textures);
    case kBackground:
      return RunBackground(names, false, false, textures, polls);
    case kBackgroundSleep:
      return RunBackground(names, true, false, textures, polls);
    case kBackgroundSpareCpu:
      return RunBackground(names, false, true, textures, polls);
    case kBackgroundBusy: {
      BusyLoops loops;
      // The loops run before the batch's clock starts and stop after it has ended, so creating and
      // joining their threads is not timed.
      StartBusyLoops(&loops, AllowedCores());
      double ms = RunBackground(names, false, false, textures, polls);
      StopBusyLoops(&loops);
      return ms;
    }
    // Not a contender but their count; listing it keeps the switch complete for compilers that
    // warn about unhandled enum values.
    case kContenders:
      break;
  }
  return 0;
}

// Interpolates between the two nearest ranks, and takes its samples by value because it sorts
// them. For 10, 20, 30, 40 and q = 0.5 the place is 1.5, giving 20 + 10 * 0.5 = 25. No samples
// give 0, and q = 1 gives the largest.
double Quantile(std::vector<double> samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  double place = q * (samples.size() - 1);
  size_t below = static_cast<size_t>(place);
  if (below + 1 >= samples.size()) return samples.back();
  return samples[below] + (samples[below + 1] - samples[below]) * (place - below);
}

double Median(const std::vector<double>& samples) {
  return Quantile(samples, 0.5);
}

// Declared apart from its definition to carry the attribute, which lets the compiler check the
// arguments against the format string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  // Text beyond 1023 characters is cut off by vsnprintf, so long output has to be put together
  // from several calls.
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// The process's CPU time, user and system, every thread.
double ProcessCpuMs() {
  timespec now;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec * 1000.0 + now.tv_nsec * 1e-6;
}

struct Sampler {
  // samples belongs to the sampling thread while it runs. CpuTimeline sets stop and joins the
  // thread before it reads them.
  std::atomic<bool> stop{false};
  std::vector<std::pair<double, double>> samples;  // wall ms, process CPU ms
};

void* Sample(void* context) {
  Sampler* sampler = static_cast<Sampler*>(context);
  while (!sampler->stop.load()) {
    sampler->samples.emplace_back(NowMs(), ProcessCpuMs());
    timespec pause = {0, 2000000};
    nanosleep(&pause, nullptr);
  }
  return nullptr;
}

// One LoadTextures with the process's CPU use sampled every 2 ms by a
// thread of its own: the CPUs in use in each tenth of the run, and the
// load average.
std::string CpuTimeline(const std::vector<const char*>& names,
                        std::vector<unsigned int>* textures) {
  Sampler sampler;
  // Room for 100000 samples at least 2 ms apart, 200 seconds or more, before the vector would have
  // to grow in the middle of a measurement.
  sampler.samples.reserve(100000);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, Sample, &sampler) != 0) Die("no sampler thread", nullptr);
  // 10 ms for the sampler to get going, so that samples exist from the very start of the load.
  timespec settle = {0, 10000000};
  nanosleep(&settle, nullptr);
  double start = NowMs(), cpuStart = ProcessCpuMs();
  uint32_t made =
      LoadTextures(names.data(), static_cast<uint32_t>(names.size()), kFlags, textures->data());
  glFinish();
  double end = NowMs(), cpuEnd = ProcessCpuMs();
  sampler.stop = true;
  pthread_join(thread, nullptr);
  CheckAllMade(made, *textures);
  // CPU time over wall time is the mean number of CPUs in use: 800 ms of CPU within 100 ms of wall
  // time makes 8.0.
  std::string line =
      Format("LoadTextures %.0f ms, %.0f ms of CPU (%.1f CPUs on average); CPUs in each tenth:",
             end - start, cpuEnd - cpuStart, (cpuEnd - cpuStart) / (end - start));
  for (int tenth = 0; tenth < 10; ++tenth) {
    double from = start + (end - start) * tenth / 10, to = start + (end - start) * (tenth + 1) / 10;
    // The samples nearest to the tenth's edges.
    const std::pair<double, double>*first = nullptr, *last = nullptr;
    for (const auto& sample : sampler.samples) {
      if (sample.first >= from && !first) first = &sample;
      if (sample.first <= to) last = &sample;
    }
    // A rate needs two different samples inside the tenth. In a run of 20 ms a tenth lasts 2 ms
    // and may hold just one, and then "?" is printed.
    if (first && last && last->first > first->first) {
      line += Format(" %.1f", (last->second - first->second) / (last->first - first->first));
    } else {
      line += " ?";
    }
  }
  double loads[3] = {};
  FILE* loadavg = fopen("/proc/loadavg", "r");
  if (loadavg) {
    // Prints -1 for a line that does not parse; a file that cannot be opened leaves the 0 from the
    // initialisation.
    if (fscanf(loadavg, "%lf %lf %lf", &loads[0], &loads[1], &loads[2]) != 3) loads[0] = -1;
    fclose(loadavg);
  }
  return line + Format("; load average %.1f\n", loads[0]);
}

#ifdef QUILLMERE_BATCH_STAGES
// ---- Stages, one CPU ----

struct StageSums {
  std::string group;
  int files = 0;
  // Milliseconds summed over the group's files. read, levels and encode come from a second,
  // separate run through the file, so they need not add up to cpuHalf exactly.
  double read = 0, levels = 0, encode = 0, cpuHalf = 0, glHalf = 0, bareUpload = 0;
  double longestGlHalf = 0;
};

std::string GroupOf(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string name = path.substr(slash + 1);
  // "NN-format-kind.ext": format and kind.
  size_t dash = name.find('-'), dot = name.rfind('.');
  // For "07-png-rgb.png" the first dash is at 2 and the last dot at 10, so 7 characters from 3 on
  // are kept: "png-rgb". Files that share this part are summed together.
  return name.substr(dash + 1, dot - dash - 1);
}

// The bare upload of the levels, as a loop of glCompressedTexImage2D with
// GL_TEXTURE_MAX_LEVEL set first, and glFinish.
double BareUpload(GLenum format, const std::vector<std::vector<unsigned char>>& levels,
                  const std::vector<int>& sides) {
  double start = NowMs();
  GLuint id = 0;
  glGenTextures(1, &id);
  glBindTexture(GL_TEXTURE_2D, id);
  // Declares how many levels the texture has before they arrive; without it the default maximum of
  // 1000 would stand while they are uploaded.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, static_cast<GLint>(levels.size()) - 1);
  for (size_t i = 0; i < levels.size(); ++i) {
    // sides has one length a level, used for both width and height, so the levels must be square,
    // as the 1024x1024 set's are.
    glCompressedTexImage2D(GL_TEXTURE_2D, static_cast<GLint>(i), format, sides[i], sides[i], 0,
                           static_cast<GLsizei>(levels[i].size()), levels[i].data());
  }
  glFinish();
  double ms = NowMs() - start;
  glDeleteTextures(1, &id);
  return ms;
}

// One file's stages, added to sums.
void TimeStages(const char* path, const quillmere::GlOffer& askedOffer, StageSums* sums) {
  // A copy for each file, because both halves of the load take a pointer to the offer.
  quillmere::GlOffer offer = askedOffer;
  // The load's two halves as the batch runs them.
  static quillmere::PreparedLoad prepared;
  double start = NowMs();
  quillmere::PrepareFileLoad(&offer, path, kFlags, true, nullptr, &prepared);
  double prepareEnd = NowMs();
  // PrepareFileLoad's result is consumed here on the GL thread, so the order of the two calls is
  // fixed. The glFinish after it makes the GL half include the upload itself.
  GLuint texture = quillmere::FinishLoad(path, &offer, &prepared);
  glFinish();
  double finishEnd = NowMs();
  if (!texture) Die("a staged load failed", GetTextureError());
  sums->cpuHalf += prepareEnd - start;
  double glHalf = finishEnd - prepareEnd;
  sums->glHalf += glHalf;
  sums->longestGlHalf = std::max(sums->longestGlHalf, glHalf);
  ReleaseTexture(texture);
  sums->files += 1;
  // The CPU half taken apart: the read, the levels, the blocks.
  std::vector<std::vector<unsigned char>> levels;
  std::vector<int> sides;
  GLenum format = 0;
  if (EndsWith(path, ".dds")) {
    TextureData file;
    start = NowMs();
    if (!ReadTextureFile(path, &file)) Die("cannot read", path);
    sums->read += NowMs() - start;
    format = file.internalFormat;
    for (int level = 0; level < file.levels; ++level) {
      const TextureImage& image = file.images[level][0];
      // The blocks are copied out because FreeTextureData below ends the life of image.bytes,
      // while BareUpload needs them later. The read's time has been taken by now.
      levels.emplace_back(image.bytes, image.bytes + image.size);
      sides.push_back(image.width);
    }
    FreeTextureData(&file);
  } else {
    const ImageFormat* reader = FindImageFormat(path);
    if (!reader || !reader->readFile) Die("no reader for", path);
    unsigned char* pixels = nullptr;
    int32_t width = 0, height = 0, channels = 0;
    start = NowMs();
    if (!reader->readFile(path, &pixels, &width, &height, &channels)) Die("cannot read", path);
    double readEnd = NowMs();
    sums->read += readEnd - start;
    format = channels == 4 ? GL_COMPRESSED_RGBA_S3TC_DXT5_EXT : GL_COMPRESSED_RGB_S3TC_DXT1_EXT;
    // Levels first, then blocks, each timed whole.
    std::vector<unsigned char*> chain = {pixels};
    std::vector<int> widths = {width}, heights = {height};
    while (widths.back() > 1 || heights.back() > 1) {
      int w = 0, h = 0;
      unsigned char* next = quillmere::MakeNextLevel(chain.back(), widths.back(), heights.back(),
                                                     channels, kFlags, &w, &h);
      if (!next) Die("out of memory for a level of", path);
      chain.push_back(next);
      widths.push_back(w);
      heights.push_back(h);
    }
    double levelsEnd = NowMs();
    sums->levels += levelsEnd - readEnd;
    for (size_t i = 0; i < chain.size(); ++i) {
      quillmere::BlockKind kind = channels == 4 ? quillmere::kBc3 : quillmere::kBc1;
      // The output buffer is sized for the level's blocks, and its allocation is counted in the
      // encode time.
      levels.emplace_back(quillmere::LevelBytes(kind, channels, widths[i], heights[i]));
      quillmere::EncodeBlocks(chain[i], widths[i], heights[i], channels, kind,
                              levels.back().data());
      sides.push_back(widths[i]);
    }
    sums->encode += NowMs() - levelsEnd;
    for (unsigned char* level : chain) free(level);
  }
  sums->bareUpload += BareUpload(format, levels, sides);
}

// The next level by a plain 2x2 box filter.
unsigned char* BoxLevel(const unsigned char* pixels, int width, int height, int channels, int* w,
                        int* h) {
  *w = std::max(1, width / 2);
  *h = std::max(1, height / 2);
  // The caller owns the result and releases it with free, the same as with MakeNextLevel, so
  // AlternativesTable can treat both filters alike.
  unsigned char* next =
      static_cast<unsigned char*>(malloc(static_cast<size_t>(*w) * *h * channels));
  if (!next) Die("out of memory for a box level", nullptr);
  for (int y = 0; y < *h; ++y) {
    // The clamps matter once a side has shrunk to 1: both source rows or columns are then the same
    // one. The + 2 before the division by 4 rounds to nearest, so 1, 2, 2, 2 gives 9 / 4 = 2.
    const unsigned char* r0 =
        pixels + static_cast<size_t>(std::min(2 * y, height - 1)) * width * channels;
    const unsigned char* r1 =
        pixels + static_cast<size_t>(std::min(2 * y + 1, height - 1)) * width * channels;
    unsigned char* out = next + static_cast<size_t>(y) * *w * channels;
    for (int x = 0; x < *w; ++x) {
      int x0 = std::min(2 * x, width - 1) * channels,
          x1 = std::min(2 * x + 1, width - 1) * channels;
      for (int c = 0; c < channels; ++c)
        out[x * channels + c] =
            static_cast<unsigned char>((r0[x0 + c] + r0[x1 + c] + r1[x0 + c] + r1[x1 + c] + 2) / 4);
    }
  }
  return next;
}

// PSNR of R, G, B between a picture and its level-0 blocks as the GL
// decodes them.
double BlocksPsnr(const unsigned char* pixels, int width, int height, int channels,
                  const std::vector<unsigned char>& blocks) {
  GLuint id = 0;
  glGenTextures(1, &id);
  glBindTexture(GL_TEXTURE_2D, id);
  GLenum format =
      channels == 4 ? GL_COMPRESSED_RGBA_S3TC_DXT5_EXT : GL_COMPRESSED_RGB_S3TC_DXT1_EXT;
  glCompressedTexImage2D(GL_TEXTURE_2D, 0, format, width, height, 0,
                         static_cast<GLsizei>(blocks.size()), blocks.data());
  // Read back as RGBA whatever the block format, hence 4 bytes a pixel here and the two different
  // strides in the loop below. Alpha is left out of the error.
  std::vector<unsigned char> back(static_cast<size_t>(width) * height * 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, back.data());
  glDeleteTextures(1, &id);
  double squares = 0;
  size_t count = static_cast<size_t>(width) * height;
  for (size_t i = 0; i < count; ++i) {
    for (int c = 0; c < 3; ++c) {
      double d = static_cast<double>(pixels[i * channels + c]) - back[i * 4 + c];
      squares += d * d;
    }
  }
  double mse = squares / (3.0 * count);
  // Equal pictures have no error to divide by, so 99 dB stands for them. A mean squared error of 1
  // gives 10 * log10(65025), about 48.1 dB.
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// What the CPU half would cost with a cheaper filter or encoder mode, over
// every picture file (DDS files have neither), one CPU.
std::string AlternativesTable(const std::vector<std::string>& files, double cpuHalf, double batchMs,
                              int cpus) {
  double mitchell = 0, box = 0, high = 0, normal = 0, highPsnr = 0, normalPsnr = 0;
  int pictures = 0;
  for (const std::string& file : files) {
    if (EndsWith(file, ".dds")) continue;
    const ImageFormat* reader = FindImageFormat(file.c_str());
    unsigned char* pixels = nullptr;
    int32_t width = 0, height = 0, channels = 0;
    if (!reader->readFile(file.c_str(), &pixels, &width, &height, &channels))
      Die("cannot read", file.c_str());
    // Chains by both filters.
    for (int filter = 0; filter < 2; ++filter) {
      const unsigned char* level = pixels;
      int w = width, h = height;
      double start = NowMs();
      while (w > 1 || h > 1) {
        int nw = 0, nh = 0;
        unsigned char* next =
            filter == 0 ? quillmere::MakeNextLevel(level, w, h, channels, kFlags, &nw, &nh)
                        : BoxLevel(level, w, h, channels, &nw, &nh);
        if (!next) Die("out of memory for a level", nullptr);
        // The original picture must survive both filters and both encoder modes, so only levels
        // made in this loop are freed; pixels itself is freed at the end of the file's turn.
        if (level != pixels) free(const_cast<unsigned char*>(level));
        level = next;
        w = nw;
        h = nh;
      }
      (filter == 0 ? mitchell : box) += NowMs() - start;
      if (level != pixels) free(const_cast<unsigned char*>(level));
    }
    // Level 0's blocks in both modes; the chain's other levels add about a
    // third to either.
    std::vector<unsigned char> blocks;
    double start = NowMs();
    StbEncode(pixels, width, height, channels, &blocks, true);
    high += NowMs() - start;
    highPsnr += BlocksPsnr(pixels, width, height, channels, blocks);
    start = NowMs();
    StbEncode(pixels, width, height, channels, &blocks, false);
    normal += NowMs() - start;
    normalPsnr += BlocksPsnr(pixels, width, height, channels, blocks);
    free(pixels);
    ++pictures;
  }
  // Level 0 is 3/4 of a chain's pixels: the whole chain's blocks cost 4/3.
  double chainScale = 4.0 / 3.0;
  // The filter times cover whole chains already. The encoder modes were timed on level 0 alone, so
  // their difference is scaled up to a chain.
  double savedFilter = mitchell - box, savedMode = (high - normal) * chainScale;
  // The share of the ideal spread that the batch reached. CPU halves of 4000 ms over 8 CPUs would
  // take 500 ms; a batch of 625 ms gives 0.8. Saving 400 ms of CPU would then predict 3600 / 8 /
  // 0.8 = 562.5 ms.
  double efficiency = cpuHalf / cpus / batchMs;
  std::string table = Format(
      "| over the %d picture files, one CPU | ms | PSNR R,G,B dB (level 0, mean) |\n"
      "|---|---:|---:|\n"
      "| levels: the library's filter (stb_image_resize default, `MakeNextLevel`) | %.0f | — |\n"
      "| levels: a plain 2x2 box filter | %.0f | — |\n"
      "| level 0 blocks: stb_dxt `STB_DXT_HIGHQUAL` | %.0f | %.2f |\n"
      "| level 0 blocks: stb_dxt `STB_DXT_NORMAL` | %.0f | %.2f |\n",
      pictures, mitchell, box, high, highPsnr / pictures, normal, normalPsnr / pictures);
  table += Format(
      "\nLoadTextures ran at %.2f of the even spread of its CPU halves here (%.0f ms of CPU over "
      "%d "
      "CPUs in %.0f ms). At that rate a box filter would save about %.0f ms of CPU "
      "(LoadTextures about %.0f ms), the normal mode about %.0f ms (about %.0f ms), both about "
      "%.0f ms.\n",
      efficiency, cpuHalf, cpus, batchMs, savedFilter, (cpuHalf - savedFilter) / cpus / efficiency,
      savedMode, (cpuHalf - savedMode) / cpus / efficiency,
      (cpuHalf - savedFilter - savedMode) / cpus / efficiency);
  return table;
}

struct EncodeRun {
  // The threads share one picture and only read it. Each writes its own ms, which is read after
  // the join.
  const unsigned char* pixels;
  int width, height, channels;
  double ms;
};

void* EncodeAlone(void* context) {
  EncodeRun* run = static_cast<EncodeRun*>(context);
  std::vector<unsigned char> blocks;
  double start = NowMs();
  StbEncode(run->pixels, run->width, run->height, run->channels, &blocks);
  run->ms = NowMs() - start;
  return nullptr;
}

// The same picture's blocks encoded by k threads at once, each its own
// whole picture, pure arithmetic on a few MB: how much slower a CPU's
// work gets when every CPU works, whatever the library does.
std::string ScalingTable(const std::string& file, int cpus) {
  const ImageFormat* reader = FindImageFormat(file.c_str());
  unsigned char* pixels = nullptr;
  int32_t width = 0, height = 0, channels = 0;
  if (!reader->readFile(file.c_str(), &pixels, &width, &height, &channels))
    Die("cannot read", file.c_str());
  std::string table =
      "| threads encoding at once | ms a picture (median of threads, best of 3) |\n|---:|---:|\n";
  std::vector<int> counts;
  for (int k : {1, 2, 4, 8, cpus}) {
    // Drops counts above the CPUs at hand and repeats: 6 CPUs give 1, 2, 4, 6 and 8 CPUs give 1,
    // 2, 4, 8.
    if (k <= cpus && std::find(counts.begin(), counts.end(), k) == counts.end())
      counts.push_back(k);
  }
  for (int k : counts) {
    double best = 1e300;
    for (int pass = 0; pass < 3; ++pass) {
      std::vector<EncodeRun> runs(k, EncodeRun{pixels, width, height, channels, 0});
      std::vector<pthread_t> threads(k);
      for (int t = 0; t < k; ++t) pthread_create(&threads[t], nullptr, EncodeAlone, &runs[t]);
      for (int t = 0; t < k; ++t) pthread_join(threads[t], nullptr);
      std::vector<double> ms;
      for (const EncodeRun& run : runs) ms.push_back(run.ms);
      // The median evens out the threads of one pass, and the lowest of three passes leaves out
      // those disturbed by other work on the machine.
      best = std::min(best, Median(ms));
    }
    table += Format("| %d | %.1f |\n", k, best);
  }
  free(pixels);
  return table;
}

std::string StageTable(const std::vector<std::string>& files, int cpus, double batchMs) {
  cpu_set_t saved;
  // Pinned for the whole of the stage and alternatives timings, so that a stage's wall time is
  // close to its CPU time.
  if (PinToOneCore(&saved) < 0) Die("cannot pin the thread to one CPU", nullptr);
  quillmere::GlOffer offer = quillmere::AskGlOffer();
  std::vector<StageSums> groups;
  const int kStageRounds = 3;
  // The best of a few passes for each group's sums: the machine is shared.
  std::vector<std::vector<StageSums>> passes;
  for (int pass = 0; pass < kStageRounds; ++pass) {
    std::vector<StageSums> sums;
    for (const std::string& file : files) {
      std::string group = GroupOf(file);
      auto found = std::find_if(sums.begin(), sums.end(),
                                [&](const StageSums& s) { return s.group == group; });
      if (found == sums.end()) {
        sums.push_back(StageSums{});
        sums.back().group = group;
        // push_back may move the vector's elements, which makes the old iterator invalid, so it is
        // taken again from the end.
        found = sums.end() - 1;
      }
      TimeStages(file.c_str(), offer, &*found);
    }
    passes.push_back(sums);
  }
  ReleaseAllTextures();
  // The pass with the least CPU half in all, taken whole.
  size_t best = 0;
  double bestSum = 1e300;
  for (size_t p = 0; p < passes.size(); ++p) {
    // The passes are ranked by CPU and GL halves together. One pass is then used for every column,
    // so the figures in the table belong to the same run.
    double sum = 0;
    for (const StageSums& s : passes[p]) sum += s.cpuHalf + s.glHalf;
    if (sum < bestSum) bestSum = sum, best = p;
  }
  const std::vector<StageSums>& sums = passes[best];
  std::string table =
      "| files | n | read + decode | levels | blocks | CPU half (worker) | GL half (GL thread) | "
      "longest GL half | bare upload |\n|---|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  StageSums total;
  total.group = "all";
  for (const StageSums& s : sums) {
    table += Format("| %s | %d | %.1f | %.1f | %.1f | %.1f | %.1f | %.2f | %.1f |\n",
                    s.group.c_str(), s.files, s.read, s.levels, s.encode, s.cpuHalf, s.glHalf,
                    s.longestGlHalf, s.bareUpload);
    total.files += s.files;
    total.read += s.read;
    total.levels += s.levels;
    total.encode += s.encode;
    total.cpuHalf += s.cpuHalf;
    total.glHalf += s.glHalf;
    total.bareUpload += s.bareUpload;
    // The longest half of the whole set is a maximum over the groups, unlike the sums around it.
    total.longestGlHalf = std::max(total.longestGlHalf, s.longestGlHalf);
  }
  table += Format("| **all** | %d | %.1f | %.1f | %.1f | %.1f | %.1f | %.2f | %.1f |\n",
                  total.files, total.read, total.levels, total.encode, total.cpuHalf, total.glHalf,
                  total.longestGlHalf, total.bareUpload);
  // The third bound keeps reads and GL halves in a row and divides the rest. With a CPU half of
  // 800 ms, 700 of it levels and blocks, 8 CPUs and 50 ms of GL halves, it is 800 - 700 * 7 / 8 +
  // 50 = 237.5 ms.
  table += Format(
      "\nms summed over the files, one CPU, best of %d passes. Bounds for %d CPUs: the CPU "
      "halves spread evenly %.1f ms; the GL thread's halves in a row %.1f ms; a loop whose "
      "levels and blocks alone spread (reads and GL halves in a row) %.1f ms.\n",
      kStageRounds, cpus, total.cpuHalf / cpus, total.glHalf,
      total.cpuHalf - (total.levels + total.encode) * (cpus - 1) / cpus + total.glHalf);
  table += "\n" + AlternativesTable(files, total.cpuHalf, batchMs, cpus);
  // Has to come before ScalingTable: its threads inherit this thread's affinity and would
  // otherwise all share one CPU.
  RestoreAffinity(saved);
  std::string rgb;
  for (const std::string& file : files) {
    if (rgb.empty() && EndsWith(file, ".tga")) rgb = file;
  }
  table += "\n" + ScalingTable(rgb, cpus);
  return table;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  std::string dir, tablePath;
  int rounds = 7;
  bool stages = false;
  int profileRuns = 0;      // only that many LoadTextures, for a profiler
  bool oneCpuLoop = false;  // RunLoopOneCpu's process
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--dir=", 6) == 0) dir = argv[i] + 6;
    // atoi gives 0 for text that is no number, and max turns that into one round, so the medians
    // below have at least one sample.
    if (strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(1, atoi(argv[i] + 9));
    if (strncmp(argv[i], "--table=", 8) == 0) tablePath = argv[i] + 8;
    if (strcmp(argv[i], "--stages") == 0) stages = true;
    if (strncmp(argv[i], "--profile=", 10) == 0) profileRuns = atoi(argv[i] + 10);
    if (strcmp(argv[i], "--mipmaps-only") == 0) g_backgroundFlags = kTextureMipmaps;
    if (strcmp(argv[i], "--one-cpu-loop") == 0) oneCpuLoop = true;
  }
  // Kept for RunLoopOneCpu, which passes the folder on to the process it starts.
  g_dir = dir;
  if (dir.empty())
    Die("usage: quillmere_batch_bench --dir=DIR [--rounds=N] [--table=FILE]", nullptr);
  glutInit(&argc, argv);
  glutInitDisplayMode(GLUT_RGB);
  glutInitWindowSize(64, 64);
  // The window brings the GL context that every load needs. The one-CPU child comes through here
  // too and gets a context of its own.
  glutCreateWindow("quillmere-batch-bench");
  glutHideWindow();
  std::vector<std::string> files = ListFiles(dir);
  // The report's heading states 64 files and their formats as fixed text, so a folder with another
  // count is refused.
  if (files.size() != 64) Die("expected the 64 files of bench/batch_files.sh in", dir.c_str());
  std::vector<const char*> names;
  // names points into the strings of files, which therefore must not be changed or reordered from
  // here on.
  for (const std::string& file : files) names.push_back(file.c_str());
  int cpus = AllowedCores();
  std::vector<unsigned int> textures(names.size());
  if (profileRuns > 0) {
    for (int run = 0; run < profileRuns; ++run) {
      std::string line = CpuTimeline(names, &textures);
      printf("%s", line.c_str());
      Forget(kBatch, &textures);
    }
    return 0;
  }

  if (oneCpuLoop) {
    // The untimed first loop pays for the page cache and first-use costs. The printed line must
    // stay the only output, as the parent reads standard output as one number.
    RunLoop(names, &textures);
    Forget(kLoop, &textures);
    printf("%.3f\n", RunLoop(names, &textures));
    return 0;
  }
  if (g_backgroundFlags != kFlags) {
    std::vector<Poll> polls;
    RunBackground(names, false, false, &textures, &polls);  // untimed
    Forget(kBackground, &textures);
    std::vector<double> walls, cpus, longest, done;
    for (int round = 0; round < rounds; ++round) {
      // RunBackground appends, so without this the longest poll of a round would include those of
      // earlier rounds.
      polls.clear();
      done.push_back(RunBackground(names, false, false, &textures, &polls));
      Forget(kBackground, &textures);
      double most = 0;
      for (const Poll& poll : polls) {
        walls.push_back(poll.wallMs);
        cpus.push_back(poll.cpuMs);
        most = std::max(most, poll.wallMs);
      }
      longest.push_back(most);
    }
    printf(
        "Background batch, kTextureMipmaps alone, 2 ms polls, %d rounds: longest poll %.2f ms "
        "(median of the rounds' longest %.2f), 99th percentile of all polls %.3f ms, longest own "
        "CPU time of a poll %.2f ms; done in %.0f ms (median)\n",
        rounds, *std::max_element(walls.begin(), walls.end()), Median(longest),
        Quantile(walls, 0.99), *std::max_element(cpus.begin(), cpus.end()), Median(done));
    return 0;
  }

  // A first round untimed: the page cache, the GL's and the libraries'
  // first-use costs. It also checks that a batch makes what a loop makes.
  std::vector<Poll> polls;
  Run(kBatch, names, &textures, &polls);
  // The records and bytes must be fetched before Forget releases the textures they describe.
  std::vector<TextureInfo> batchInfos = Infos(textures);
  std::vector<std::vector<unsigned char>> batchLevels = FirstLevels(textures);
  Forget(kBatch, &textures);
  Run(kLoop, names, &textures, &polls);
  if (!SameInfos(batchInfos, Infos(textures)) || FirstLevels(textures) != batchLevels)
    Die("LoadTextures and the loop made different textures", nullptr);
  Forget(kLoop, &textures);
  // Starts at the third contender, as the batch and the loop have just run. The polls gathered
  // here are not reported.
  for (int c = kLoopOneCpu; c < kContenders; ++c) {
    if (c == kBackgroundSpareCpu && cpus < 2) continue;
    Run(static_cast<Contender>(c), names, &textures, &polls);
    Forget(static_cast<Contender>(c), &textures);
  }

  // A skipped contender keeps an empty vector, and the table code below takes that as the sign to
  // leave its row out.
  std::vector<std::vector<double>> times(kContenders), overBatch(kContenders);
  std::vector<Poll> allPolls[kBackgrounds];
  std::vector<double> longestPolls[kBackgrounds], pollCounts[kBackgrounds];
  for (int round = 0; round < rounds; ++round) {
    double roundTimes[kContenders] = {};
    // RoundOrder varies the order, so the batch may run anywhere in the round. The ratios are
    // therefore worked out after the round, when roundTimes[kBatch] is known.
    for (int c : RoundOrder(kContenders, round)) {
      if (c == kBackgroundSpareCpu && cpus < 2) continue;
      Contender contender = static_cast<Contender>(c);
      std::vector<Poll> roundPolls;
      roundTimes[c] = Run(contender, names, &textures, &roundPolls);
      Forget(contender, &textures);
      times[c].push_back(roundTimes[c]);
      if (c >= kBackground) {
        std::vector<Poll>& all = allPolls[c - kBackground];
        all.insert(all.end(), roundPolls.begin(), roundPolls.end());
        double longest = 0;
        for (const Poll& poll : roundPolls) longest = std::max(longest, poll.wallMs);
        longestPolls[c - kBackground].push_back(longest);
        pollCounts[c - kBackground].push_back(static_cast<double>(roundPolls.size()));
      }
    }
    for (int c = 0; c < kContenders; ++c) {
      // Dividing within the round cancels slow drifts of the machine that hit all contenders
      // alike. A ratio of 2 means twice the batch's time, and the batch's own is 1.
      if (!times[c].empty()) overBatch[c].push_back(roundTimes[c] / roundTimes[kBatch]);
    }
  }

  std::string out;
  out += Format(
      "64 files of 1024x1024 (13 PNG, 13 JPEG, 13 TGA, 13 BMP, 12 DDS), %d CPUs, %d rounds; "
      "ms from the names to textures the GL holds, median (quartiles):\n\n",
      cpus, rounds);
  out += "| Contender | ms | time / LoadTextures |\n|---|---:|---:|\n";
  for (int c = 0; c < kContenders; ++c) {
    if (times[c].empty()) continue;
    Spread spread = Summarise(times[c]);
    out += Format("| %s | %.0f (%.0f-%.0f) | %.2f |\n", kContenderLabels[c], spread.median,
                  spread.low, spread.high, Median(overBatch[c]));
  }
  out += "\nThe last column is the median of the rounds' ratios.\n\n";
  out +=
      "| Background polls, 2 ms budget | `sched_yield` between | 1 ms sleep between | "
      "`sched_yield`, polls on a CPU of their own | `sched_yield`, every CPU busy |\n"
      "|---|---:|---:|---:|---:|\n";
  // value is called only for background contenders that have polls; the others get a dash.
  // longestOf relies on this, as it reads element 0 without a test.
  auto row = [&](const char* label, auto value) {
    out += Format("| %s |", label);
    for (int b = 0; b < kBackgrounds; ++b) {
      out += allPolls[b].empty() ? std::string(" — |") : " " + value(b) + " |";
    }
    out += "\n";
  };
  // With takingOnly, polls that brought nothing in are left out; in the sched_yield runs such idle
  // polls could otherwise hide the slower ones in a percentile.
  auto walls = [&](int b, bool takingOnly) {
    std::vector<double> ms;
    for (const Poll& poll : allPolls[b]) {
      if (!takingOnly || poll.taken > 0) ms.push_back(poll.wallMs);
    }
    return ms;
  };
  auto longestOf = [&](int b) {
    const Poll* longest = &allPolls[b][0];
    for (const Poll& poll : allPolls[b]) {
      if (poll.wallMs > longest->wallMs) longest = &poll;
    }
    // Returned whole rather than as a time, so that the next row can show the CPU time and texture
    // count of that same poll. Of equal polls the first is kept.
    return *longest;
  };
  row("longest poll of all rounds, ms", [&](int b) { return Format("%.2f", longestOf(b).wallMs); });
  row("its own CPU time, ms; textures it took in",
      [&](int b) { return Format("%.2f; %d", longestOf(b).cpuMs, longestOf(b).taken); });
  row("longest poll of a round, median over rounds, ms",
      [&](int b) { return Format("%.2f", Median(longestPolls[b])); });
  row("99th percentile of the polls that took a texture in, ms",
      [&](int b) { return Format("%.2f", Quantile(walls(b, true), 0.99)); });
  row("99th percentile of all polls, ms",
      [&](int b) { return Format("%.3f", Quantile(walls(b, false), 0.99)); });
  row("longest own CPU time of a poll, ms", [&](int b) {
    double most = 0;
    for (const Poll& poll : allPolls[b]) most = std::max(most, poll.cpuMs);
    return Format("%.2f", most);
  });
  row("polls over 3 ms, of all", [&](int b) {
    std::vector<double> ms = walls(b, false);
    return Format(
        "%ld of %zu",
        static_cast<long>(std::count_if(ms.begin(), ms.end(), [](double v) { return v > 3.0; })),
        ms.size());
  });
  // These polls took long without working long: the thread was waiting or had lost its CPU, which
  // matters most for the column with every CPU busy.
  row("polls over 3 ms whose own CPU time was under 3 ms", [&](int b) {
    return Format("%ld", static_cast<long>(std::count_if(
                             allPolls[b].begin(), allPolls[b].end(),
                             [](const Poll& p) { return p.wallMs > 3.0 && p.cpuMs < 3.0; })));
  });
  row("most textures taken in by one poll", [&](int b) {
    int most = 0;
    for (const Poll& poll : allPolls[b]) most = std::max(most, poll.taken);
    return Format("%d", most);
  });
  row("polls a batch, median", [&](int b) { return Format("%.0f", Median(pollCounts[b])); });
  row("done / LoadTextures, median of the rounds' ratios",
      [&](int b) { return Format("%.2f", Median(overBatch[kBackground + b])); });
  double loopRatio = Median(overBatch[kLoop]), stbRatio = Median(overBatch[kStbLoop]);
  double oneCpuRatio = Median(overBatch[kLoopOneCpu]);
  out += "\nGoals (medians of the rounds' ratios):\n\n";
  // loopRatio is loop time over batch time, so larger is better for the batch. On 8 CPUs the goal
  // is 0.7 * 8 = 5.6 times.
  out += Format("- LoadTextures against the loop: %.2f times as fast; goal 0.7 x %d = %.1f: %s\n",
                loopRatio, cpus, 0.7 * cpus, loopRatio >= 0.7 * cpus ? "met" : "not met");
  out += Format("- LoadTextures against the same loop on one CPU: %.2f times as fast (%.2f x %d)\n",
                oneCpuRatio, oneCpuRatio / cpus, cpus);
  out += Format("- LoadTextures against the stb loop: %.2f times as fast; goal 20 (all CPUs): %s\n",
                stbRatio, stbRatio >= 20 ? "met" : "not met");
  // Index 0 is kBackground, the plain sched_yield case, and both goals of the line below are
  // judged on it.
  double longest = longestOf(0).wallMs, done = Median(overBatch[kBackground]);
  out += Format(
      "- background (`sched_yield`): longest poll %.2f ms, goal 3 ms: %s; done in %.2f x "
      "LoadTextures, goal 1.2: %s\n",
      longest, longest <= 3.0 ? "met" : "not met", done, done <= 1.2 ? "met" : "not met");
  out += Format(
      "- background, every CPU busy: longest poll %.2f ms (its own CPU time %.2f ms); done in "
      "%.0f ms\n",
      longestOf(kBackgroundBusy - kBackground).wallMs,
      longestOf(kBackgroundBusy - kBackground).cpuMs, Median(times[kBackgroundBusy]));
  if (stages) {
#ifdef QUILLMERE_BATCH_STAGES
    out += "\nStages of each load, one CPU:\n\n";
    // The batch's median time goes in as the yardstick for AlternativesTable's efficiency figure.
    out += StageTable(files, cpus, Median(times[kBatch]));
#else
    out += "\n(--stages needs a static build of the library)\n";
#endif
  }
  fputs(out.c_str(), stdout);
  // The file gets the same text as standard output, which has been written first and so does not
  // depend on whether the file can be opened.
  if (!tablePath.empty()) {
    FILE* table = fopen(tablePath.c_str(), "w");
    if (table) {
      fputs(out.c_str(), table);
      fclose(table);
    }
  }
  return 0;
}
