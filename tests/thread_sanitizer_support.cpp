// Linked into every test executable of the ThreadSanitizer build
// (QUILLMERE_THREAD_SANITIZE).
//
// Mesa's GL driver is not instrumented and runs threads of its own
// (llvmpipe's rasterizers), which it synchronises in ways ThreadSanitizer
// sees only in part: it reported the driver destroying a mutex of its own
// in glGenerateMipmap while one of its threads had last locked it. The
// heap and lock calls the driver makes (by its library's name:
// swrast_dri.so; libgallium from Mesa 23 on) are left out of the analysis;
// our code, the tests and every other library are watched as before.
// ThreadSanitizer stops the process when a library so named is unloaded,
// which the GL does at exit: dlclose keeps every library loaded here.

extern "C" int dlclose(void*) {
  return 0;
}

extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:swrast_dri.so\n"
         "called_from_lib:libgallium\n";
}
