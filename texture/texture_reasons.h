// Why a load made no texture, and the registry's lines: each thread's
// reason, in storage of its own that stays put (GetTextureError's), and the
// lines said to the program's handler (or standard error). While a worker
// prepares a load, both are kept with the load instead (a refusal's reason
// formatted straight into it) and said on the GL thread in the batch's
// order. Internal to the texture library.
#pragma once

#include <cstdint>

namespace quillmere {

// ---- Reasons ----

// The calling thread's reason for its last load that made no texture; ""
// after one that made one.
const char* LastReason();
void ClearReason();
// Sets the thread's reason; returns 0 (the texture a refusal gives).
__attribute__((format(printf, 1, 2))) unsigned int Refuse(const char* format, ...);
// The same, and the reason said as a line.
__attribute__((format(printf, 1, 2))) unsigned int RefuseAloud(const char* format, ...);
// Makes a load's kept reason (malloc'ed, see KeepForLoad) the calling
// thread's and frees it; null leaves the thread's reason as it is.
void GiveReason(char* reason);

// ---- Lines ----

// From now on the thread's lines are about the load of name (may be null),
// for a named handler; returns the name they were about, to be given back.
const char* SaysFor(const char* name);

// One line of the registry's own: to the handler, or standard error; kept
// instead where the thread keeps its lines.
void Say(const char* line);
// A warning: "[WARNING] " and the line, the same way.
__attribute__((format(printf, 1, 2))) void Warn(const char* format, ...);

// Lines said while a worker prepares a load: the registry's and the
// readers' (which go where the readers' lines go when said).
const int kMaxKeptLines = 4;
struct KeptLine {
  char* text;  // malloc'ed
  bool fromReader;
};
struct KeptLines {
  KeptLine lines[kMaxKeptLines];
  int32_t count;
};

// From now on the calling thread's lines, its readers' too, are kept in
// *lines (nothing is said), and its refusals' reasons in *reason (a
// malloc'ed text, null until one); null and null say them again.
void KeepForLoad(KeptLines* lines, char** reason);
// Says the kept lines in their order (the GL thread) and empties *lines.
void SayKeptLines(KeptLines* lines);
// Empties *lines unsaid.
void DropKeptLines(KeptLines* lines);

}  // namespace quillmere
