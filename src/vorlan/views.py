"""Views: one result field of a mesh, step by step, drawn into scenes and given to plots."""
from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Callable, List, Optional, Sequence

from ngsolve import CoefficientFunction

from vorlan._arguments import index as _index_argument
from vorlan._arguments import type_error as _type_error
from vorlan.conversion import MergedGrid, MeshSampler, set_point_arrays
from vorlan.naming import complex_field_names, frequency_sweep_field_name
from vorlan.scene import Scene, warp_field_for

if TYPE_CHECKING:  # the plots import this module
    from vorlan.definitions import PlotDefinition
    from vorlan.plots import Plot

# A step of a view: its 0-based index.
StepKey = int

_PARTS = ("real", "imag", "abs")  # the order of complex_field_names
_AXES = ("x", "y", "z")


def _items(value: Any, what: str, expected: str) -> List[Any]:
    """The items of a sequence argument. Text and a single field are refused: both can be iterated
    (by character, by component), but neither is a sequence of labels or of one field per step."""
    if isinstance(value, (str, bytes, CoefficientFunction)):
        _type_error(what, expected, value)
    try:
        return list(value)
    except TypeError:
        _type_error(what, expected, value)


@dataclass(frozen=True)
class _Shown:
    """What one drawing shows: the coloured point array and the array it warps by."""

    array: Optional[str]
    warp: Optional[str]


class View:
    """One field of a result on one mesh, with one step per field value (a load case, a
    frequency, a mode); every plot of the view shows its current step unless told otherwise."""

    def __init__(
        self,
        name: str,
        sampler: MeshSampler,
        fields: Sequence[Any],
        *,
        labels: Optional[Sequence[str]] = None,
        smooth: bool = False,
    ) -> None:
        """A view named `name` of `fields` (NGSolve fields, one per step) on the mesh of `sampler`
        (its MeshSampler), the steps labelled by `labels` (default "0", "1", ...) and the fields
        smoothed within regions when `smooth` is true. Its grid holds every step's arrays; its
        current step is the first, or None without fields. A TypeError names an argument of the
        wrong type."""
        if not isinstance(name, str):
            _type_error("name", "a str", name)
        if not isinstance(sampler, MeshSampler):
            _type_error("sampler", "a vorlan.conversion.MeshSampler", sampler)
        fields = _items(fields, "fields", "a sequence of fields, one per step")
        if labels is not None:
            labels = _items(labels, "labels", "a sequence of step labels or None")
        labels = [str(i) for i in range(len(fields))] if labels is None else [str(x) for x in labels]
        if len(labels) != len(fields):
            raise ValueError(f"View {name!r} has {len(fields)} field(s) but {len(labels)} label(s)")
        self.name = name
        self.sampler = sampler
        self.steps: List[str] = labels
        self.plots: List[Plot] = []
        self._fields = fields
        self._smooth = smooth
        self._merged: Optional[MergedGrid] = None
        self._step: Optional[int] = 0 if fields else None
        self.update()

    def update(self, fields: Optional[Sequence[Any]] = None) -> None:
        """Evaluate the fields (new ones when given, one per step) into a new main grid, so that
        facet and merged grids copy the new values."""
        if fields is not None:
            fields = _items(fields, "fields", "a sequence of fields, one per step, or None")
            if len(fields) != len(self.steps):
                raise ValueError(
                    f"View {self.name!r} has {len(self.steps)} step(s), got {len(fields)} field(s)"
                )
            self._fields = fields
        grid = self.sampler.new_grid()
        self._arrays: List[str] = []
        for index, field in enumerate(self._fields):
            base = self.name if len(self._fields) == 1 else frequency_sweep_field_name(self.name, index)
            set_point_arrays(grid, self.sampler.evaluate(base, field, self._smooth))
            self._arrays.append(base)
        self.grid = grid

    @property
    def step(self) -> Optional[int]:
        """The current step's index; None for a view without steps."""
        return self._step

    def select_step(self, index: StepKey) -> None:
        """Make step `index` (0-based) the current step, which plots draw unless told another; an
        IndexError for a step that the view does not have."""
        self._step = self._index(index)

    def _index(self, step: StepKey) -> int:
        index = _index_argument(step, "index", "a step index (an int)")
        if not 0 <= index < len(self.steps):
            raise IndexError(f"View {self.name!r} has no step {index}; it has {len(self.steps)} step(s)")
        return index

    def merged_grid(self, names: Sequence[Optional[str]]) -> Any:
        """The merged grid of the view's mesh (a vtkUnstructuredGrid whose coincident points are one)
        carrying the point arrays `names` of the view's grid, and no others."""
        expected = "a sequence of point-array names (each a str or None)"
        items = _items(names, "names", expected)
        if not all(item is None or isinstance(item, str) for item in items):
            _type_error("names", expected, names)
        if self._merged is None:
            self._merged = MergedGrid(self.sampler)
        return self._merged.grid_for(self.grid, tuple(items))

    def add_plot(self, definition: PlotDefinition) -> Plot:
        """A new plot of this view as `definition` (a PlotDefinition) says, kept in `plots` too;
        returns the plot."""
        from vorlan.plots import plot_for

        plot = plot_for(self, definition)
        self.plots.append(plot)
        return plot

    def _shown(self, step: Optional[StepKey], settings) -> _Shown:
        index = self._step if step is None else step
        if index is None:
            return _Shown(None, None)
        base = settings.field or self._arrays[self._index(index)]
        data = self.grid.GetPointData()
        # A complex field is stored as its three parts: the settings say which one is shown.
        array = base if data.HasArray(base) else complex_field_names(base)[_PARTS.index(settings.complex_part)]
        if not data.HasArray(array):
            raise ValueError(f"View {self.name!r} has no point array {base!r}")
        warp = warp_field_for(data, array) if settings.deformed else None
        return _Shown(array, warp)

    def _component(self, array: Optional[str], settings) -> Optional[int]:
        """The component index that `settings.component` names in `array`, None for its magnitude."""
        component = settings.component
        if component is None or array is None or isinstance(component, int):
            return component
        values = self.grid.GetPointData().GetArray(array)
        names = [values.GetComponentName(i) for i in range(values.GetNumberOfComponents())]
        if component in names:
            return names.index(component)
        if component in _AXES[: len(names)]:
            return _AXES.index(component)
        raise ValueError(f"Point array {array!r} has no component {component!r}")

    def _draw_with(
        self,
        scene: Scene,
        step: Optional[StepKey],
        settings,
        fit_camera: bool = True,
        source: Optional[Callable[[_Shown], Any]] = None,
        extract: Any = None,
        context: Any = False,
    ) -> None:
        shown = self._shown(step, settings)
        data = None if source is None else source(shown)
        scene.show(
            shown.array,
            settings,
            warp_array=shown.warp,
            component=self._component(shown.array, settings),
            source=data,
            extract=extract,
            context=context,
        )
        if fit_camera:
            scene.fit_camera()

    def __repr__(self) -> str:
        return f"View({self.name!r}, steps={len(self.steps)})"
