// Hides GL extensions from the program while the GL keeps them: every name
// in QUILLMERE_HIDE_GL_EXTENSIONS (separated by spaces) is left out of what
// glGetString(GL_EXTENSIONS) and glGetStringi(GL_EXTENSIONS, i) answer.
// Mesa's own override cannot do this for an extension a GL version
// requires: hiding it lowers the version, or takes the formats away too.
// Defined in the test program, so every caller reaches these first.
#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <GL/glext.h>
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "gl_real.h"

namespace {

bool Hidden(const char* name) {
  const char* list = getenv("QUILLMERE_HIDE_GL_EXTENSIONS");
  if (!list || !name) return false;
  std::istringstream names(list);
  std::string hidden;
  while (names >> hidden) {
    if (hidden == name) return true;
  }
  return false;
}

}  // namespace

extern "C" {

const GLubyte* glGetString(GLenum name) {
  static auto real = RealGl<const GLubyte* (*)(GLenum)>("glGetString");
  const GLubyte* answer = real(name);
  if (name != GL_EXTENSIONS || !answer || !getenv("QUILLMERE_HIDE_GL_EXTENSIONS")) return answer;
  static std::string kept;  // the answer's storage, as the GL's own stays put
  kept.clear();
  std::istringstream names(reinterpret_cast<const char*>(answer));
  std::string extension;
  while (names >> extension) {
    if (!Hidden(extension.c_str())) kept += (kept.empty() ? "" : " ") + extension;
  }
  return reinterpret_cast<const GLubyte*>(kept.c_str());
}

const GLubyte* glGetStringi(GLenum name, GLuint index) {
  static auto real = RealGl<const GLubyte* (*)(GLenum, GLuint)>("glGetStringi");
  const GLubyte* answer = real(name, index);
  if (name == GL_EXTENSIONS && Hidden(reinterpret_cast<const char*>(answer))) {
    return reinterpret_cast<const GLubyte*>("GL_QUILLMERE_hidden");
  }
  return answer;
}

}  // extern "C"
