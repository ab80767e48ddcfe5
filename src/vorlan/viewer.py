"""The interactive window: a scene on screen, the keys n and p flipping its steps."""
from __future__ import annotations

from typing import TYPE_CHECKING, Any, Callable, Optional

import vtk  # type: ignore[import-untyped]  # VTK types its modules only, not this umbrella module

from vorlan._arguments import index, pixels, type_error

if TYPE_CHECKING:
    from vorlan.scene import Scene

_NEXT_KEYS = {"n": 1, "p": -1}


def _window_title(title: str, label: Optional[str]) -> str:
    return title if label is None else f"{title} [{label}]"


def open_window(
    scene: Scene,
    n_steps: int = 0,
    show_step: Optional[Callable[[int], str]] = None,
    initial_step: Optional[int] = None,
    title: str = "vorlan",
    width: int = 1200,
    height: int = 900,
    show_axes: bool = True,
) -> None:
    """Show `scene` in a window until the user closes it. The keys n and p show the next and the
    previous of `n_steps` steps (cyclically, from `initial_step`, default 0) through
    `show_step(index)`, which draws that step and returns its label; the window is titled `title`
    (with the label after a flip), `width` x `height` pixels, with axes in a corner unless
    `show_axes` is false. Returns None when the window is closed; needs a real display. A TypeError
    names an argument of the wrong type; the scene is left attached where it was."""
    from vorlan.scene import Scene

    if not isinstance(scene, Scene):
        type_error("scene", "a vorlan.scene.Scene", scene)
    n_steps = index(n_steps, "n_steps")
    if n_steps < 0:
        raise ValueError(f"n_steps must be at least 0, got {n_steps!r}")
    if show_step is not None and not callable(show_step):
        type_error("show_step", "callable or None", show_step)
    if initial_step is not None:
        initial_step = index(initial_step, "initial_step", "an int or None")
    if not isinstance(title, str):
        type_error("title", "a str", title)
    width, height = pixels(width, "width"), pixels(height, "height")

    # Where the scene's renderers draw now: a renderer left pointing at this window once it is gone
    # would crash the next render of the window it came from.
    before = [(renderer, renderer.GetRenderWindow()) for renderer in (scene.renderer, scene.colorbar_renderer)]
    window = vtk.vtkRenderWindow()
    try:
        interactor = _run(window, scene, n_steps, show_step, initial_step, title, width, height, show_axes)
    finally:
        for renderer, earlier in before:
            moved_here = renderer.GetRenderWindow() is window
            window.RemoveRenderer(renderer)
            if moved_here and earlier is not None:
                renderer.SetRenderWindow(earlier)
        # Release the OpenGL context.
        window.Finalize()
    interactor.TerminateApp()


def _run(
    window: Any,
    scene: Scene,
    n_steps: int,
    show_step: Optional[Callable[[int], str]],
    initial_step: Optional[int],
    title: str,
    width: int,
    height: int,
    show_axes: bool,
) -> Any:
    """Show the window until it is closed; returns its interactor."""
    scene.attach(window)
    # A renderer on a layer that the window lacks is not drawn (a caller's window may have put the
    # colour bar on a layer of its own).
    layers = 1 + max(scene.renderer.GetLayer(), scene.colorbar_renderer.GetLayer())
    if layers > 1:
        window.SetNumberOfLayers(layers)
    window.SetSize(width, height)
    window.SetWindowName(title)
    interactor = vtk.vtkRenderWindowInteractor()
    interactor.SetRenderWindow(window)
    interactor.SetInteractorStyle(vtk.vtkInteractorStyleTrackballCamera())

    axes = None
    if show_axes:
        axes = vtk.vtkOrientationMarkerWidget()
        axes.SetOrientationMarker(vtk.vtkAxesActor())
        axes.SetInteractor(interactor)
        axes.SetViewport(0.0, 0.0, 0.15, 0.15)
        axes.SetEnabled(1)
        axes.InteractiveOff()

    current = [initial_step if initial_step is not None else 0]

    def on_key(caller, _event) -> None:
        step = _NEXT_KEYS.get(caller.GetKeySym())
        if step is None or show_step is None or n_steps <= 0:
            return
        current[0] = (current[0] + step) % n_steps
        label = show_step(current[0])
        window.SetWindowName(_window_title(title, label))
        window.Render()

    observer = interactor.AddObserver("KeyPressEvent", on_key)
    interactor.Initialize()
    window.Render()
    interactor.Start()
    # The window is closed. The key handler refers to the window, which VTK's interactor holds:
    # drop it so that the pair is not kept alive.
    interactor.RemoveObserver(observer)
    if axes is not None:
        axes.SetEnabled(0)
    return interactor
