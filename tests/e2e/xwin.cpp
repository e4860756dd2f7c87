// quillmere_xwin: what the end-to-end tests do to the demo's window, done as
// a window manager and a person watching the screen would, and each step
// waiting on a condition rather than a fixed time.
//
//   quillmere_xwin [-t SECONDS] find TITLE        prints the id once mapped
//   quillmere_xwin [-t SECONDS] geometry WIN      prints "X Y WIDTH HEIGHT"
//   quillmere_xwin [-t SECONDS] move WIN X Y      waits until it is there
//   quillmere_xwin [-t SECONDS] resize WIN W H    waits until it has that size
//   quillmere_xwin [-t SECONDS] wait-drawn WIN    waits for a non-black pixel
//   quillmere_xwin [-t SECONDS] wait-change WIN [N]
//                                 waits until the picture changed N times
//   quillmere_xwin [-t SECONDS] wait-frames WIN N
//                                 waits until N frames reached the window,
//                                 whatever they show (a 1-pixel-high window
//                                 shows nothing but black)
//   quillmere_xwin close WIN                     sends WM_DELETE_WINDOW
//
// The pixels are read from the root window, clipped to the screen, so a
// window partly off-screen (no window manager places it at -1, -1) still
// has a picture. Exit status 0 on success, 1 on a timeout or an error.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

static double g_timeout = 30.0;
static int g_xError = 0;

static int NoteXError(Display*, XErrorEvent* event) {
  g_xError = event->error_code;
  return 0;
}

static double Now() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

static void Pause() {
  timespec pause = {0, 10 * 1000 * 1000};
  nanosleep(&pause, nullptr);
}

static int Fail(const char* what) {
  fprintf(stderr, "quillmere_xwin: %s\n", what);
  return 1;
}

struct Geometry {
  bool ok;
  bool viewable;
  int x, y, width, height;
};

static Geometry ReadGeometry(Display* display, Window window) {
  Geometry geometry = {false, false, 0, 0, 0, 0};
  XWindowAttributes attributes;
  g_xError = 0;
  if (!XGetWindowAttributes(display, window, &attributes) || g_xError) return geometry;
  geometry.ok = true;
  geometry.viewable = attributes.map_state == IsViewable;
  geometry.x = attributes.x;
  geometry.y = attributes.y;
  geometry.width = attributes.width;
  geometry.height = attributes.height;
  return geometry;
}

static Window FindTitled(Display* display, const char* title) {
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  Window found = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
    return 0;
  }
  for (unsigned i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(display, children[i], &name) && name) {
      if (strcmp(name, title) == 0 && ReadGeometry(display, children[i]).viewable) {
        found = children[i];
      }
      XFree(name);
    }
  }
  if (children) XFree(children);
  return found;
}

// The window's pixels as the screen shows them (24 bits a pixel), clipped
// to the screen; empty when nothing of it is on screen.
static std::vector<unsigned long> Capture(Display* display, Window window) {
  std::vector<unsigned long> pixels;
  Geometry geometry = ReadGeometry(display, window);
  if (!geometry.ok || !geometry.viewable) return pixels;
  Screen* screen = DefaultScreenOfDisplay(display);
  int left = geometry.x < 0 ? 0 : geometry.x;
  int top = geometry.y < 0 ? 0 : geometry.y;
  int right = geometry.x + geometry.width;
  int bottom = geometry.y + geometry.height;
  if (right > WidthOfScreen(screen)) right = WidthOfScreen(screen);
  if (bottom > HeightOfScreen(screen)) bottom = HeightOfScreen(screen);
  if (right <= left || bottom <= top) return pixels;
  XImage* image = XGetImage(display, DefaultRootWindow(display), left, top, right - left,
                            bottom - top, AllPlanes, ZPixmap);
  if (!image) return pixels;
  for (int y = 0; y < image->height; ++y) {
    for (int x = 0; x < image->width; ++x) pixels.push_back(XGetPixel(image, x, y) & 0xffffff);
  }
  XDestroyImage(image);
  return pixels;
}

static bool AnyLit(const std::vector<unsigned long>& pixels) {
  for (unsigned long pixel : pixels) {
    if (pixel) return true;
  }
  return false;
}

static int FindCommand(Display* display, const char* title) {
  double end = Now() + g_timeout;
  while (Now() < end) {
    Window window = FindTitled(display, title);
    if (window) {
      printf("%lu\n", window);
      return 0;
    }
    Pause();
  }
  return Fail("no mapped window with that title");
}

static int GeometryCommand(Display* display, Window window) {
  Geometry geometry = ReadGeometry(display, window);
  if (!geometry.ok) return Fail("no such window");
  printf("%d %d %d %d\n", geometry.x, geometry.y, geometry.width, geometry.height);
  return 0;
}

static int MoveCommand(Display* display, Window window, int x, int y) {
  XMoveWindow(display, window, x, y);
  double end = Now() + g_timeout;
  while (Now() < end) {
    Geometry geometry = ReadGeometry(display, window);
    if (!geometry.ok) return Fail("the window went away");
    if (geometry.x == x && geometry.y == y) return 0;
    Pause();
  }
  return Fail("the window did not move");
}

static int ResizeCommand(Display* display, Window window, int width, int height) {
  XResizeWindow(display, window, width, height);
  double end = Now() + g_timeout;
  while (Now() < end) {
    Geometry geometry = ReadGeometry(display, window);
    if (!geometry.ok) return Fail("the window went away");
    if (geometry.width == width && geometry.height == height) return 0;
    Pause();
  }
  return Fail("the window did not take the new size");
}

static int WaitDrawnCommand(Display* display, Window window) {
  double end = Now() + g_timeout;
  while (Now() < end) {
    if (AnyLit(Capture(display, window))) return 0;
    if (!ReadGeometry(display, window).ok) return Fail("the window went away");
    Pause();
  }
  return Fail("nothing was drawn in the window");
}

// Each change is a picture that differs from the one before it, so N
// changes are at least N frames.
static int WaitChangeCommand(Display* display, Window window, int changes) {
  std::vector<unsigned long> last = Capture(display, window);
  double end = Now() + g_timeout;
  while (changes > 0 && Now() < end) {
    Pause();
    std::vector<unsigned long> now = Capture(display, window);
    if (!ReadGeometry(display, window).ok) return Fail("the window went away");
    if (!now.empty() && now != last) {
      --changes;
      last.swap(now);
    }
  }
  return changes > 0 ? Fail("the picture stopped changing") : 0;
}

// Every frame the GL puts into the window damages it. With non-empty
// reports and the damage taken away after each report, one report means at
// least one new frame.
static int WaitFramesCommand(Display* display, Window window, int frames) {
  int eventBase, errorBase;
  if (!XDamageQueryExtension(display, &eventBase, &errorBase)) {
    return Fail("the X server has no DAMAGE extension");
  }
  g_xError = 0;
  Damage damage = XDamageCreate(display, window, XDamageReportNonEmpty);
  XSync(display, False);
  if (g_xError) return Fail("no such window");
  double end = Now() + g_timeout;
  while (frames > 0 && Now() < end) {
    while (frames > 0 && XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == eventBase + XDamageNotify) {
        XDamageSubtract(display, damage, None, None);
        --frames;
      }
    }
    XFlush(display);
    pollfd connection = {ConnectionNumber(display), POLLIN, 0};
    poll(&connection, 1, 50);
  }
  g_xError = 0;
  XDamageDestroy(display, damage);
  XSync(display, False);
  return frames > 0 ? Fail("no more frames reached the window") : 0;
}

// What a window manager sends when the user closes a window.
static int CloseCommand(Display* display, Window window) {
  XEvent event;
  memset(&event, 0, sizeof event);
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = XInternAtom(display, "WM_DELETE_WINDOW", False);
  event.xclient.data.l[1] = CurrentTime;
  g_xError = 0;
  XSendEvent(display, window, False, NoEventMask, &event);
  XSync(display, False);
  return g_xError ? Fail("could not send to the window") : 0;
}

static int Usage() {
  fprintf(stderr,
          "usage: quillmere_xwin [-t SECONDS] find TITLE | geometry WIN | move WIN X Y |\n"
          "       resize WIN W H | wait-drawn WIN | wait-change WIN [N] | wait-frames WIN N |\n"
          "       close WIN\n");
  return 2;
}

int main(int argc, char** argv) {
  int first = 1;
  if (argc > 2 && strcmp(argv[1], "-t") == 0) {
    g_timeout = atof(argv[2]);
    first = 3;
  }
  if (argc - first < 2) return Usage();
  std::string command = argv[first];
  const char* subject = argv[first + 1];
  int extra = argc - first - 2;
  char** more = argv + first + 2;

  Display* display = XOpenDisplay(nullptr);
  if (!display) return Fail("cannot open the X display");
  XSetErrorHandler(NoteXError);
  Window window = strtoul(subject, nullptr, 0);
  int status;
  if (command == "find") {
    status = FindCommand(display, subject);
  } else if (command == "geometry") {
    status = GeometryCommand(display, window);
  } else if (command == "move" && extra == 2) {
    status = MoveCommand(display, window, atoi(more[0]), atoi(more[1]));
  } else if (command == "resize" && extra == 2) {
    status = ResizeCommand(display, window, atoi(more[0]), atoi(more[1]));
  } else if (command == "wait-drawn") {
    status = WaitDrawnCommand(display, window);
  } else if (command == "wait-change") {
    status = WaitChangeCommand(display, window, extra ? atoi(more[0]) : 1);
  } else if (command == "wait-frames" && extra == 1) {
    status = WaitFramesCommand(display, window, atoi(more[0]));
  } else if (command == "close") {
    status = CloseCommand(display, window);
  } else {
    status = Usage();
  }
  XCloseDisplay(display);
  return status;
}
