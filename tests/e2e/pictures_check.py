"""What the demo shows on screen, read from screenshots of its Xvfb.

--part layout   a black window of 640x480 with two separate lit teapots,
                one each side of the centre, the right one the left one
                moved 3 units to the right; the texture's pattern on both
                (against a run without texture.bmp, smoothly shaded grey)
--part motion   frames apart, the teapots change and the background does
                not; on a texture whose red and green encode s and t, the
                right teapot's image slides along s (t stays) and the left
                one's turns (t changes)
--part resize   at 800x300 the teapots keep their proportions (the aspect
                follows the window); a window 1 pixel high goes on drawing,
                and back at 640x480 the picture is the first one again

The screenshots stay in the screenshots folder of the build.
"""
import math
import os
import shutil

from e2e_support import (IMAGEMAGICK, arguments, bring_on_screen, check, close_window, end,
                         find_window, finish, output, scratch_folder, screenshot,
                         shipped_texture, skip_unless_tools, start_demo, write_texture, xwin)

def pixels_per_unit(height):
    """One unit of eye space at the teapots' depth (10), in pixels of a
    window that many pixels high, for the 45-degree field of view."""
    return height / 2 / (10 * math.tan(math.radians(22.5)))


TEAPOT_SPACING = 3.0  # the teapots sit at x = -1.5 and x = +1.5


# --- reading pictures -------------------------------------------------------

def lit_mask(image, threshold=0):
    """The set of (x, y) whose brightest channel exceeds threshold."""
    width, height = image.size
    data = image.load()
    return {(x, y) for y in range(height) for x in range(width) if max(data[x, y]) > threshold}


def components(mask):
    """8-connected parts of a pixel set, largest first."""
    left = set(mask)
    parts = []
    while left:
        seed = left.pop()
        part, todo = {seed}, [seed]
        while todo:
            x, y = todo.pop()
            for dx in (-1, 0, 1):
                for dy in (-1, 0, 1):
                    neighbour = (x + dx, y + dy)
                    if neighbour in left:
                        left.remove(neighbour)
                        part.add(neighbour)
                        todo.append(neighbour)
        parts.append(part)
    return sorted(parts, key=len, reverse=True)


def box(part):
    xs = [p[0] for p in part]
    ys = [p[1] for p in part]
    return min(xs), min(ys), max(xs), max(ys)


def centroid(part):
    return (sum(p[0] for p in part) / len(part), sum(p[1] for p in part) / len(part))


def teapots(image, where):
    """The two teapots of an untextured picture, left one first: its only
    two lit parts, since grey shading never reaches black. Anything else
    lit, a background not black included, makes more parts or fewer."""
    parts = components(lit_mask(image))
    check(len(parts) == 2, "%s: %d separate lit parts (sizes %s), expected 2 teapots"
          % (where, len(parts), [len(p) for p in parts[:5]]))
    if len(parts) < 2:
        return None, None
    return tuple(sorted(parts[:2], key=lambda p: centroid(p)[0]))


def check_pair(left, right, width, height, where):
    """Mirror-like: the right teapot is the left one moved by the spacing,
    with the pair around the centre line."""
    spacing = TEAPOT_SPACING * pixels_per_unit(height)
    lb, rb = box(left), box(right)
    print("%s: left teapot %s, right teapot %s, expected %.1f pixels apart"
          % (where, lb, rb, spacing))
    check(centroid(left)[0] < width / 2 < centroid(right)[0],
          "%s: teapots not left and right of the centre: %s %s" % (where, lb, rb))
    check(abs((rb[0] - lb[0]) - spacing) <= 3 and abs((rb[2] - lb[2]) - spacing) <= 3,
          "%s: right teapot %s is not the left one %s moved by %.1f pixels"
          % (where, rb, lb, spacing))
    check(abs(rb[1] - lb[1]) <= 1 and abs(rb[3] - lb[3]) <= 1,
          "%s: teapots at different heights: %s %s" % (where, lb, rb))
    moved = {(x + round(spacing), y) for x, y in left}
    overlap = len(moved & right) / len(moved | right)
    check(overlap > 0.9, "%s: right teapot covers %.2f of the moved left one" % (where, overlap))
    middle = (centroid(left)[0] + centroid(right)[0]) / 2
    check(abs(middle - width / 2) < 0.25 * pixels_per_unit(height),
          "%s: pair centred at x=%.1f in a window %d wide" % (where, middle, width))


def colour_spread(image, part):
    """Share of a teapot's pixels whose channels differ by more than 40
    (grey shading has none), and share of neighbours left and right that
    differ in colour, not only in brightness (a pattern's edges; shading,
    however steep, changes brightness only)."""
    data = image.load()
    coloured = sum(1 for x, y in part if max(data[x, y]) - min(data[x, y]) > 40)

    def hue(pixel):
        total = max(1, sum(pixel))
        return [v / total for v in pixel]

    pairs = [(data[x, y], data[x + 1, y]) for x, y in part
             if (x + 1, y) in part and sum(data[x, y]) > 60 and sum(data[x + 1, y]) > 60]
    edges = sum(1 for a, b in pairs if sum(abs(u - v) for u, v in zip(hue(a), hue(b))) > 0.15)
    return coloured / len(part), edges / max(1, len(pairs))


# --- runs -------------------------------------------------------------------

def run(args, name, texture, actions):
    """Starts the demo in a fresh folder holding texture (a path, a
    function writing it, or None), brings its window on screen, waits for
    frames, calls actions(session) and closes the window."""
    workdir = scratch_folder(args, name)
    target = os.path.join(workdir, "texture.bmp")
    if callable(texture):
        texture(target)
    elif texture:
        shutil.copy(texture, target)
    session = start_demo(args, workdir)
    try:
        find_window(session)
        bring_on_screen(session)
        xwin(session, "wait-drawn", session.window)
        xwin(session, "wait-frames", session.window, 3)
        result = actions(session)
        status = close_window(session)
    finally:
        end(session)
    check(status == 0, "%s: exit status %r, expected 0" % (name, status))
    stdout, _ = output(session)
    return result, stdout


def shot(args, session, name):
    return screenshot(session, os.path.join(args.shots, name + ".png"))


def layout(args):
    plain, stdout = run(args, "untextured", None, lambda s: shot(args, s, "untextured"))
    check(stdout == "Texture Size=0Kb\n", "untextured run printed %r" % stdout)
    textured, _ = run(args, "textured", shipped_texture(), lambda s: shot(args, s, "textured"))
    check(plain.size == (640, 480) and textured.size == (640, 480),
          "window pictures of %s and %s, expected 640x480" % (plain.size, textured.size))
    left, right = teapots(plain, "untextured")
    if not left:
        return
    check_pair(left, right, 640, 480, "untextured")
    # The textured picture: black wherever the untextured one is, and the
    # pattern on both teapots.
    teapot_pixels = left | right
    stray = [p for p in lit_mask(textured) if p not in teapot_pixels]
    check(not stray, "textured run lights %d pixels off the teapots, e.g. %s"
          % (len(stray), stray[:3]))
    for side, part in (("left", left), ("right", right)):
        plain_colour, plain_edges = colour_spread(plain, part)
        colour, edges = colour_spread(textured, part)
        print("%s teapot: coloured %.3f / %.3f, colour edges %.3f / %.3f (untextured / textured)"
              % (side, plain_colour, colour, plain_edges, edges))
        check(plain_colour == 0 and plain_edges == 0,
              "untextured %s teapot not smoothly grey: coloured %.3f, colour edges %.3f"
              % (side, plain_colour, plain_edges))
        check(colour > 0.3 and edges > 0.015,
              "no pattern on the textured %s teapot: coloured %.3f, colour edges %.3f"
              % (side, colour, edges))


# A picture whose red says s and whose green says t, blue full: the lit
# colour scales all three alike, so red/blue and green/blue give back the
# texture coordinates on screen.
RAMP = 128


def ramp_texture(path):
    write_texture(path, RAMP, RAMP,
                  lambda x, y: (x * 255 // (RAMP - 1), (RAMP - 1 - y) * 255 // (RAMP - 1), 255))


def coordinates(image, part):
    """(s, t) modulo 1 of each well-lit pixel of a teapot."""
    data = image.load()
    found = {}
    for p in part:
        r, g, b = data[p]
        if b >= 80:
            found[p] = (r / b, g / b)
    return found


def wrapped(d):
    return (d + 0.5) % 1.0 - 0.5


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def movement(first, second, part):
    """Per teapot: the median change of s, the share of pixels whose s
    changed by that median (a rigid slide), and the median size of the
    change of t."""
    a, b = coordinates(first, part), coordinates(second, part)
    common = [p for p in a if p in b]
    ds = [wrapped(b[p][0] - a[p][0]) for p in common]
    dt = [abs(wrapped(b[p][1] - a[p][1])) for p in common]
    # The circular median: the candidate change most pixels agree with.
    centre = max((wrapped(c / 100.0) for c in range(100)),
                 key=lambda c: sum(1 for d in ds if abs(wrapped(d - c)) < 0.05))
    rigid = sum(1 for d in ds if abs(wrapped(d - centre)) < 0.05) / len(ds)
    return centre, rigid, median(dt)


def motion(args):
    # Frames apart on the shipped texture: the teapots change, the rest
    # stays black. A slide by a whole number of images looks like none, so
    # there are three pictures, and each teapot must change between some two.
    def three_shots(session):
        pictures = [shot(args, session, "motion-1")]
        for k in (2, 3):
            xwin(session, "wait-change", session.window, 3)
            xwin(session, "wait-frames", session.window, 10 * k)
            pictures.append(shot(args, session, "motion-%d" % k))
        return pictures

    pictures, _ = run(args, "motion", shipped_texture(), three_shots)
    lit = set().union(*(lit_mask(p) for p in pictures))
    parts = [p for p in components(lit) if len(p) > 500]
    zones = [box(p) for p in parts]
    inside = lambda x, y: any(z[0] - 2 <= x <= z[2] + 2 and z[1] - 2 <= y <= z[3] + 2
                              for z in zones)
    background = [(x, y) for y in range(480) for x in range(640) if not inside(x, y)]
    stray = [p for p in background if any(picture.getpixel(p) != (0, 0, 0)
                                          for picture in pictures)]
    check(len(zones) == 2 and not stray,
          "background changed or lit: %d teapot zones, %d stray pixels" % (len(zones), len(stray)))
    for part in parts[:2]:
        changed = max(sum(1 for p in part if a.getpixel(p) != b.getpixel(p))
                      for a, b in zip(pictures, pictures[1:]))
        check(changed > 0.1 * len(part), "teapot at %s: at most %d of %d pixels changed"
              % (box(part), changed, len(part)))

    # On the ramp texture: four pictures 20 or more frames apart. The
    # teapot geometry comes from an untextured run. A slide by a whole
    # number of images looks like none, and on a loaded machine the idle
    # calls a frame can settle at a steady count, so the gaps differ.
    plain, _ = run(args, "motion-untextured", None, lambda s: shot(args, s, "motion-untextured"))
    left, right = teapots(plain, "untextured")
    if not left:
        return

    def series(session):
        pictures = [shot(args, session, "ramp-1")]
        for gap in (20, 27, 35):
            xwin(session, "wait-frames", session.window, gap)
            pictures.append(shot(args, session, "ramp-%d" % (len(pictures) + 1)))
        return pictures

    pictures, _ = run(args, "ramp", ramp_texture, series)
    slid = turned = False
    for k in range(len(pictures) - 1):
        a, b = pictures[k], pictures[k + 1]
        shift, rigid, t_change = movement(a, b, right)
        left_shift, left_rigid, left_t_change = movement(a, b, left)
        print("pictures %d-%d: right ds %.3f rigid %.2f |dt| %.3f; left ds %.3f rigid %.2f "
              "|dt| %.3f" % (k + 1, k + 2, shift, rigid, t_change, left_shift, left_rigid,
                             left_t_change))
        check(rigid > 0.8 and t_change < 0.03,
              "pictures %d-%d: the right teapot's image did not slide along s alone "
              "(%.2f of pixels moved by %.3f in s, median change of t %.3f)"
              % (k + 1, k + 2, rigid, shift, t_change))
        slid = slid or abs(shift) > 0.05
        turned = turned or (left_t_change > 0.05 and left_rigid < 0.8)
    check(slid, "the right teapot's image never moved")
    check(turned, "the left teapot's image never turned")


def resize(args):
    def sizes(session):
        pictures = [shot(args, session, "resize-640x480")]
        xwin(session, "resize", session.window, 800, 300)
        xwin(session, "wait-frames", session.window, 5)
        pictures.append(shot(args, session, "resize-800x300"))
        # Nothing to see at 1 pixel high, but the frames go on.
        xwin(session, "resize", session.window, 640, 1)
        xwin(session, "wait-frames", session.window, 5)
        xwin(session, "resize", session.window, 640, 480)
        xwin(session, "wait-frames", session.window, 5)
        pictures.append(shot(args, session, "resize-back"))
        return pictures

    (first, wide, back), _ = run(args, "resize", None, sizes)
    check(wide.size == (800, 300), "resized picture is %s" % (wide.size,))
    left, right = teapots(first, "640x480")
    wide_left, wide_right = teapots(wide, "800x300")
    if not (left and wide_left):
        return
    check_pair(wide_left, wide_right, 800, 300, "800x300")
    scale = 300 / 480
    for side, before, after in (("left", left, wide_left), ("right", right, wide_right)):
        b, a = box(before), box(after)
        bw, bh, aw, ah = b[2] - b[0] + 1, b[3] - b[1] + 1, a[2] - a[0] + 1, a[3] - a[1] + 1
        check(abs(aw - bw * scale) <= 3 and abs(ah - bh * scale) <= 3,
              "%s teapot %dx%d at 640x480 became %dx%d at 800x300, expected %.0fx%.0f"
              % (side, bw, bh, aw, ah, bw * scale, bh * scale))
    check(list(back.getdata()) == list(first.getdata()),
          "back at 640x480 after 1 pixel high, the picture is not the first one")


def main():
    skip_unless_tools("Xvfb", "xwd", IMAGEMAGICK, pillow=True)

    def options(parser):
        parser.add_argument("--part", choices=["layout", "motion", "resize"], required=True)
        parser.add_argument("--shots", required=True, help="folder for the screenshots")

    args = arguments(options)
    os.makedirs(args.shots, exist_ok=True)
    try:
        {"layout": layout, "motion": motion, "resize": resize}[args.part](args)
    except RuntimeError as error:
        check(False, str(error))
    finish()


if __name__ == "__main__":
    main()
