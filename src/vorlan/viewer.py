"""The interactive window: a scene on screen, the keys n and p flipping its steps."""
from __future__ import annotations

from typing import TYPE_CHECKING, Callable, Optional

import vtk  # type: ignore[import-untyped]  # VTK types its modules only, not this umbrella module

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
    `show_axes` is false. Returns None when the window is closed; needs a real display."""
    window = vtk.vtkRenderWindow()
    scene.attach(window)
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
    # drop it so that the pair is not kept alive, and release the OpenGL context.
    interactor.RemoveObserver(observer)
    if axes is not None:
        axes.SetEnabled(0)
    window.Finalize()
    interactor.TerminateApp()
