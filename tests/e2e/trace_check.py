"""The demo's GL call stream, recorded by apitrace and read back with
apitrace dump: the set-up, the upload of texture.bmp, every reshape and
every frame in order, the animation values frame after frame, nothing made
after set-up, and the texture deleted at exit.

The run: texture.bmp is a 160x96 picture that ImageMagick wrote, so the
upload's size and the report's 7.5 KB come from the file, not from a
constant. The window is resized to 800x300 and to 640x1 and back, then
closed as a window manager closes it.

GLU and GLUT show as the GL calls they make: gluPerspective as
glMultMatrixd, gluLookAt as glMultMatrixf plus glTranslated,
glutSolidTeapot as client arrays plus glDrawElements, glutSwapBuffers as
glFlush plus glXSwapBuffers.
"""
import math
import os
import re
import struct
import subprocess

from e2e_support import (arguments, check, close_window, end, find_window, finish,
                         skip_unless_tools, start_demo, write_texture, xwin, bring_on_screen,
                         scratch_folder, IMAGEMAGICK)

TEXTURE_WIDTH, TEXTURE_HEIGHT = 160, 96
RESIZES = [(800, 300), (640, 1), (640, 480)]  # after the first 640x480

CALL = re.compile(r"^(\d+) (\w+)\((.*)\)(?: = (.*))?$")
FAKE = " // fake"  # calls apitrace records of its own, not the program's


def split_top_level(text):
    """Splits "a = 1, m = {1, 2}, s = "x, y"" at the commas outside braces
    and quotes."""
    parts, depth, quoted, start = [], 0, False, 0
    for i, c in enumerate(text):
        if c == '"':
            quoted = not quoted
        elif not quoted and c in "{(":
            depth += 1
        elif not quoted and c in "})":
            depth -= 1
        elif not quoted and depth == 0 and text.startswith(", ", i):
            parts.append(text[start:i])
            start = i + 2
    if text[start:]:
        parts.append(text[start:])
    return parts


def parse_dump(text):
    """The dump as a list of (number, name, {argument: value}, result)."""
    calls = []
    for line in text.splitlines():
        if line.endswith(FAKE):
            continue
        match = CALL.match(line)
        if not match:
            continue
        number, name, arg_text, result = match.groups()
        args = {}
        for part in split_top_level(arg_text):
            key, _, value = part.partition(" = ")
            args[key] = value
        calls.append((int(number), name, args, result))
    return calls


def numbers(value):
    """"{1, 0, -0}" -> [1.0, 0.0, -0.0]"""
    return [float(v) for v in value.strip("{}").split(", ")]


def f32(value):
    return struct.unpack("f", struct.pack("f", value))[0]


def printed(value):
    """A float as apitrace prints it: 7 significant digits."""
    return float("%.7g" % value)


def offset_after(steps, cache=[0.0]):
    """g_texOffset after that many idle calls: the single-precision sum of
    steps times 0.01f, not steps x 0.01."""
    step = f32(0.01)
    while len(cache) <= steps:
        cache.append(f32(cache[-1] + step))
    return cache[steps]


def perspective(fovy, aspect, near, far):
    """The column-major matrix gluPerspective multiplies by."""
    f = 1.0 / math.tan(math.radians(fovy) / 2)
    m = [0.0] * 16
    m[0] = f / aspect
    m[5] = f
    m[10] = (far + near) / (near - far)
    m[11] = -1.0
    m[14] = 2 * far * near / (near - far)
    return m


def close_to(actual, expected):
    return len(actual) == len(expected) and all(
        abs(a - e) <= 1e-12 * max(1.0, abs(e)) for a, e in zip(actual, expected))


def is_glx(call):
    return call[1].startswith("glX")


# --- the pieces of the stream ---------------------------------------------

def expect_calls(calls, i, expected, where):
    """Checks calls[i:] against [(name, {argument: value})]; values are
    strings compared as printed, or functions of the printed value. Returns
    the index after them, or None when they differ."""
    for name, want in expected:
        if i >= len(calls):
            check(False, "%s: stream ends where %s was due" % (where, name))
            return None
        number, got_name, args, _ = calls[i]
        ok = got_name == name
        for key, value in want.items():
            if not ok:
                break
            got = args.get(key)
            ok = got is not None and (value(got) if callable(value) else got == value)
        if not check(ok, "%s: call %d is %s(%s), expected %s(%s)" % (
                where, number, got_name, ", ".join("%s = %s" % kv for kv in args.items()),
                name, ", ".join("%s = %s" % (k, "..." if callable(v) else v)
                                for k, v in want.items()))):
            return None
        i += 1
    return i


def setup_calls(texture_name):
    size = "%d" % (TEXTURE_WIDTH * TEXTURE_HEIGHT * 3)
    return [
        ("glEnable", {"cap": "GL_DEPTH_TEST"}),
        ("glEnable", {"cap": "GL_TEXTURE_2D"}),
        ("glTexGeni", {"coord": "GL_S", "pname": "GL_TEXTURE_GEN_MODE", "param": "GL_EYE_LINEAR"}),
        ("glTexGeni", {"coord": "GL_T", "pname": "GL_TEXTURE_GEN_MODE", "param": "GL_EYE_LINEAR"}),
        ("glEnable", {"cap": "GL_TEXTURE_GEN_S"}),
        ("glEnable", {"cap": "GL_TEXTURE_GEN_T"}),
        ("glEnable", {"cap": "GL_LIGHTING"}),
        ("glEnable", {"cap": "GL_LIGHT0"}),
        ("glGenTextures", {"n": "1", "textures": "&" + texture_name}),
        ("glPixelStorei", {"pname": "GL_UNPACK_ALIGNMENT", "param": "1"}),
        ("glBindTexture", {"target": "GL_TEXTURE_2D", "texture": texture_name}),
        ("glTexParameteri", {"target": "GL_TEXTURE_2D", "pname": "GL_TEXTURE_WRAP_S",
                             "param": "GL_REPEAT"}),
        ("glTexParameteri", {"target": "GL_TEXTURE_2D", "pname": "GL_TEXTURE_WRAP_T",
                             "param": "GL_REPEAT"}),
        ("glTexParameteri", {"target": "GL_TEXTURE_2D", "pname": "GL_TEXTURE_MAG_FILTER",
                             "param": "GL_LINEAR"}),
        ("glTexParameteri", {"target": "GL_TEXTURE_2D", "pname": "GL_TEXTURE_MIN_FILTER",
                             "param": "GL_LINEAR"}),
        ("glTexImage2D", {"target": "GL_TEXTURE_2D", "level": "0",
                          "internalformat": "GL_COMPRESSED_RGB_S3TC_DXT1_EXT",
                          "width": str(TEXTURE_WIDTH), "height": str(TEXTURE_HEIGHT),
                          "border": "0", "format": "GL_RGB", "type": "GL_UNSIGNED_BYTE",
                          "pixels": "blob(%s)" % size}),
    ]


def reshape_calls(width, height):
    aspect = width / float(height)
    return [
        ("glViewport", {"x": "0", "y": "0", "width": str(width), "height": str(height)}),
        ("glMatrixMode", {"mode": "GL_PROJECTION"}),
        ("glLoadIdentity", {}),
        ("glMultMatrixd", {"m": lambda m: close_to(numbers(m),
                                                   perspective(45.0, aspect, 0.1, 100.0))}),
        ("glMatrixMode", {"mode": "GL_MODELVIEW"}),
        ("glLoadIdentity", {}),
    ]


IDENTITY = [1.0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]
TEAPOT_ARRAYS = {"glEnableClientState", "glDisableClientState", "glVertexPointer",
                 "glNormalPointer", "glTexCoordPointer"}


def teapot(calls, i, where):
    """glutSolidTeapot: client arrays around one draw of 9408 indices."""
    draws = 0
    while i < len(calls) and (calls[i][1] in TEAPOT_ARRAYS or calls[i][1] == "glDrawElements"):
        if calls[i][1] == "glDrawElements":
            draws += 1
            check(calls[i][2].get("mode") == "GL_TRIANGLES" and calls[i][2].get("count") == "9408",
                  "%s: teapot draw at call %d is %s" % (where, calls[i][0], calls[i][2]))
        i += 1
    check(draws == 1, "%s: %d teapot draws where one was due" % (where, draws))
    return i


def frame(calls, i, texture_name, where):
    """One Display call; returns (index after it, offset, angle) as printed."""
    values = {}

    def keep(key):
        def store(text):
            values[key] = float(text)
            return True
        return store

    clear_mask = lambda m: set(m.split(" | ")) == {"GL_COLOR_BUFFER_BIT", "GL_DEPTH_BUFFER_BIT"}
    camera = [
        ("glClear", {"mask": clear_mask}),
        ("glLoadIdentity", {}),
        # gluLookAt(0, 0, 10, 0, 0, 0, 0, 1, 0): no turn, then back by 10.
        ("glMultMatrixf", {"m": lambda m: numbers(m) == IDENTITY}),
        ("glTranslated", {"x": lambda v: float(v) == 0, "y": lambda v: float(v) == 0,
                          "z": lambda v: float(v) == -10}),
        ("glBindTexture", {"target": "GL_TEXTURE_2D", "texture": texture_name}),
    ]
    right = [
        ("glPushMatrix", {}),
        ("glTranslatef", {"x": "1.5", "y": "0", "z": "0"}),
        ("glMatrixMode", {"mode": "GL_TEXTURE"}),
        ("glLoadIdentity", {}),
        ("glTranslatef", {"x": keep("offset"), "y": "0", "z": "0"}),
        ("glMatrixMode", {"mode": "GL_MODELVIEW"}),
    ]
    left = [
        ("glPushMatrix", {}),
        ("glTranslatef", {"x": "-1.5", "y": "0", "z": "0"}),
        ("glMatrixMode", {"mode": "GL_TEXTURE"}),
        ("glLoadIdentity", {}),
        ("glRotatef", {"angle": keep("angle"), "x": "0", "y": "0", "z": "1"}),
        ("glMatrixMode", {"mode": "GL_MODELVIEW"}),
    ]
    for part in (camera, right, left):
        i = expect_calls(calls, i, part, where)
        if i is None:
            return None, None, None
        if part is not camera:
            i = teapot(calls, i, where)
            i = expect_calls(calls, i, [("glPopMatrix", {})], where)
            if i is None:
                return None, None, None
    i = expect_calls(calls, i, [("glFlush", {})], where)
    return i, values.get("offset"), values.get("angle")


# --- the run ----------------------------------------------------------------

def record(args):
    workdir = scratch_folder(args, "trace")
    write_texture(os.path.join(workdir, "texture.bmp"), TEXTURE_WIDTH, TEXTURE_HEIGHT,
                  lambda x, y: (x * 255 // TEXTURE_WIDTH, y * 255 // TEXTURE_HEIGHT, 128))
    trace = os.path.join(workdir, "quillmere.trace")
    session = start_demo(args, workdir, wrapper=["apitrace", "trace", "-o", trace])
    try:
        find_window(session)
        bring_on_screen(session)
        xwin(session, "wait-frames", session.window, 30)
        for width, height in RESIZES:
            xwin(session, "resize", session.window, width, height)
            # A 1-pixel-high window shows only black: count frames instead.
            xwin(session, "wait-frames", session.window, 5)
        status = close_window(session)
    finally:
        end(session)
    stdout = open(session.stdout_path).read()  # apitrace's own messages go to stderr
    dump = subprocess.run(["apitrace", "dump", "-v", "--color=never", trace],
                          capture_output=True, text=True, check=True).stdout
    with open(os.path.join(workdir, "quillmere.dump"), "w") as out:
        out.write(dump)
    return status, stdout, dump


def is_query_before_upload(call):
    return call[1] in ("glGetString", "glGetStringi", "glGetIntegerv", "glGetError")


def check_stream(calls):
    """The program's GL calls, GLX left aside, from the first to the last."""
    stream = [c for c in calls if not is_glx(c)]
    generated = [c for c in stream if c[1] == "glGenTextures"]
    if not check(len(generated) == 1, "%d glGenTextures calls, expected 1" % len(generated)):
        return
    texture_name = generated[0][2]["textures"].lstrip("&")
    check(texture_name != "0", "glGenTextures gave 0")

    # Set-up, from the very first call. Reading strings, numbers and errors
    # (the registry asks for the GL's version, profile and extensions,
    # whether the picture fits, the unpack settings and the errors pending,
    # before uploading) changes nothing; what the load sets is checked call
    # by call.
    first_reshape = next((i for i, c in enumerate(stream) if c[1] == "glViewport"), len(stream))
    stream = [c for c in stream[:first_reshape] if not is_query_before_upload(c)] + \
        stream[first_reshape:]
    i = expect_calls(stream, 0, setup_calls(texture_name), "set-up")
    if i is None:
        return
    # The size is asked for the texture just uploaded, still bound, and the
    # GL for the upload's errors, of which there are none.
    queries = []
    while i < len(stream) and stream[i][1] in ("glGetTexLevelParameteriv", "glGetError"):
        check(stream[i][1] != "glGetError" or stream[i][3] == "GL_NO_ERROR",
              "call %d: the upload raised %s" % (stream[i][0], stream[i][3]))
        queries.append(stream[i])
        i += 1
    dxt1_bytes = math.ceil(TEXTURE_WIDTH / 4) * math.ceil(TEXTURE_HEIGHT / 4) * 8
    sizes = [q for q in queries if q[2].get("pname") == "GL_TEXTURE_COMPRESSED_IMAGE_SIZE"]
    check(len(sizes) == 1 and sizes[0][2].get("target") == "GL_TEXTURE_2D"
          and sizes[0][2].get("level") == "0" and sizes[0][2].get("params") == "&%d" % dxt1_bytes,
          "compressed-size query after the upload: %s" % [q[2] for q in queries])

    # From here the stream is reshapes and frames only, then the delete at
    # exit: nothing is created, loaded or changed besides.
    reshapes = [(640, 480)] + RESIZES
    seen_reshapes = []
    frames = []  # (offset, angle, reshape count so far)
    while i < len(stream) and stream[i][1] != "glDeleteTextures":
        name = stream[i][1]
        where = "call %d" % stream[i][0]
        if name == "glViewport":
            args = stream[i][2]
            size = (int(args["width"]), int(args["height"]))
            seen_reshapes.append(size)
            i = expect_calls(stream, i, reshape_calls(*size), "reshape to %dx%d" % size)
        elif name == "glClear":
            i, offset, angle = frame(stream, i, texture_name, "frame %d" % (len(frames) + 1))
            frames.append((offset, angle, len(seen_reshapes)))
        else:
            check(False, "%s: %s(%s) outside set-up, reshape and frames" % (
                where, name, stream[i][2]))
            i = None
        if i is None:
            return
    check(seen_reshapes == reshapes, "reshapes %s, expected %s" % (seen_reshapes, reshapes))
    check(seen_reshapes[:1] == [(640, 480)] and frames and frames[0][2] == 1,
          "the first reshape (640x480) comes before the first frame")
    for size in reshapes:
        count = sum(1 for f in frames if seen_reshapes[f[2] - 1] == size)
        check(count >= 1, "no frame drawn at %dx%d" % size)

    # At exit: one delete of the texture, and nothing after it.
    rest = stream[i:]
    check([c[1] for c in rest] == ["glDeleteTextures"]
          and rest[0][2] == {"n": "1", "textures": "&" + texture_name},
          "at exit: %s, expected one glDeleteTextures(1, &%s)" % (
              [(c[1], c[2]) for c in rest], texture_name))

    check_animation(frames)


def check_animation(frames):
    """Each idle call adds 0.01f to the offset and 0.5 to the angle, and
    each idle call asks for one frame. Idle calls make no GL call, so they
    are counted by the angle: n calls give exactly n x 0.5 degrees. The
    offset of the same frame must then be the single-precision sum of n
    steps of 0.01f, and consecutive frames must be one idle call apart
    (freeglut calls the idle function once between two frames of a window
    on screen)."""
    check(len(frames) >= 25, "only %d frames recorded" % len(frames))
    previous = None
    for k, (offset, angle, _) in enumerate(frames, 1):
        steps = angle / 0.5
        if not check(steps == int(steps) and angle < 1e6,
                     "frame %d: angle %r is not a whole number of 0.5 steps" % (k, angle)):
            return
        steps = int(steps)
        if not check(offset == printed(offset_after(steps)),
                     "frame %d: offset %r after %d idle calls, expected %r (float sum of 0.01f)"
                     % (k, offset, steps, printed(offset_after(steps)))):
            return
        if previous is not None and not check(
                steps == previous + 1,
                "frame %d: %d idle calls after frame %d's %d, expected one more" % (
                    k, steps, k - 1, previous)):
            return
        previous = steps
    # The float sum drifts from the decimal one; the run must be long enough
    # to tell them apart as printed.
    check(any(printed(offset_after(n)) != printed(n * 0.01)
              for n in range(int(frames[0][1] / 0.5), previous + 1)),
          "run too short to tell the float sum of 0.01f from n x 0.01")


def main():
    skip_unless_tools("apitrace", "Xvfb", "xwd", IMAGEMAGICK)
    args = arguments()
    try:
        status, stdout, dump = record(args)
    except RuntimeError as error:
        check(False, str(error))
        finish()
    check(status == 0, "exit status %r after WM_DELETE_WINDOW, expected 0" % status)
    dxt1_kb = math.ceil(TEXTURE_WIDTH / 4) * math.ceil(TEXTURE_HEIGHT / 4) * 8 / 1024
    check(stdout == "Texture Size=%gKb\n" % dxt1_kb,
          "printed %r, expected only the report %r" % (stdout, "Texture Size=%gKb\n" % dxt1_kb))
    check_stream(parse_dump(dump))
    finish()


if __name__ == "__main__":
    main()
