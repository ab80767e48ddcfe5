// vorlan.scene: Scene.fit_camera, which frames what the last show drew in one of three views.
#include "scene/bindings.h"

namespace vorlan::scene {

namespace {

using namespace nb::literals;

nb::object angle_or(nb::handle angle, bool given, double fallback) {
    return given ? nb::borrow(angle) : nb::object(nb::float_(fallback));
}

void fit_camera(nb::handle self, nb::handle azimuth, nb::handle elevation) {
    // A fresh camera every time, so nothing of an earlier fit or of the user's turning carries over.
    nb::object renderer = self.attr("renderer");
    renderer.attr("SetActiveCamera")(global("vtk").attr("vtkCamera")());
    nb::object camera = renderer.attr("GetActiveCamera")();

    nb::object is_flat_in_z = global("is_flat_in_z");
    bool flat_mesh = truthy(is_flat_in_z(self.attr("grid").attr("GetBounds")()));
    // The surface as the last show's update left it: this does not run the pipeline.
    auto drawn_is_flat = [&] {
        return truthy(is_flat_in_z(self.attr("_surface").attr("GetOutput")().attr("GetBounds")()));
    };

    if (flat_mesh && !drawn_is_flat()) {
        // A flat model warped out of its plane (a plate by its deflection): seen from above with
        // z up, so that the deflection reads as height.
        call_spread(camera.attr("SetPosition"), global("_OBLIQUE_Z_UP"));
        camera.attr("SetViewUp")(0.0, 0.0, 1.0);
        renderer.attr("ResetCamera")();
        camera.attr("Azimuth")(angle_or(azimuth, truthy(azimuth), 0.0));
        camera.attr("Elevation")(angle_or(elevation, truthy(elevation), 0.0));
    } else if (azimuth.is_none() && elevation.is_none() && flat_mesh) {
        // Turning a flat surface only foreshortens it into a sliver: face it head-on instead.
        renderer.attr("ResetCamera")();
        camera.attr("ParallelProjectionOn")();
    } else {
        renderer.attr("ResetCamera")();
        camera.attr("Azimuth")(angle_or(azimuth, !azimuth.is_none(), 30.0));
        camera.attr("Elevation")(angle_or(elevation, !elevation.is_none(), 20.0));
    }
    renderer.attr("ResetCameraClippingRange")();
}

}  // namespace

void bind_fit_camera(nb::handle scene_class) {
    nb::cpp_function_def(&fit_camera, nb::scope(scene_class), nb::name("fit_camera"), nb::is_method(),
                         "azimuth"_a.none() = nb::none(), "elevation"_a.none() = nb::none(),
                         nb::sig("def fit_camera(self, azimuth: float | None = None, "
                                 "elevation: float | None = None) -> None"),
                         "Give the main renderer a new camera that frames what the last show drew, turned by\n"
                         "`azimuth` and `elevation` (degrees) when given, else the default view for the data's\n"
                         "shape; renders nothing.");
}

}  // namespace vorlan::scene
