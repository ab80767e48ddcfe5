// vorlan.scene: Scene.fit_camera, which frames what the last show drew in one of three views.
#include "scene/bindings.h"

#include <nanobind/stl/array.h>

#include <algorithm>
#include <array>
#include <string>

namespace vorlan::scene {

namespace {

using namespace nb::literals;

nb::object angle_or(nb::handle angle, bool given, double fallback) {
    return given ? nb::borrow(angle) : nb::object(nb::float_(fallback));
}

void check_angle(nb::handle angle, const char *what) {
    if (angle.is_none()) return;
    if (!is_real(angle)) vorlan::raise_type_error(what, "a number of degrees or None", angle);
    if (!is_finite(angle)) {
        raise_from_none(PyExc_ValueError, std::string(what) + " must be a finite number of degrees or None, got " +
                                              describe(angle));
    }
}

// Whether a data set's finite points lie in a plane z = const (a set without any counts as flat,
// as one without points does).
bool flat(nb::handle data) {
    nb::object bounds = finite_bounds(data);
    return bounds.is_none() || truthy(global("is_flat_in_z")(bounds));
}

// The union of the finite bounds of the surfaces that the main renderer shows; None when none of
// them has a finite point. `all_finite` tells whether every point of theirs is finite.
nb::object shown_finite_bounds(nb::handle self, bool &all_finite) {
    std::array<double, 6> all{};
    bool any = false;
    all_finite = true;
    for (const char *name : {"actor", "context_actor"}) {
        nb::object actor = self.attr(name);
        if (!truthy(actor.attr("GetVisibility")())) continue;
        nb::object data = actor.attr("GetMapper")().attr("GetInput")();
        if (data.is_none()) continue;
        bool finite = true;
        nb::object bounds = finite_bounds(data, &finite);
        all_finite = all_finite && finite;
        if (bounds.is_none()) continue;
        auto b = nb::cast<std::array<double, 6>>(bounds);
        if (b[0] > b[1]) continue;  // no points at all
        for (std::size_t i = 0; i < 6; i += 2) {
            all[i] = any ? std::min(all[i], b[i]) : b[i];
            all[i + 1] = any ? std::max(all[i + 1], b[i + 1]) : b[i + 1];
        }
        any = true;
    }
    if (!any) return nb::none();
    return nb::make_tuple(all[0], all[1], all[2], all[3], all[4], all[5]);
}

// What the camera is fitted to: None for the visible props as VTK measures them; the bounds of
// their finite points when a warp sent some of them to infinity or NaN, whose bounds VTK would take
// (and turn into nonsense, for the framing and the clipping range alike).
nb::object framing_bounds(nb::handle self) {
    bool all_finite = true;
    nb::object bounds = shown_finite_bounds(self, all_finite);
    if (all_finite) return nb::none();
    return bounds.is_none() ? finite_bounds(self.attr("grid")) : bounds;
}

void reset_camera(nb::handle renderer, nb::handle bounds) {
    if (bounds.is_none()) {
        renderer.attr("ResetCamera")();
    } else {
        call_spread(renderer.attr("ResetCamera"), bounds);
    }
}

void fit_camera(nb::handle self, nb::handle azimuth, nb::handle elevation) {
    check_angle(azimuth, "azimuth");
    check_angle(elevation, "elevation");
    // A fresh camera every time, so nothing of an earlier fit or of the user's turning carries over.
    nb::object renderer = self.attr("renderer");
    renderer.attr("SetActiveCamera")(global("vtk").attr("vtkCamera")());
    nb::object camera = renderer.attr("GetActiveCamera")();

    bool flat_mesh = flat(self.attr("grid"));
    nb::object bounds = framing_bounds(self);
    // The surface as the last show's update left it: this does not run the pipeline.
    auto drawn_is_flat = [&] { return flat(self.attr("_surface").attr("GetOutput")()); };

    if (flat_mesh && !drawn_is_flat()) {
        // A flat model warped out of its plane (a plate by its deflection): seen from above with
        // z up, so that the deflection reads as height.
        call_spread(camera.attr("SetPosition"), global("_OBLIQUE_Z_UP"));
        camera.attr("SetViewUp")(0.0, 0.0, 1.0);
        reset_camera(renderer, bounds);
        camera.attr("Azimuth")(angle_or(azimuth, truthy(azimuth), 0.0));
        camera.attr("Elevation")(angle_or(elevation, truthy(elevation), 0.0));
    } else if (azimuth.is_none() && elevation.is_none() && flat_mesh) {
        // Turning a flat surface only foreshortens it into a sliver: face it head-on instead.
        reset_camera(renderer, bounds);
        camera.attr("ParallelProjectionOn")();
    } else {
        reset_camera(renderer, bounds);
        camera.attr("Azimuth")(angle_or(azimuth, !azimuth.is_none(), 30.0));
        camera.attr("Elevation")(angle_or(elevation, !elevation.is_none(), 20.0));
    }
    if (bounds.is_none()) {
        renderer.attr("ResetCameraClippingRange")();
    } else {
        call_spread(renderer.attr("ResetCameraClippingRange"), bounds);
    }
}

}  // namespace

void bind_fit_camera(nb::handle scene_class) {
    nb::cpp_function_def(&fit_camera, nb::scope(scene_class), nb::name("fit_camera"), nb::is_method(),
                         "azimuth"_a.none() = nb::none(), "elevation"_a.none() = nb::none(),
                         nb::sig("def fit_camera(self, azimuth: float | None = None, "
                                 "elevation: float | None = None) -> None"),
                         "Give the main renderer a new camera that frames what the last show drew, turned by\n"
                         "`azimuth` and `elevation` (degrees) when given, else the default view for the data's\n"
                         "shape; renders nothing. Points that a warp sent to infinity or NaN are left out of\n"
                         "the framing. A TypeError for an angle that is no number, a ValueError for one that is\n"
                         "not finite.");
}

}  // namespace vorlan::scene
