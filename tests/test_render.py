import json
import re
import typing
from pathlib import Path

import numpy as np
import pytest
import vtk

from children import render as render_children
from pictures import block_grid, png_pixels, window_pixels
from vorlan.render import Shot, render_pngs
from vorlan.scene import Scene
from vorlan.settings import DisplaySettings

WHITE, BLACK = (1.0, 1.0, 1.0), (0.0, 0.0, 0.0)
STRIP = 0.85  # where the colour-bar strip begins, as a fraction of the width


@pytest.fixture
def scene():
    return Scene(block_grid())


def shot(scene, path, array="p", background=WHITE, log=None):
    def prepare():
        scene.show(array, DisplaySettings(background=background))
        scene.fit_camera()
        if log is not None:
            log.append(path)

    return (prepare, path)


def differs_from(rgb, background):
    return np.abs(rgb - np.array(background) * 255).max(axis=-1) > 30


def saturated(rgb):
    """Pixels of a colour map's colours: neither grey nor the plain surface's pale blue."""
    return rgb.max(axis=-1) - rgb.min(axis=-1) > 60


def test_shot_is_a_pair_of_a_preparing_callable_and_a_path():
    assert Shot == typing.Tuple[typing.Callable[[], None], typing.Union[str, Path]]


@pytest.mark.parametrize("size", [{"width": 320, "height": 240}, {}], ids=["320x240", "default"])
def test_image_has_the_asked_size_and_shows_the_part(tmp_path, scene, size):
    written = render_pngs(scene, [shot(scene, tmp_path / "p.png")], **size)
    assert written == [str(tmp_path / "p.png")]
    rgb = png_pixels(tmp_path / "p.png")
    assert rgb.shape[:2] == (size.get("height", 900), size.get("width", 1200))
    assert differs_from(rgb, WHITE).mean() > 0.05


def test_coloured_shot_has_a_colour_bar_strip_and_a_plain_one_has_none(tmp_path, scene):
    shots = [shot(scene, tmp_path / "coloured.png"), shot(scene, tmp_path / "plain.png", array=None)]
    render_pngs(scene, shots, width=400, height=300)
    coloured, plain = png_pixels(tmp_path / "coloured.png"), png_pixels(tmp_path / "plain.png")
    strip = int(400 * STRIP) + 1
    assert saturated(coloured[:, strip:]).mean() > 0.05
    assert saturated(coloured[:, :strip]).mean() > 0.05
    assert not saturated(plain).any()
    assert differs_from(plain, WHITE).mean() > 0.05


def test_second_of_two_shots_with_one_path_is_the_one_on_disk(tmp_path, scene):
    path = tmp_path / "same.png"
    shots = [shot(scene, path, background=BLACK), shot(scene, path, background=WHITE)]
    assert render_pngs(scene, shots, width=200, height=150) == [str(path)] * 2
    corner = png_pixels(path)[0, 0]
    assert not differs_from(corner, WHITE)


def test_paths_are_written_unchanged_and_returned_as_text(tmp_path, scene, monkeypatch):
    monkeypatch.chdir(tmp_path)
    made_after_prepare = []

    def check_directory_is_missing():
        made_after_prepare.append(not (tmp_path / "new").exists())

    def prepare_in_new_directory():
        check_directory_is_missing()
        scene.show("u", DisplaySettings())

    shots = [shot(scene, "picture"), (prepare_in_new_directory, Path("new/dir/x.PNG")), [shot(scene, "a.b")[0], "a.b"]]
    written = render_pngs(scene, iter(shots), width=64, height=48)
    assert written == ["picture", "new/dir/x.PNG", "a.b"]
    assert all(type(text) is str for text in written)
    assert made_after_prepare == [True]
    assert sorted(p.name for p in tmp_path.rglob("*") if p.is_file()) == ["a.b", "picture", "x.PNG"]
    assert png_pixels("picture").shape == (48, 64, 3)


def test_no_shots_write_nothing(tmp_path, scene):
    assert render_pngs(scene, []) == []
    assert render_pngs(scene, iter(())) == []
    assert list(tmp_path.iterdir()) == []


def test_lazy_shots_are_asked_for_after_the_previous_image_was_written(tmp_path, scene):
    def shots():
        yield shot(scene, tmp_path / "1.png")
        assert (tmp_path / "1.png").is_file()
        yield shot(scene, tmp_path / "2.png")

    assert render_pngs(scene, shots(), width=64, height=48) == [str(tmp_path / n) for n in ("1.png", "2.png")]


def test_an_error_in_a_shot_propagates_and_keeps_the_earlier_files(tmp_path, scene):
    def fail():
        raise RuntimeError("third")

    log = []
    shots = [shot(scene, tmp_path / f"{i}/s.png", log=log) for i in range(5)]
    shots[2] = (fail, tmp_path / "2/s.png")
    with pytest.raises(RuntimeError, match="third"):
        render_pngs(scene, shots, width=64, height=48)
    assert sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*")) == ["0", "0/s.png", "1", "1/s.png"]
    assert len(log) == 2

    # The window left behind unfinalised does not spoil the next call with the same scene.
    render_pngs(scene, [shot(scene, tmp_path / "again.png")], width=64, height=48)
    assert differs_from(png_pixels(tmp_path / "again.png"), WHITE).mean() > 0.05


def test_a_png_that_cannot_be_written_raises_with_its_path(tmp_path, scene, monkeypatch):
    monkeypatch.chdir(tmp_path)
    Path("taken.png").mkdir()
    with pytest.raises(OSError) as raised:
        render_pngs(scene, [shot(scene, "first.png"), shot(scene, "taken.png")], width=64, height=48)
    assert raised.value.args == ("Failed to write taken.png",)
    assert Path("first.png").is_file()


@pytest.mark.parametrize(
    "bad_shot, error, text",
    [
        (lambda s: (s,), ValueError, "not enough values to unpack (expected 2, got 1)"),
        (lambda s: (s, "x.png", "extra"), ValueError, "too many values to unpack (expected 2)"),
        (lambda s: 3, TypeError, None),
        (lambda s: (s, None), TypeError, None),
    ],
    ids=["one item", "three items", "not a pair", "no path"],
)
def test_malformed_shots_raise(tmp_path, scene, bad_shot, error, text):
    prepare = shot(scene, "unused")[0]
    with pytest.raises(error) as raised:
        render_pngs(scene, [bad_shot(prepare)], width=64, height=48)
    if text is not None:
        assert str(raised.value) == text
    assert list(tmp_path.iterdir()) == []


def test_size_is_keyword_only(tmp_path, scene):
    with pytest.raises(TypeError):
        render_pngs(scene, [shot(scene, tmp_path / "x.png")], 800)
    assert list(tmp_path.iterdir()) == []


# --- one render per shot, sizes that cannot be rendered, names and writes ---------------------


def test_each_shot_is_rendered_once_during_its_own_shot(tmp_path, scene):
    """At every render of the window: the shot last prepared, and the pictures written so far."""
    prepared, renders = [], []

    def record_render(*_):
        renders.append((prepared[-1], sorted(path.name for path in tmp_path.iterdir())))

    def prepare_shot(i, prepare):
        def run():
            prepare()
            if not prepared:
                scene.renderer.GetRenderWindow().AddObserver("StartEvent", record_render)
            prepared.append(i)

        return run

    shots = []
    for i in range(3):
        prepare, path = shot(scene, tmp_path / f"{i}.png")
        shots.append((prepare_shot(i, prepare), path))
    render_pngs(scene, shots, width=64, height=48)
    assert renders == [(0, []), (1, ["0.png"]), (2, ["0.png", "1.png"])]


def test_one_render_gives_the_pixels_of_a_render_read_by_a_rerendering_filter(tmp_path):
    """The frame read back is the one `render_pngs` rendered: the same as when the image filter
    renders the window again before reading it, as it does unless told not to."""
    settings = DisplaySettings(background=(0.1, 0.2, 0.3), background_top=(0.9, 0.9, 1.0), edges=True)
    ours = Scene(block_grid())

    def prepare():
        ours.show("u", settings, warp_array="u", component=2)
        ours.fit_camera(azimuth=30, elevation=20)

    render_pngs(ours, [(prepare, tmp_path / "once.png")], width=320, height=240)

    theirs = Scene(block_grid())
    window = vtk.vtkRenderWindow()
    window.SetOffScreenRendering(1)
    theirs.attach(window)
    window.SetSize(320, 240)
    theirs.show("u", settings, warp_array="u", component=2)
    theirs.fit_camera(azimuth=30, elevation=20)
    window.Render()
    twice = window_pixels(window)
    window.Finalize()

    once = png_pixels(tmp_path / "once.png")
    assert saturated(once).mean() > 0.05
    np.testing.assert_array_equal(once, twice)


@pytest.mark.parametrize("side", ["width", "height"])
@pytest.mark.parametrize(
    "value, error, text",
    [
        (0, ValueError, "must be at least 1 pixel, got 0"),
        (-3, ValueError, "must be at least 1 pixel, got -3"),
        (True, TypeError, "must be an integer, got True"),
        (64.0, TypeError, "must be an integer, got 64.0"),
        ("64", TypeError, "must be an integer, got '64'"),
        (None, TypeError, "must be an integer, got None"),
    ],
)
def test_sizes_that_are_no_pixel_counts_are_refused(tmp_path, scene, side, value, error, text):
    size = {"width": 64, "height": 48, side: value}
    with pytest.raises(error) as raised:
        render_pngs(scene, [shot(scene, tmp_path / "x.png")], **size)
    assert str(raised.value) == f"{side} {text}"
    assert list(tmp_path.iterdir()) == []


def test_a_numpy_integer_is_a_size(tmp_path, scene):
    render_pngs(scene, [shot(scene, tmp_path / "x.png")], width=np.int64(64), height=np.int32(48))
    assert png_pixels(tmp_path / "x.png").shape == (48, 64, 3)


def test_pictures_too_large_are_refused_before_rendering(isolated, tmp_path):
    """Each case ran into a crash or a black picture; the memory case runs under an address-space
    limit that leaves about 300 MB, which an 8000 x 8000 picture (some 4 GB) does not fit."""
    cases = [
        ("10**6, 10**6", "", "ValueError: A picture of 1000000 x 1000000 pixels is larger than VTK renders"),
        ("2**31, 1", "", "ValueError: A picture of 2147483648 x 1 pixels is larger than VTK renders"),
        ("100_000, 8", "", "ValueError: A picture of 100000 x 8 pixels is larger than OpenGL renders here"),
        ("8000, 8000", "limit_address_space()",
         "MemoryError: A picture of 8000 x 8000 pixels needs 3.8 GiB of memory, more than the "),
    ]
    for size, setup, expected in cases:
        done = isolated(f"""
            import resource, vtk
            from vorlan.render import render_pngs
            from vorlan.scene import Scene

            def limit_address_space():
                used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
                resource.setrlimit(resource.RLIMIT_AS, (used + 300 * 2**20, resource.RLIM_INFINITY))

            {setup}
            width, height = {size}
            try:
                render_pngs(Scene(vtk.vtkUnstructuredGrid()), [(lambda: None, {str(tmp_path / "big.png")!r})],
                            width=width, height=height)
            except Exception as error:
                print(f"{{type(error).__name__}}: {{error}}")
        """)
        assert done.returncode == 0, (size, done.stderr[-2000:])
        assert done.stdout.startswith(expected), (size, done.stdout)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("name", ["a\0b.png", "new\0dir/x.png"])
def test_a_nul_in_a_shot_path_is_refused_before_anything_is_written(tmp_path, scene, name):
    with pytest.raises(ValueError, match="embedded null byte"):
        render_pngs(scene, [shot(scene, str(tmp_path / name))], width=64, height=48)
    assert list(tmp_path.iterdir()) == []


def test_a_png_write_that_fails_keeps_the_file_that_stood_there(isolated, tmp_path):
    target = tmp_path / "kept.png"
    target.write_bytes(b"an older, good picture")
    done = isolated(f"""
        import resource, signal
        from pictures import block_grid
        from vorlan.render import render_pngs
        from vorlan.scene import Scene
        from vorlan.settings import DisplaySettings

        scene = Scene(block_grid())
        # Writes past 200 bytes (the picture takes some 2 kB) fail with EFBIG instead of ending
        # the process.
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (200, 200))
        try:
            render_pngs(scene, [(lambda: scene.show(None, DisplaySettings()), {str(target)!r})],
                        width=320, height=240)
        except OSError as error:
            print(error.args)
    """)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == repr((f"Failed to write {target}",))
    assert target.read_bytes() == b"an older, good picture"
    assert list(tmp_path.iterdir()) == [target]


# --- the scene as render_pngs leaves it -----------------------------------------------------------


@pytest.mark.parametrize("case", sorted(render_children.CASES))
def test_the_scene_is_left_where_it_was_in_any_order_of_calls(isolated, tmp_path, case):
    """Each case crashed the process (in vtkRendererCollection::Render, on VTK 9.6 and 9.7) before
    render_pngs put the scene's renderers back: it runs alone in a child process."""
    done = isolated(module="children.render", args=(case, tmp_path), timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    checks = json.loads(done.stdout.splitlines()[-1])
    assert checks and [check for check, held in checks.items() if not held] == []


def test_renderers_of_an_unattached_scene_are_in_the_window_only_during_the_call(tmp_path, scene):
    windows = []

    def prepare():
        scene.show("p", DisplaySettings())
        windows.append((scene.renderer.GetRenderWindow(), scene.colorbar_renderer.GetRenderWindow()))

    render_pngs(scene, [(prepare, tmp_path / "a.png")], width=64, height=48)
    (main, bar), = windows
    assert main is bar and main is not None and main.GetOffScreenRendering()
    assert scene.renderer.GetRenderWindow() is None and scene.colorbar_renderer.GetRenderWindow() is None
    assert main.GetRenderers().GetNumberOfItems() == 0


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda s, p: render_pngs(None, []), "scene must be a vorlan.scene.Scene, got None"),
        (lambda s, p: render_pngs(s.grid, []), "scene must be a vorlan.scene.Scene, got a vtkUnstructuredGrid"),
        (lambda s, p: render_pngs(s, 3), "shots must be an iterable of (prepare, output_png) pairs, got 3"),
        (lambda s, p: render_pngs(s, None), "shots must be an iterable of (prepare, output_png) pairs, got None"),
        (lambda s, p: render_pngs(s, [shot(s, p), 7]), "shots[1] must be a pair (prepare, output_png), got 7"),
        (lambda s, p: render_pngs(s, [("draw", p)]), "prepare of shots[0] must be callable, got 'draw'"),
        (lambda s, p: render_pngs(s, [(lambda: None, None)]), "output_png of shots[0] must be a str or os.PathLike, "
                                                            "got None"),
        (lambda s, p: render_pngs(s, [(lambda: None, b"x.png")]), "output_png of shots[0] must be a str or "
                                                                "os.PathLike, got b'x.png'"),
    ],
    ids=["no scene", "a grid", "shots a number", "no shots", "a shot a number", "prepare not callable", "no path",
         "bytes path"],
)
def test_arguments_of_the_wrong_type_are_refused_by_name(tmp_path, scene, call, message):
    with pytest.raises(TypeError) as raised:
        call(scene, tmp_path / "first.png")
    assert re.fullmatch(re.escape(message).replace(r"\.\*", ".*"), str(raised.value))
    assert raised.value.__cause__ is None
    # A shot of the wrong type is refused before its preparation runs; earlier shots are written.
    assert sorted(p.name for p in tmp_path.iterdir()) == (["first.png"] if "shots[1]" in message else [])
