// The encode library's internals that the registry and the bake tool call,
// which a shared build exports: they cross from one library to another,
// but their headers are never installed and they are no API.
#pragma once

#define QUILLMERE_INTERNAL __attribute__((visibility("default")))
