import types

import pytest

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


class Scene:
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
