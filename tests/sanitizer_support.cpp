// Linked into every test executable of the sanitizer build (QUILLMERE_SANITIZE).
//
// Mesa's GL driver keeps some memory until the process ends, which
// LeakSanitizer reports. Only those reports are suppressed, by the driver's
// library name (swrast_dri.so; libgallium from Mesa 23 on): a leak whose
// stack is ours (a reader, the registry, a test) is still reported, and so
// is one in the GL, X or GLUT libraries. The driver would be unloaded with
// dlclose before the leak check runs, leaving its frames without a library
// name to match, so dlclose keeps every library loaded here.

extern "C" int dlclose(void*) {
  return 0;
}

// The threads' TLS is left out of the roots: the scan of the GL driver's
// thread-local blocks crashes LeakSanitizer on some layouts of the process
// (a fault in ScanRangeForPointers, or its tracer's signal 11, at the end of
// a passed run), and which layouts depends on every library's TLS. Nothing
// of ours is reachable only from TLS at exit, so nothing is hidden: a block
// found only through TLS would be reported, not missed.
extern "C" const char* __lsan_default_options() {
  return "use_tls=0";
}

extern "C" const char* __lsan_default_suppressions() {
  return "leak:swrast_dri.so\n"
         "leak:libgallium\n"
         // The dynamic loader's blocks (a dlopen'ed library's scope list,
         // the last dlerror), found only through TLS, which is left out of
         // the roots (above).
         "leak:add_to_global_resize\n"
         "leak:_dl_map_object_deps\n"
         "leak:_dlerror_run\n"
         "leak:_dl_exception_create\n";
}
