#include "texture_reasons.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include <quillmere/image_plumbing.h>
#include <quillmere/image_readers.h>
#include <quillmere/texture_registry.h>

namespace quillmere {
namespace {

// Each thread's last reason, in storage of its own that stays put.
thread_local char t_reason[4096];

// Where the thread keeps its lines and reasons, if it does (a batch's
// worker).
thread_local KeptLines* t_kept = nullptr;
thread_local char** t_keptReason = nullptr;

void (*g_messageHandler)(const char* line, void* user) = nullptr;
void (*g_namedHandler)(const char* name, const char* line, void* user) = nullptr;
void* g_messageUser = nullptr;
bool g_messagesHandled = false;  // false: print as the library always has

// The name of the load whose lines the thread says now, if any.
thread_local const char* t_subject = nullptr;

// A line to the program's handler, of either form.
void Hand(const char* line) {
  if (g_namedHandler) {
    g_namedHandler(t_subject, line, g_messageUser);
  } else if (g_messageHandler) {
    g_messageHandler(line, g_messageUser);
  }
}

// The readers' lines, on their way to a named handler: the name is the
// load's that reads.
void HandReaderLine(const char* line, void*) {
  Hand(line);
}

// Formats the reason once, where it is kept; returns the text.
const char* SetReason(const char* format, va_list args) {
  if (t_keptReason) {
    va_list again;
    va_copy(again, args);
    char* text = nullptr;
    if (vasprintf(&text, format, args) < 0) text = nullptr;
    free(*t_keptReason);
    *t_keptReason = text;
    if (!text) vsnprintf(t_reason, sizeof t_reason, format, again);  // said, not kept
    va_end(again);
    return text ? text : t_reason;
  }
  vsnprintf(t_reason, sizeof t_reason, format, args);
  return t_reason;
}

void Keep(const char* line, bool fromReader) {
  if (t_kept->count == kMaxKeptLines) return;
  char* text = strdup(line);
  if (!text) return;  // out of memory: the line is lost, its reason is not
  t_kept->lines[t_kept->count++] = KeptLine{text, fromReader};
}

void KeepReaderLine(const char* line, void*) {
  Keep(line, true);
}

}  // namespace

const char* LastReason() {
  return t_reason;
}

void ClearReason() {
  t_reason[0] = '\0';
}

unsigned int Refuse(const char* format, ...) {
  va_list args;
  va_start(args, format);
  SetReason(format, args);
  va_end(args);
  return 0;
}

unsigned int RefuseAloud(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const char* reason = SetReason(format, args);
  va_end(args);
  Say(reason);
  return 0;
}

void GiveReason(char* reason) {
  if (!reason) return;
  snprintf(t_reason, sizeof t_reason, "%s", reason);
  free(reason);
}

void Say(const char* line) {
  if (t_kept) return Keep(line, false);
  if (g_messagesHandled) return Hand(line);
  try {
    std::cerr << line << "\n";
  } catch (...) {
    // A stream set to throw by the program: the line is lost, the load is not.
  }
}

void Warn(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  int prefix = snprintf(line, sizeof line, "[WARNING] ");
  vsnprintf(line + prefix, sizeof line - prefix, format, args);
  va_end(args);
  Say(line);
}

const char* SaysFor(const char* name) {
  const char* outer = t_subject;
  t_subject = name;
  return outer;
}

void KeepForLoad(KeptLines* lines, char** reason) {
  t_kept = lines;
  t_keptReason = reason;
  SetImageThreadMessageHandler(lines ? KeepReaderLine : nullptr, nullptr);
}

void SayKeptLines(KeptLines* lines) {
  for (int32_t i = 0; i < lines->count; ++i) {
    const KeptLine& line = lines->lines[i];
    if (!line.fromReader) {
      Say(line.text);
    } else if (g_messagesHandled) {
      Hand(line.text);
    } else {
      SendImageMessage(line.text);
    }
  }
  DropKeptLines(lines);
}

void DropKeptLines(KeptLines* lines) {
  for (int32_t i = 0; i < lines->count; ++i) free(lines->lines[i].text);
  lines->count = 0;
}

}  // namespace quillmere

using namespace quillmere;

void SetMessageHandler(void (*handler)(const char* line, void* user), void* user) {
  g_messageHandler = handler;
  g_namedHandler = nullptr;
  g_messageUser = user;
  g_messagesHandled = true;
  SetImageMessageHandler(handler, user);
}

void SetNamedMessageHandler(void (*handler)(const char* name, const char* line, void* user),
                            void* user) {
  g_messageHandler = nullptr;
  g_namedHandler = handler;
  g_messageUser = user;
  g_messagesHandled = true;
  SetImageMessageHandler(handler ? HandReaderLine : nullptr, nullptr);
}

const char* GetTextureError() {
  return LastReason();
}
