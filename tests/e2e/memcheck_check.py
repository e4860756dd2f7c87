"""Valgrind's memcheck over a short run of the demo: set-up with the
shipped texture, a resize, a few frames, and the exit through the window's
close, so the readers, the registry, the callbacks and OnExit all run under
it. The check fails on any report whose stack reaches our sources; the
libraries' own reports are suppressed (memcheck.supp) or listed only.

Mesa's softpipe driver draws here: llvmpipe compiles its shaders with LLVM
at start, which under valgrind takes half a minute on a machine whose
shader cache is empty. The window is made small so that each frame is
cheap.
"""
import os
import shutil
import xml.etree.ElementTree as ElementTree

from e2e_support import (arguments, check, close_window, end, find_window, finish, output,
                         scratch_folder, shipped_texture, skip_unless_tools, start_demo, xwin)

HERE = os.path.dirname(os.path.abspath(__file__))
OUR_FOLDERS = []  # app/, texture/ and image/ of the source tree the demo was built from
SLOW = 180  # seconds for each step under valgrind on a loaded machine


def frames_of(error):
    frames = []
    for frame in error.iter("frame"):
        frames.append({key: (frame.findtext(key) or "") for key in ("fn", "obj", "dir", "file",
                                                                   "line")})
    return frames


def ours(frame):
    return any(frame["dir"] == folder or frame["dir"].startswith(folder + os.sep)
               for folder in OUR_FOLDERS)


def describe(error, frames):
    what = error.findtext("what") or error.findtext("xwhat/text") or ""
    lines = ["%s: %s" % (error.findtext("kind"), what)]
    for frame in frames[:12]:
        where = ("%s/%s:%s" % (frame["dir"], frame["file"], frame["line"]) if frame["file"]
                 else frame["obj"])
        lines.append("    %s (%s)" % (frame["fn"] or "???", where))
    return "\n".join(lines)


def main():
    skip_unless_tools("valgrind", "Xvfb")
    args = arguments(lambda parser: parser.add_argument(
        "--source-root", default=os.path.join(HERE, "..", ".."),
        help="the source tree the demo was built from"))
    root = os.path.abspath(args.source_root)
    OUR_FOLDERS.extend(os.path.join(root, folder) for folder in ("app", "texture", "image"))
    workdir = scratch_folder(args, "memcheck")
    shutil.copy(shipped_texture(), os.path.join(workdir, "texture.bmp"))
    report = os.path.join(workdir, "memcheck.xml")
    valgrind = ["valgrind", "--tool=memcheck", "--leak-check=full",
                "--show-leak-kinds=definite,indirect,possible",
                "--errors-for-leak-kinds=definite,indirect,possible", "--keep-debuginfo=yes",
                "--num-callers=40", "--suppressions=" + os.path.join(HERE, "memcheck.supp"),
                "--xml=yes", "--xml-file=" + report]
    session = start_demo(args, workdir, wrapper=valgrind, env={"GALLIUM_DRIVER": "softpipe"})
    try:
        find_window(session, timeout=SLOW)
        xwin(session, "resize", session.window, 64, 48)
        xwin(session, "wait-frames", session.window, 3, timeout=SLOW)
        status = close_window(session, timeout=SLOW)
    except RuntimeError as error:
        check(False, str(error))
        status = None
    finally:
        end(session)
    check(status == 0, "exit status %r under valgrind, expected 0" % status)
    stdout, _ = output(session)
    check(stdout == "Texture Size=32Kb\n", "printed %r" % stdout)

    if not check(os.path.exists(report), "valgrind wrote no report"):
        finish()
    root = ElementTree.parse(report).getroot()
    others = 0
    for error in root.iter("error"):
        frames = frames_of(error)
        if any(ours(frame) for frame in frames):
            check(False, "memcheck, in our code:\n" + describe(error, frames))
        else:
            others += 1
            print("not ours:\n" + describe(error, frames))
    suppressed = sum(int(pair.findtext("count")) for pair in root.iter("pair"))
    print("memcheck: %d report(s) of the libraries suppressed, %d other(s) listed above"
          % (suppressed, others))
    finish()


if __name__ == "__main__":
    main()
