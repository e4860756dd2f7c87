"""What every end-to-end check of the demo needs: an X server of its own,
the real binary started in a folder of our choosing, our X client to find,
watch, resize and close its window, screenshots, test textures written by
ImageMagick, and a plain list of failed checks.

The checks run in parallel under ctest, so each one starts its own Xvfb on
a display number that no one else holds.
"""
import argparse
import fcntl
import os
import shutil
import socket
import subprocess
import sys
import time
import types

IMAGEMAGICK = "convert-im6.q16"
SKIP = 77  # ctest's SKIP_RETURN_CODE for these tests
TITLE = "Quillmere"

_failures = []


def check(condition, what):
    """Records a failed check and goes on, so one run reports them all."""
    if not condition:
        _failures.append(what)
        print("FAIL:", what)
    return condition


def finish():
    """Exit status of the test: 0 when every check held."""
    if _failures:
        print("%d check(s) failed" % len(_failures))
        sys.exit(1)
    print("all checks held")
    sys.exit(0)


def skip_unless_tools(*tools, pillow=False):
    missing = [tool for tool in tools if not shutil.which(tool)]
    if pillow:
        try:
            import PIL  # noqa: F401
        except ImportError:
            missing.append("Pillow (python3-pil)")
    if missing:
        print("skipped: not installed:", " ".join(missing))
        sys.exit(SKIP)


def arguments(extra=None):
    """The command line every check takes from CMake."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--demo", required=True, help="the quillmere binary")
    parser.add_argument("--xwin", required=True, help="our X client")
    parser.add_argument("--out", required=True, help="folder for screenshots and logs")
    if extra:
        extra(parser)
    args = parser.parse_args()
    args.demo, args.xwin, args.out = map(os.path.abspath, (args.demo, args.xwin, args.out))
    os.makedirs(args.out, exist_ok=True)
    return args


# --- the X server --------------------------------------------------------

# Xvfb takes its display's lock file only when it is not told -displayfd,
# and a server started on a number in use removes the socket of the one
# already there before it gives up: so servers get plain numbers (the lock
# file makes the second of two on one number give up before it touches
# anything) and are started one at a time, by every check and by
# scripts/test alike.
XVFB_START_LOCK = "/tmp/quillmere-xvfb-start.lock"


def accepts_clients(number):
    probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        probe.connect("/tmp/.X11-unix/X%d" % number)
        return True
    except OSError:
        return False
    finally:
        probe.close()


def start_xvfb(width=1024, height=768):
    """Starts Xvfb on the first free display from :300 on (above the numbers
    the test script and people pick by hand); returns the process and the
    display name."""
    with open(XVFB_START_LOCK, "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        for number in range(300, 600):
            if (os.path.exists("/tmp/.X%d-lock" % number)
                    or os.path.exists("/tmp/.X11-unix/X%d" % number)):
                continue
            server = subprocess.Popen(
                ["Xvfb", ":%d" % number, "-screen", "0", "%dx%dx24" % (width, height),
                 "-nolisten", "tcp"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 30
            while server.poll() is None and time.monotonic() < deadline:
                if accepts_clients(number):
                    return server, ":%d" % number
                time.sleep(0.02)
            stop(server)
    raise RuntimeError("no free X display number")


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


# --- the demo and its window ---------------------------------------------

def start_demo(args, workdir, wrapper=(), env=None, width=1024, height=768):
    """Starts Xvfb and the demo (behind wrapper, e.g. apitrace) in workdir.
    Its standard output and error go to files in workdir. The session is a
    plain record: the X server, the demo process, its window."""
    session = types.SimpleNamespace()
    session.args = args
    session.server, session.display = start_xvfb(width, height)
    session.env = dict(os.environ, DISPLAY=session.display)
    session.env.pop("XAUTHORITY", None)
    if env:
        session.env.update(env)
    session.stdout_path = os.path.join(workdir, "stdout.txt")
    session.stderr_path = os.path.join(workdir, "stderr.txt")
    with open(session.stdout_path, "wb") as out, open(session.stderr_path, "wb") as err:
        session.demo = subprocess.Popen(list(wrapper) + [args.demo], cwd=workdir,
                                        env=session.env, stdout=out, stderr=err)
    session.window = None
    return session


def xwin(session, *command, timeout=30):
    """Runs our X client against the session's display; its output."""
    result = subprocess.run([session.args.xwin, "-t", str(timeout)] + [str(c) for c in command],
                            env=session.env, capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError("quillmere_xwin %s: %s" % (" ".join(map(str, command)),
                                                      result.stderr.strip()))
    return result.stdout.strip()


def find_window(session, timeout=60):
    """Waits until the window titled Quillmere is mapped; gives up early
    when the demo has ended."""
    last_error = None
    for _ in range(timeout):
        if session.demo.poll() is not None:
            stdout, stderr = output(session)
            raise RuntimeError("the demo ended with status %d before its window was mapped:\n%s%s"
                               % (session.demo.returncode, stdout, stderr))
        try:
            session.window = xwin(session, "find", TITLE, timeout=1)
            return session.window
        except RuntimeError as error:
            last_error = error
    raise RuntimeError("no window titled %s after %d seconds (%s)" % (TITLE, timeout, last_error))


def geometry(session):
    x, y, width, height = map(int, xwin(session, "geometry", session.window).split())
    return x, y, width, height


def bring_on_screen(session):
    """With no window manager the window sits at (-1, -1); a window wholly
    off-screen gets no frames, so a 1-pixel-high one must be moved first."""
    xwin(session, "move", session.window, 0, 0)


def close_window(session, timeout=60):
    """Closes the window as a window manager does and waits for the demo to
    end; its exit status."""
    xwin(session, "close", session.window)
    try:
        return session.demo.wait(timeout)
    except subprocess.TimeoutExpired:
        stop(session.demo)
        return None


def output(session):
    with open(session.stdout_path, "rb") as out:
        stdout = out.read().decode("latin-1")
    with open(session.stderr_path, "rb") as err:
        stderr = err.read().decode("latin-1")
    return stdout, stderr


def end(session):
    """Stops whatever still runs of the session."""
    stop(session.demo)
    stop(session.server)


# --- pictures --------------------------------------------------------------

def screenshot(session, path):
    """The Xvfb screen (xwd reads it, ImageMagick converts it) cut to the
    window; saved as a PNG at path and returned as a Pillow image."""
    from PIL import Image
    x, y, width, height = geometry(session)
    dump = subprocess.run(["xwd", "-root", "-silent", "-display", session.display],
                          env=session.env, capture_output=True, check=True).stdout
    screen_path = path + ".screen.png"
    subprocess.run([IMAGEMAGICK, "xwd:-", "png:" + screen_path], input=dump, check=True)
    window = Image.open(screen_path).convert("RGB").crop(
        (max(x, 0), max(y, 0), x + width, y + height))
    os.remove(screen_path)
    window.save(path)
    return window


def write_texture(path, width, height, pixel):
    """Writes a 24-bit BMP with the 40-byte header through ImageMagick, from
    a PPM of pixel(x, y) -> (r, g, b), rows top first."""
    rows = bytearray()
    for y in range(height):
        for x in range(width):
            rows += bytes(pixel(x, y))
    ppm = path + ".ppm"
    with open(ppm, "wb") as out:
        out.write(b"P6\n%d %d\n255\n" % (width, height) + rows)
    subprocess.run([IMAGEMAGICK, ppm, "-type", "TrueColor", "-define", "bmp:format=bmp3",
                    "BMP3:" + path], check=True)
    os.remove(ppm)
    with open(path, "rb") as bmp:
        header = bmp.read(30)
    # A BMP3 file, 40-byte information header, 24 bits per pixel.
    assert header[:2] == b"BM" and header[14] == 40 and header[28] == 24, path


def scratch_folder(args, name):
    """A fresh folder under the output folder for one run."""
    path = os.path.join(args.out, name)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def shipped_texture():
    """assets/texture.bmp, the default texture the demo ships with."""
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "assets",
                        "texture.bmp")
