"""Cases of render_pngs (and of the interactive window) that once crashed the process, each run
alone in a child process by test_render.py and test_viewer.py: `python -m children.render <case>
<output dir>`. A case prints one JSON line, a mapping of what it checked to whether it held."""

import gc
import json
from pathlib import Path

import vtk

from pictures import block_grid, png_pixels, window_pixels
from vorlan.render import render_pngs
from vorlan.scene import Scene
from vorlan.settings import DisplaySettings

BLACK = (0.0, 0.0, 0.0)


def drawn_scene():
    scene = Scene(block_grid())
    scene.show("p", DisplaySettings(background=(1.0, 1.0, 1.0)))
    scene.fit_camera()
    return scene


def shot(scene, path):
    def prepare():
        scene.show("p", DisplaySettings(background=(1.0, 1.0, 1.0)))
        scene.fit_camera()

    return (prepare, str(path))


def coloured_share(rgb):
    """The share of pixels in a colour map's colours (neither grey nor black)."""
    return float((rgb.max(axis=-1) - rgb.min(axis=-1) > 60).mean())


def offscreen_window(width, height):
    window = vtk.vtkRenderWindow()
    window.SetOffScreenRendering(1)
    window.SetSize(width, height)
    return window


def caller_window(scene):
    """The caller's window: another renderer of its own first, then the scene's two, each with
    its layer and viewport; rendered once."""
    window = offscreen_window(240, 180)
    window.SetNumberOfLayers(2)
    other = vtk.vtkRenderer()
    other.SetBackground(*BLACK)
    other.SetViewport(0.0, 0.0, 0.1, 0.1)
    window.AddRenderer(other)
    scene.attach(window)
    scene.colorbar_renderer.SetLayer(1)
    window.Render()
    return window


def layout(window):
    """Every renderer of a window, in order: itself, its layer, its viewport, and whether its own
    link to a window leads to this one."""
    renderers = window.GetRenderers()
    return [
        (renderers.GetItemAsObject(i), renderers.GetItemAsObject(i).GetLayer(),
         renderers.GetItemAsObject(i).GetViewport(), renderers.GetItemAsObject(i).GetRenderWindow() is window)
        for i in range(renderers.GetNumberOfItems())
    ]


def attached_where_it_was(scene, window, before):
    return {
        "renderers in their order, layers and viewports": layout(window) == before,
        "scene's renderers draw in the caller's window": scene.renderer.GetRenderWindow() is window
        and scene.colorbar_renderer.GetRenderWindow() is window,
    }


def rendered_again(window):
    window.Render()
    return {"caller's window draws the scene again": coloured_share(window_pixels(window)) > 0.05}


def scene_in_caller_window():
    """A drawn scene in the caller's window, and that window's layout."""
    scene = drawn_scene()
    window = caller_window(scene)
    return scene, window, layout(window)


def as_it_was(scene, window, before):
    """Whether the scene is back in the caller's window as it was, and draws there again."""
    return attached_where_it_was(scene, window, before) | rendered_again(window)


# --- the cases ----------------------------------------------------------------------------------


def case_caller_window(out):
    scene, window, before = scene_in_caller_window()
    written = render_pngs(scene, [shot(scene, out / "a.png")], width=160, height=120)
    checks = as_it_was(scene, window, before)
    checks["picture drawn"] = written == [str(out / "a.png")] and coloured_share(png_pixels(out / "a.png")) > 0.05
    window.Finalize()
    return checks


def case_failing_shot(out):
    scene, window, before = scene_in_caller_window()

    def fail():
        raise RuntimeError("shot failed")

    try:
        render_pngs(scene, [shot(scene, out / "a.png"), (fail, str(out / "b.png"))], width=160, height=120)
        raised = None
    except RuntimeError as error:
        raised = str(error)
    checks = {"the shot's error propagates": raised == "shot failed"}
    checks |= as_it_was(scene, window, before)
    checks["earlier picture kept"] = (out / "a.png").is_file() and not (out / "b.png").exists()
    window.Finalize()
    return checks


def case_nested_call_on_the_same_scene(out):
    scene, window, before = scene_in_caller_window()
    refused = []

    def nested():
        try:
            render_pngs(scene, [shot(scene, out / "inner.png")], width=64, height=48)
        except RuntimeError as error:
            refused.append(str(error))
        scene.show("p", DisplaySettings())
        scene.fit_camera()

    shots = [(nested, str(out / "outer.png")), shot(scene, out / "next.png")]
    written = render_pngs(scene, shots, width=160, height=120)
    checks = {
        "nested call refused": refused == ["render_pngs is already rendering this scene: a shot cannot render its "
                                           "own scene"],
        "nothing written by it": not (out / "inner.png").exists(),
        "outer call goes on": written == [str(out / "outer.png"), str(out / "next.png")]
        and coloured_share(png_pixels(out / "outer.png")) > 0.05,
    }

    # Not caught in the shot, the refusal ends the outer call, which puts the scene back too.
    def uncaught():
        render_pngs(scene, [shot(scene, out / "inner.png")], width=64, height=48)

    try:
        render_pngs(scene, [(uncaught, str(out / "never.png"))], width=160, height=120)
        checks["uncaught refusal propagates"] = False
    except RuntimeError:
        checks["uncaught refusal propagates"] = not (out / "never.png").exists()
    checks |= as_it_was(scene, window, before)
    checks["a later call works"] = render_pngs(scene, [shot(scene, out / "later.png")], width=64, height=48) == [
        str(out / "later.png")
    ]
    window.Finalize()
    return checks


def case_nested_call_on_another_scene(out):
    scene, window, before = scene_in_caller_window()
    inner = drawn_scene()

    def nested():
        render_pngs(inner, [shot(inner, out / "inner.png")], width=64, height=48)
        scene.show("p", DisplaySettings())
        scene.fit_camera()

    render_pngs(scene, [(nested, str(out / "outer.png"))], width=160, height=120)
    checks = {
        "both pictures drawn": all(coloured_share(png_pixels(out / n)) > 0.05 for n in ("inner.png", "outer.png")),
        "inner scene attached nowhere again": inner.renderer.GetRenderWindow() is None,
    }
    checks |= as_it_was(scene, window, before)
    window.Finalize()
    return checks


def case_scene_attached_nowhere_in_any_order(out):
    scene = drawn_scene()
    pictures = []

    def render(name):
        pictures.append(render_pngs(scene, [shot(scene, out / name)], width=64, height=48)[0])

    render("1.png")
    checks = {"attached nowhere after a call": scene.renderer.GetRenderWindow() is None
              and scene.colorbar_renderer.GetRenderWindow() is None}
    window = offscreen_window(120, 90)
    scene.attach(window)
    window.Render()
    render("2.png")
    checks |= rendered_again(window)
    window.Finalize()
    render("3.png")
    window.Render()
    scene.detach(window)
    window.Render()
    render("4.png")
    scene.attach(window)
    del window
    gc.collect()
    render("5.png")
    checks["every picture drawn"] = all(coloured_share(png_pixels(path)) > 0.05 for path in pictures)
    checks["attached nowhere at the end"] = scene.renderer.GetRenderWindow() is None
    return checks


def case_window_kept_from_a_shot(out):
    scene = drawn_scene()
    kept = []

    def keep_window():
        scene.show("p", DisplaySettings())
        kept.append(scene.renderer.GetRenderWindow())

    render_pngs(scene, [(keep_window, str(out / "a.png"))], width=64, height=48)
    checks = {"the call's window lets the scene go": kept[0].GetRenderers().GetNumberOfItems() == 0}
    window = offscreen_window(120, 90)
    scene.attach(window)
    scene.fit_camera()
    window.Render()
    kept[0].Render()
    del kept[:]
    gc.collect()
    checks |= rendered_again(window)
    window.Finalize()
    return checks


def case_caller_window_finalized_before(out):
    scene, window, before = scene_in_caller_window()
    window.Finalize()
    render_pngs(scene, [shot(scene, out / "a.png")], width=64, height=48)
    checks = as_it_was(scene, window, before)
    window.Finalize()
    return checks


def case_caller_window_dropped_in_a_shot(out):
    scene = drawn_scene()
    holder = [caller_window(scene)]

    def drop_window():
        holder.clear()
        gc.collect()
        scene.show("p", DisplaySettings())

    render_pngs(scene, [(drop_window, str(out / "a.png")), shot(scene, out / "b.png")], width=64, height=48)
    gc.collect()
    checks = {
        "both pictures drawn": all(coloured_share(png_pixels(out / n)) > 0.05 for n in ("a.png", "b.png")),
        "attached nowhere once the window is gone": scene.renderer.GetRenderWindow() is None,
    }
    render_pngs(scene, [shot(scene, out / "c.png")], width=64, height=48)
    checks["a later call works"] = coloured_share(png_pixels(out / "c.png")) > 0.05
    return checks


CASES = {name[len("case_"):]: function for name, function in globals().items() if name.startswith("case_")}


# --- the interactive window, its event loop played by a stand-in -----------------------------


class Interactor:
    """Stands in for the window's event loop: Start presses n once, then returns as a closed window
    does."""

    def __init__(self):
        self.observers = []

    def AddObserver(self, event, callback):
        self.observers.append(callback)
        return len(self.observers) - 1

    def GetKeySym(self):
        return "n"

    def Start(self):
        for callback in list(self.observers):
            callback(self, "KeyPressEvent")

    def __getattr__(self, name):  # SetRenderWindow, Initialize, RemoveObserver, TerminateApp, ...
        return lambda *args: None


def viewer_window(out):
    import types

    from vorlan import viewer

    def off_screen_window():
        window = vtk.vtkRenderWindow()
        window.SetOffScreenRendering(1)
        return window

    viewer.vtk = types.SimpleNamespace(
        vtkRenderWindow=off_screen_window, vtkRenderWindowInteractor=Interactor,
        vtkInteractorStyleTrackballCamera=lambda: None,
    )
    scene, window, before = scene_in_caller_window()
    shown = []

    def show_step(index):
        scene.show("p", DisplaySettings())
        shown.append(index)
        return "b"

    viewer.open_window(scene, n_steps=2, show_step=show_step, width=120, height=90, show_axes=False)
    checks = {"a step was shown": shown == [1]}
    checks |= as_it_was(scene, window, before)
    window.Finalize()
    return checks


def main(case, out):
    run = CASES[case] if case in CASES else globals()[case]
    print(json.dumps(run(Path(out))), flush=True)


if __name__ == "__main__":
    import sys

    main(*sys.argv[1:])
