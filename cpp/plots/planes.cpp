// _PlanePlot and its two plots through a plane: CutPlanePlot and ClipPlot.
#include "plots/bindings.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace vorlan::plots {

namespace {

nb::object extract(nb::handle self) {
    // Made on the first drawing and kept: every scene and step re-runs this one filter.
    if (self.attr("_filter").is_none()) nb::setattr(self, "_filter", self.attr("_new_filter")());
    return self.attr("_filter");
}

// The centre of the view's grid's bounding box.
nb::object grid_centre(nb::handle self) {
    nb::object bounds = self.attr("_view").attr("grid").attr("GetBounds")();
    nb::tuple six = nb::tuple(bounds);
    if (nb::len(six) != 6) {
        throw nb::value_error(("expected 6 bounds, got " + std::to_string(nb::len(six))).c_str());
    }
    double b[6];
    for (size_t i = 0; i < 6; ++i) b[i] = nb::cast<double>(six[i]);
    return nb::make_tuple((b[0] + b[1]) / 2.0, (b[2] + b[3]) / 2.0, (b[4] + b[5]) / 2.0);
}

nb::object plane(nb::handle self) {
    nb::object definition = self.attr("_definition");
    nb::object origin = definition.attr("origin");
    if (origin.is_none()) origin = grid_centre(self);
    nb::object result = global("vtk").attr("vtkPlane")();
    result.attr("SetOrigin")(*origin);
    result.attr("SetNormal")(*definition.attr("normal"));
    return result;
}

void check_cut_plane(nb::handle self) {
    nb::object sampler = self.attr("_view").attr("sampler");
    bool volume = sampler.attr("mesh").attr("dim").equal(nb::int_(3)) &&
                  !nb::bool_(sampler.attr("is_surface"));
    if (!volume) raise_plot_error(self, "a cut plane needs a 3D volume mesh");
}

nb::object new_cutter(nb::handle self) {
    nb::object cutter = global("vtk").attr("vtkCutter")();
    cutter.attr("SetCutFunction")(self.attr("_plane")());
    return cutter;
}

nb::object new_clip(nb::handle self) {
    nb::object clip = global("vtk").attr("vtkTableBasedClipDataSet")();
    clip.attr("SetClipFunction")(self.attr("_plane")());
    // The definition keeps `invert` as given; VTK wants a flag.
    clip.attr("SetInsideOut")(nb::bool_(self.attr("_definition").attr("invert")));
    return clip;
}

}  // namespace

nb::object bind_plane_plot(nb::module_ &m, nb::handle plot) {
    nb::dict attributes;
    attributes["_filter"] = nb::none();
    nb::object cls = new_class("_PlanePlot", nb::make_tuple(plot),
                               "A plot through the plane of its definition, drawn from the "
                               "view's merged grid by one filter that it keeps.",
                               attributes);
    m.attr("_PlanePlot") = cls;
    add_method(
        cls, "_new_filter",
        [](nb::handle) {
            PyErr_SetNone(PyExc_NotImplementedError);
            throw nb::python_error();
        },
        "The VTK filter that cuts or clips by the plane.");
    add_method(cls, "_source", [](nb::handle self) {
        nb::object view = self.attr("_view");
        return bind_front(merged_source(), view);
    });
    add_method(cls, "_extract", extract);
    add_method(cls, "_plane", plane,
               "A new vtkPlane: the definition's origin (None: the centre of the view's grid) "
               "and normal.");
    return cls;
}

nb::object bind_cut_plane_plot(nb::module_ &m, nb::handle plane_plot) {
    nb::dict attributes;
    attributes["kind"] = global("PlotKind").attr("CUT_PLANE");
    nb::object cls = new_class("CutPlanePlot", nb::make_tuple(plane_plot),
                               "The section of a volume mesh by a plane.", attributes);
    m.attr("CutPlanePlot") = cls;
    add_method(cls, "_check", check_cut_plane);
    add_method(cls, "_new_filter", new_cutter);
    return cls;
}

nb::object bind_clip_plot(nb::module_ &m, nb::handle plane_plot) {
    nb::dict attributes;
    attributes["kind"] = global("PlotKind").attr("CLIP");
    nb::object cls = new_class("ClipPlot", nb::make_tuple(plane_plot),
                               "The part of the mesh on the side of a plane that its normal "
                               "points to (the other side with `invert`).",
                               attributes);
    m.attr("ClipPlot") = cls;
    add_method(cls, "_new_filter", new_clip);
    return cls;
}

}  // namespace vorlan::plots
