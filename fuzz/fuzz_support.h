// What every fuzz target shares: the heap a read takes, measured through
// the sanitizer's allocation hooks; the reader contract checked on a read
// from memory (tests/reader_contract.h); what the readers print; and, for
// the targets that must go through a file name, one scratch file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <quillmere/image_readers.h>
#include "reader_contract.h"

// The number of rows of the format table.
size_t FormatCount();

// The whole check of one input read from memory: the reader contract
// (aborting when it breaks) and the heap figures for the report. name is
// what the reader may print.
ContractCheck FuzzFromMemory(const ImageFormat& format, const uint8_t* data, size_t size,
                             const char* name = "fuzz input");
// The same for the input behind a file name.
ContractCheck FuzzFromFile(const ImageFormat& format, const char* path, uint64_t fileSize);

// The check of a texture-file row (readTextureFile, readTextureMemory): both
// reads of the input keep the texture contract and agree (texture_file_fuzz.cpp).
void FuzzTextureFile(const ImageFormat& format, const uint8_t* data, size_t size);

// Writes the input to this process's scratch file, whose name ends in
// `ending` (".bmp", or nothing), and returns its path; removed at exit and
// by RemoveInputFile.
const char* WriteInputFile(const uint8_t* data, size_t size, const char* ending);
void RemoveInputFile();

// What the readers printed on standard output since the last call, which
// empties it. (Standard output goes to memory, never to the terminal:
// libFuzzer reports on standard error.)
std::string TakePrinted();

// Prints why and aborts, so that libFuzzer keeps the input as a crash.
[[noreturn]] void FuzzFail(const char* format, ...);
