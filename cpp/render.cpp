// vorlan.render: off-screen rendering of a sequence of shots of one scene to PNG files.
#include "common/interp.h"

#include <string>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

struct Bound {
    nb::handle Path;
    nb::handle vtk;
};

Bound bound;

struct Shot {
    nb::object prepare;
    nb::object output_png;
};

// `prepare, output_png = shot`, with the interpreter's own value errors for other counts.
Shot unpack_shot(nb::handle shot) {
    nb::object items = nb::steal(PyObject_GetIter(shot.ptr()));
    if (!items.is_valid()) throw nb::python_error();
    nb::object pair[2];
    for (int got = 0; got < 2; ++got) {
        pair[got] = nb::steal(PyIter_Next(items.ptr()));
        if (!pair[got].is_valid()) {
            if (PyErr_Occurred()) throw nb::python_error();
            throw nb::value_error(
                ("not enough values to unpack (expected 2, got " + std::to_string(got) + ")").c_str());
        }
    }
    nb::object extra = nb::steal(PyIter_Next(items.ptr()));
    if (extra.is_valid()) throw nb::value_error("too many values to unpack (expected 2)");
    if (PyErr_Occurred()) throw nb::python_error();
    return {pair[0], pair[1]};
}

// One shot in the shared window: prepare, render, read back the back buffer, write the PNG.
nb::str render_shot(nb::handle window, const Shot &shot) {
    shot.prepare();
    // The image filter reads whatever the buffer holds: render first, so it holds this shot.
    window.attr("Render")();
    nb::object image = bound.vtk.attr("vtkWindowToImageFilter")();
    image.attr("SetInput")(window);
    image.attr("ReadFrontBufferOff")();
    image.attr("Update")();

    nb::object path = bound.Path(shot.output_png);
    // Created only now, after `prepare` ran: a shot that fails earlier leaves no directory.
    path.attr("parent").attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    nb::str text = nb::str(path);
    nb::object writer = bound.vtk.attr("vtkPNGWriter")();
    writer.attr("SetFileName")(text);
    writer.attr("SetInputConnection")(image.attr("GetOutputPort")());
    writer.attr("Write")();
    // The PNG writer returns nothing; a file it could not open or finish shows only in its error
    // code, and a path listed as written must have been written.
    if (!writer.attr("GetErrorCode")().equal(nb::int_(0))) {
        vorlan::raise_from_none(PyExc_OSError, std::string("Failed to write ") + vorlan::str(text));
    }
    return text;
}

nb::list render_pngs(nb::handle scene, nb::handle shots, nb::handle width, nb::handle height) {
    // One window for every shot of the call; only the image filter and writer are made per shot.
    nb::object window = bound.vtk.attr("vtkRenderWindow")();
    window.attr("SetOffScreenRendering")(1);
    scene.attr("attach")(window);
    window.attr("SetSize")(width, height);

    nb::list written;
    // Shots are taken one at a time, so a lazy iterable is asked for the next only now.
    for (nb::handle shot : nb::iter(shots)) written.append(render_shot(window, unpack_shot(shot)));
    // On an exception nothing is finalised or detached: the window is only dropped.
    window.attr("Finalize")();
    return written;
}

}  // namespace

VORLAN_MODULE(render, m) {
    bound.Path = vorlan::keep(vorlan::import_attr("pathlib", "Path"));
    nb::handle Callable = vorlan::keep(vorlan::import_attr("typing", "Callable"));
    nb::handle List = vorlan::keep(vorlan::import_attr("typing", "List"));
    nb::handle Sequence = vorlan::keep(vorlan::import_attr("typing", "Sequence"));
    nb::handle Tuple = vorlan::keep(vorlan::import_attr("typing", "Tuple"));
    bound.vtk = vorlan::keep(nb::module_::import_("vtk"));
    nb::handle PathLike = vorlan::keep(vorlan::import_attr("vorlan.export", "PathLike"));
    nb::handle Scene = vorlan::keep(vorlan::import_attr("vorlan.scene", "Scene"));
    m.attr("Path") = bound.Path;
    m.attr("Callable") = Callable;
    m.attr("List") = List;
    m.attr("Sequence") = Sequence;
    m.attr("Tuple") = Tuple;
    m.attr("vtk") = bound.vtk;
    m.attr("PathLike") = PathLike;
    m.attr("Scene") = Scene;

    nb::object prepare_type = Callable[nb::make_tuple(nb::list(), nb::none())];
    m.attr("Shot") = Tuple[nb::make_tuple(prepare_type, PathLike)];

    m.def("render_pngs", &render_pngs, "scene"_a.none(), "shots"_a.none(), nb::kw_only(),
          "width"_a.none() = 1200, "height"_a.none() = 900,
          nb::sig("def render_pngs(scene: vorlan.scene.Scene, "
                  "shots: typing.Iterable[tuple[typing.Callable[[], None], str | pathlib.Path]], *, "
                  "width: int = 1200, height: int = 900) -> list[str]"),
          "Render every shot (prepare, output_png) of `scene` in one off-screen window and write\n"
          "it as a PNG under `output_png` unchanged; returns the paths written, as text.");
}
