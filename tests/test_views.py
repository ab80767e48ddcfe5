import ngsolve as ngs
import pytest

from vorlan.conversion import MeshSampler, set_point_arrays
from vorlan.scene import Scene
from vorlan.settings import DisplaySettings
from vorlan.views import View, _Shown


@pytest.fixture(scope="module")
def sampler(planar_mesh):
    return MeshSampler(planar_mesh, 1)


def test_steps_name_their_arrays(sampler):
    view = View("p", sampler, [ngs.x, ngs.y], labels=["100Hz", "200Hz"])
    assert view.steps == ["100Hz", "200Hz"] and view.step == 0
    assert view._shown(None, DisplaySettings()) == _Shown("p_0", None)
    view.select_step(1)
    assert view.step == 1 and view._shown(None, DisplaySettings()).array == "p_1"
    assert View("q", sampler, [ngs.x]).steps == ["0"] and View("q", sampler, [ngs.x])._arrays == ["q"]


@pytest.mark.parametrize(
    "changes, shown",
    [
        ({}, _Shown("u_abs", None)),
        ({"complex_part": "real"}, _Shown("u_re", None)),
        ({"complex_part": "imag", "deformed": True}, _Shown("u_im", "u_im")),
        ({"field": "p"}, _Shown("p", None)),
    ],
)
def test_settings_choose_the_array_shown(sampler, changes, shown):
    view = View("u", sampler, [ngs.CF((ngs.x + 1j * ngs.y, ngs.y))])
    set_point_arrays(view.grid, sampler.evaluate("p", ngs.x))
    assert view._shown(0, DisplaySettings(**changes)) == shown
    with pytest.raises(ValueError, match="View 'u' has no point array 'q'"):
        view._shown(0, DisplaySettings(field="q"))


@pytest.mark.parametrize("component, index", [(None, None), (1, 1), ("y", 1), ("zz", 8)])
def test_component_names_become_indices(sampler, component, index):
    view = View("t", sampler, [ngs.CF((ngs.x, ngs.y, ngs.y, 1), dims=(2, 2))])
    assert view._component("t", DisplaySettings(component=component)) == index
    with pytest.raises(ValueError, match="Point array 't' has no component 'w'"):
        view._component("t", DisplaySettings(component="w"))


@pytest.mark.parametrize("index", [2, -1])
def test_select_step_refuses_a_step_the_view_lacks(sampler, index):
    view = View("p", sampler, [ngs.x, ngs.y])
    with pytest.raises(IndexError, match=f"View 'p' has no step {index}; it has 2 step"):
        view.select_step(index)
    assert view.step == 0


def test_labels_must_match_fields(sampler):
    with pytest.raises(ValueError, match="View 'p' has 2 field"):
        View("p", sampler, [ngs.x, ngs.y], labels=["a"])


def test_complex_vector_is_shown_by_magnitude_and_warped_by_real_part(sampler):
    u = ngs.CF((ngs.x + 1j * ngs.y, ngs.y))
    view = View("u", sampler, [u])
    assert view._shown(0, DisplaySettings().updated(deformed=True)) == _Shown("u_abs", "u_re")
    assert view._shown(0, DisplaySettings()) == _Shown("u_abs", None)


def test_merged_grid_is_one_grid_carrying_the_names(sampler):
    view = View("p", sampler, [ngs.x, ngs.y])
    merged = view.merged_grid(("p_1", None))
    assert view.merged_grid(("p_1", None)) is merged
    assert merged.GetPointData().GetNumberOfArrays() == 1 and merged.GetPointData().GetArray("p_1")


def test_draw_with_shows_the_step_and_a_view_without_steps_draws_plain(sampler):
    view = View("p", sampler, [ngs.x, ngs.y])
    scene = Scene(view.grid)
    view._draw_with(scene, 1, DisplaySettings(), fit_camera=False)
    assert scene.array_name == "p_1" and scene.mapper.GetInput().GetPointData().GetArray("p_1")
    empty = View("e", sampler, [])
    assert empty.step is None and empty.steps == []
    scene = Scene(empty.grid)
    empty._draw_with(scene, None, DisplaySettings())
    assert scene.array_name is None and scene.scalar_bar is None


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda s: View(None, s, [ngs.x]), "name must be a str, got None"),
        (lambda s: View("p", None, [ngs.x]), "sampler must be a vorlan.conversion.MeshSampler, got None"),
        (lambda s: View("p", s.new_grid(), [ngs.x]), "sampler must be a vorlan.conversion.MeshSampler, got "
                                                     "a vtkUnstructuredGrid"),
        (lambda s: View("p", s, ngs.x), "fields must be a sequence of fields, one per step, got a ngsolve."),
        (lambda s: View("p", s, "xy"), "fields must be a sequence of fields, one per step, got 'xy'"),
        (lambda s: View("p", s, [ngs.x, ngs.y], labels="ab"), "labels must be a sequence of step labels or None, "
                                                              "got 'ab'"),
        (lambda s: View("p", s, [ngs.x], labels=5), "labels must be a sequence of step labels or None, got 5"),
        (lambda s: View("p", s, [ngs.x]).update(ngs.y), "fields must be a sequence of fields, one per step, or None, "
                                                        "got a ngsolve."),
        (lambda s: View("p", s, [ngs.x]).select_step("0"), "index must be a step index (an int), got '0'"),
        (lambda s: View("p", s, [ngs.x]).select_step(0.0), "index must be a step index (an int), got 0.0"),
        (lambda s: View("p", s, [ngs.x, ngs.y]).select_step(True), "index must be a step index (an int), got True"),
        (lambda s: View("p", s, [ngs.x]).merged_grid("p"), "names must be a sequence of point-array names (each a str "
                                                           "or None), got 'p'"),
        (lambda s: View("p", s, [ngs.x]).merged_grid(("p", 1)), "names must be a sequence of point-array names (each "
                                                                "a str or None), got ('p', 1)"),
    ],
)
def test_arguments_of_the_wrong_type_are_refused_by_name(sampler, call, message):
    with pytest.raises(TypeError) as caught:
        call(sampler)
    assert str(caught.value).startswith(message) and caught.value.__cause__ is None


def test_step_indices_of_numpy_and_labels_of_any_kind_are_taken(sampler):
    import numpy as np

    view = View("p", sampler, (field for field in [ngs.x, ngs.y]), labels=(100, 200.5))
    assert view.steps == ["100", "200.5"]
    view.select_step(np.int64(1))
    assert view.step == 1 and type(view.step) is int
