import json
import types
from pathlib import Path

import pytest
import vtk

from children import render as render_children
from vorlan import scene as scene_module
from vorlan import viewer


class FakeInteractor:
    """Stands in for the window's event loop: Start presses the keys, then returns as a closed
    window does."""

    def __init__(self, keys):
        self.keys, self.observers = keys, {}

    def AddObserver(self, event, callback):
        self.observers[len(self.observers)] = (event, callback)
        return len(self.observers) - 1

    def RemoveObserver(self, tag):
        del self.observers[tag]

    def Start(self):
        for self.key in self.keys:
            for event, callback in list(self.observers.values()):
                if event == "KeyPressEvent":
                    callback(self, event)

    def GetKeySym(self):
        return self.key

    def __getattr__(self, name):  # SetRenderWindow, Initialize, TerminateApp, ...
        return lambda *args: None


class FakeWindow:
    def __init__(self):
        self.names, self.finalized = [], False

    def SetWindowName(self, name):
        self.names.append(name)

    def Finalize(self):
        self.finalized = True

    def __getattr__(self, name):  # SetSize, Render, AddRenderer
        return lambda *args: None


@pytest.fixture
def fake_vtk(monkeypatch):
    made = types.SimpleNamespace()

    def interactor():
        made.interactor = FakeInteractor(made.keys)
        return made.interactor

    def window():
        made.window = FakeWindow()
        return made.window

    monkeypatch.setattr(
        viewer,
        "vtk",
        types.SimpleNamespace(
            vtkRenderWindow=window,
            vtkRenderWindowInteractor=interactor,
            vtkInteractorStyleTrackballCamera=lambda: None,
        ),
    )
    return made


class Scene(scene_module.Scene):
    """A real scene of an empty grid, which records the window it is attached to."""

    def __init__(self):
        super().__init__(vtk.vtkUnstructuredGrid())

    def attach(self, window):
        self.window = window


@pytest.mark.parametrize(
    "keys, initial, expected",
    [
        (["n", "n", "n", "p", "x"], 1, [2, 0, 1, 0]),  # wraps around both ways; other keys do nothing
        (["p"], None, [2]),
        ([], 0, []),
    ],
)
def test_keys_n_and_p_flip_steps(fake_vtk, keys, initial, expected):
    fake_vtk.keys = keys
    shown = []

    def show_step(index):
        shown.append(index)
        return "abc"[index]

    scene = Scene()
    result = viewer.open_window(
        scene, n_steps=3, show_step=show_step, initial_step=initial, title="t", width=10, height=20,
        show_axes=False,
    )
    assert result is None and shown == expected
    assert fake_vtk.window.names == ["t"] + [f"t [{'abc'[i]}]" for i in expected]
    assert scene.window is fake_vtk.window and fake_vtk.window.finalized
    assert fake_vtk.interactor.observers == {}  # the handler is released with the window


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        ({"scene": None}, TypeError, "scene must be a vorlan.scene.Scene, got None"),
        ({"scene": "s"}, TypeError, "scene must be a vorlan.scene.Scene, got 's'"),
        ({"n_steps": "3"}, TypeError, "n_steps must be an int, got '3'"),
        ({"n_steps": -1}, ValueError, "n_steps must be at least 0, got -1"),
        ({"show_step": "next"}, TypeError, "show_step must be callable or None, got 'next'"),
        ({"initial_step": 1.5}, TypeError, "initial_step must be an int or None, got 1.5"),
        ({"title": None}, TypeError, "title must be a str, got None"),
        ({"width": "10"}, TypeError, "width must be an integer, got '10'"),
        ({"height": 0}, ValueError, "height must be at least 1 pixel, got 0"),
        ({"height": True}, TypeError, "height must be an integer, got True"),
    ],
)
def test_arguments_of_the_wrong_type_are_refused_before_a_window_opens(fake_vtk, arguments, error, message):
    fake_vtk.keys = []
    options = {"scene": Scene(), "n_steps": 3, "show_step": lambda index: "a"} | arguments
    with pytest.raises(error) as caught:
        viewer.open_window(options.pop("scene"), **options)
    assert str(caught.value) == message and caught.value.__cause__ is None
    assert not hasattr(fake_vtk, "window")


def test_the_scene_goes_back_to_its_window_when_the_viewer_closes(isolated, tmp_path):
    """Left in the viewer's window, the scene's renderers crashed the next render of the window
    they came from: in a child process."""
    done = isolated(module="children.render", args=("viewer_window", tmp_path))
    assert done.returncode == 0, done.stderr[-2000:]
    checks = json.loads(done.stdout.splitlines()[-1])
    assert checks and [check for check, held in checks.items() if not held] == []
