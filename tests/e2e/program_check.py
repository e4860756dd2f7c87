"""The program as a user meets it: started in a folder, it prints the size
report, opens one 640x480 window titled "Quillmere" showing two teapots,
gets on without a usable texture.bmp, and ends with status 0 when its
window is closed as a window manager closes it.

With --quiet-after-setup it runs under strace instead: texture.bmp is
opened once and closed before the report, and after the report the
program opens no file and writes nothing to its console.
"""
import os
import re
import shutil

from e2e_support import (IMAGEMAGICK, arguments, bring_on_screen, check, close_window, end,
                         find_window, finish, geometry, output, scratch_folder, screenshot,
                         shipped_texture, skip_unless_tools, start_demo, xwin)


def truncated_texture(path):
    """The shipped texture cut off in its pixel rows."""
    with open(shipped_texture(), "rb") as bmp:
        head = bmp.read(1000)
    with open(path, "wb") as out:
        out.write(head)


# name, how texture.bmp is made (None: no file), the report line
CASES = [
    ("shipped texture", lambda path: shutil.copy(shipped_texture(), path), "Texture Size=32Kb"),
    ("no texture.bmp", None, "Texture Size=0Kb"),
    ("truncated texture.bmp", truncated_texture, "Texture Size=0Kb"),
]


def lit_columns(image):
    """How many lit pixels each column of the picture holds."""
    width, height = image.size
    pixels = image.load()
    return [sum(1 for y in range(height) if pixels[x, y] != (0, 0, 0)) for x in range(width)]


def run_case(args, name, make_texture, report):
    workdir = scratch_folder(args, name.replace(" ", "_").replace(".", "_"))
    if make_texture:
        make_texture(os.path.join(workdir, "texture.bmp"))
    session = start_demo(args, workdir)
    try:
        find_window(session)
        _, _, width, height = geometry(session)
        check((width, height) == (640, 480), "%s: window is %dx%d" % (name, width, height))
        bring_on_screen(session)
        xwin(session, "wait-drawn", session.window)
        xwin(session, "wait-frames", session.window, 3)
        shot = screenshot(session, os.path.join(args.out, "%s.png" % workdir.split("/")[-1]))
        columns = lit_columns(shot)
        check(sum(columns[:300]) > 2000 and sum(columns[340:]) > 2000,
              "%s: not a teapot on each side (%d lit pixels left, %d right)"
              % (name, sum(columns[:300]), sum(columns[340:])))
        status = close_window(session)
    finally:
        end(session)
    check(status == 0, "%s: exit status %r after WM_DELETE_WINDOW, expected 0" % (name, status))
    stdout, stderr = output(session)
    lines = stdout.splitlines()
    check(stdout.endswith("\n") and lines and lines[-1] == report,
          "%s: printed %r, expected the report %r last" % (name, stdout, report))
    check(all(line.startswith("[ERROR] ") for line in lines[:-1]),
          "%s: other lines than reader errors before the report: %r" % (name, lines[:-1]))
    check(stderr == "", "%s: wrote %r on standard error" % (name, stderr))


SYSCALL = re.compile(r"^\d+ +(\w+)\((.*)\) += (-?\d+)")


def quiet_after_setup(args):
    """Under strace with Mesa's shader cache off (otherwise Mesa itself reads
    its cache files while drawing)."""
    skip_unless_tools("strace")
    workdir = scratch_folder(args, "strace")
    shutil.copy(shipped_texture(), os.path.join(workdir, "texture.bmp"))
    log = os.path.join(workdir, "strace.log")
    session = start_demo(args, workdir, env={"MESA_SHADER_CACHE_DISABLE": "true"},
                         wrapper=["strace", "-f", "-qq", "-o", log,
                                  "-e", "trace=open,openat,creat,close,write"])
    try:
        find_window(session)
        xwin(session, "wait-frames", session.window, 3)
        xwin(session, "resize", session.window, 800, 300)
        xwin(session, "wait-frames", session.window, 3)
        status = close_window(session)
    finally:
        end(session)
    check(status == 0, "exit status %r, expected 0" % status)
    texture_fd, closed, reported = None, False, False
    opened = 0
    with open(log) as lines:
        for line in lines:
            match = SYSCALL.match(line)
            if not match:
                continue
            call, call_args, result = match.group(1), match.group(2), int(match.group(3))
            if reported:
                check(not call.startswith("open") and call != "creat",
                      "after the report: %s" % line.strip())
                check(not (call == "write" and call_args.split(",")[0] in ("1", "2")),
                      "printed after the report: %s" % line.strip())
            elif call.startswith("open") and '"texture.bmp"' in call_args:
                opened += 1
                texture_fd = result
            elif call == "close" and texture_fd is not None and call_args == str(texture_fd):
                closed = True
            elif call == "write" and call_args.startswith('1, "Texture Size='):
                reported = True
    check(reported, "no report written")
    check(opened == 1, "texture.bmp opened %d times before the report, expected once" % opened)
    check(closed, "texture.bmp still open when the report was written")


def main():
    skip_unless_tools("Xvfb", "xwd", IMAGEMAGICK, pillow=True)
    args = arguments(lambda parser: parser.add_argument("--quiet-after-setup",
                                                        action="store_true"))
    try:
        if args.quiet_after_setup:
            quiet_after_setup(args)
        else:
            for name, make_texture, report in CASES:
                run_case(args, name, make_texture, report)
    except RuntimeError as error:
        check(False, str(error))
    finish()


if __name__ == "__main__":
    main()
