// vorlan.render: off-screen rendering of a sequence of shots of one scene to PNG files.
#include "common/interp.h"
#include "common/memory.h"
#include "common/replace_file.h"

#include <climits>
#include <cstdint>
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

// A side of the picture in pixels: an integer (a bool is not taken for one) of at least 1.
long long picture_side(nb::handle value, const char *name) {
    if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr())) {
        vorlan::raise_from_none(PyExc_TypeError,
                                std::string(name) + " must be an integer, got " + vorlan::repr(value));
    }
    nb::object index = nb::steal(PyNumber_Index(value.ptr()));
    if (!index.is_valid()) throw nb::python_error();
    int overflow = 0;
    const long long side = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (side == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow < 0 || (overflow == 0 && side < 1)) {
        vorlan::raise_from_none(PyExc_ValueError,
                                std::string(name) + " must be at least 1 pixel, got " + vorlan::repr(value));
    }
    return overflow > 0 ? LLONG_MAX : side;
}

// What one pixel of the window costs while a shot is taken: 63 bytes were measured with Mesa's
// software renderer (the peak resident size of pictures of 4000 x 4000 and 8000 x 8000 pixels
// over one of 64 x 48), for its buffers, VTK's framebuffers, the image read back and the PNG.
constexpr std::uint64_t bytes_per_pixel = 64;

// VTK counts a picture's bytes (3 or 4 per pixel) in an int.
constexpr long long largest_picture = INT_MAX / 4;

// The size is refused before a window exists: a picture too large for VTK's own arithmetic, or
// for the memory that is left, would otherwise crash the process or have it killed.
void check_picture_size(long long width, long long height, nb::handle width_value, nb::handle height_value) {
    const std::string size = vorlan::repr(width_value) + " x " + vorlan::repr(height_value) + " pixels";
    if (width > largest_picture || height > largest_picture || width * height > largest_picture) {
        vorlan::raise_from_none(PyExc_ValueError, "a picture of " + size + " is larger than VTK renders (at most " +
                                                      std::to_string(largest_picture) + " pixels)");
    }
    vorlan::require_memory(static_cast<double>(static_cast<std::uint64_t>(width * height) * bytes_per_pixel),
                           "A picture of " + size);
}

// OpenGL renders nothing into a framebuffer wider or taller than its largest texture: the
// picture comes out black, so it is refused once the window has its context.
void check_context_limit(nb::handle window, long long width, long long height) {
    window.attr("Initialize")();
    nb::object texture_object = bound.vtk.attr("vtkTextureObject");
    const auto largest = nb::cast<long long>(texture_object.attr("GetMaximumTextureSize")(window));
    if (largest <= 0 || (width <= largest && height <= largest)) return;
    vorlan::raise_from_none(PyExc_ValueError, "a picture of " + std::to_string(width) + " x " +
                                                  std::to_string(height) + " pixels is larger than OpenGL renders "
                                                  "here (at most " + std::to_string(largest) + " pixels a side)");
}

// One shot in the shared window: prepare, render once while reading the frame back, write the PNG.
nb::str render_shot(nb::handle window, const Shot &shot) {
    shot.prepare();
    // The image filter renders the window itself, through a copy of every camera, and reads the
    // frame from the back buffer. Rendering before it as well would draw every shot twice; and a
    // frame rendered without the filter's copies of the cameras differs from it in places by one
    // colour level, so the filter's own render is the one kept.
    nb::object image = bound.vtk.attr("vtkWindowToImageFilter")();
    image.attr("SetInput")(window);
    image.attr("ReadFrontBufferOff")();
    image.attr("Update")();

    nb::object path = bound.Path(shot.output_png);
    nb::object writer = bound.vtk.attr("vtkPNGWriter")();
    writer.attr("SetInputConnection")(image.attr("GetOutputPort")());
    // The directory is created only now, after `prepare` ran: a shot that fails earlier leaves
    // none. A path listed as written must have been written, whole.
    vorlan::file_output::write_into_place(writer, path, vorlan::file_output::Making::to_file);
    return nb::str(path);
}

nb::list render_pngs(nb::handle scene, nb::handle shots, nb::handle width, nb::handle height) {
    const long long columns = picture_side(width, "width");
    const long long rows = picture_side(height, "height");
    check_picture_size(columns, rows, width, height);

    // One window for every shot of the call; only the image filter and writer are made per shot.
    nb::object window = bound.vtk.attr("vtkRenderWindow")();
    window.attr("SetOffScreenRendering")(1);
    scene.attr("attach")(window);
    window.attr("SetSize")(columns, rows);

    nb::list written;
    bool first = true;
    // Shots are taken one at a time, so a lazy iterable is asked for the next only now.
    for (nb::handle shot : nb::iter(shots)) {
        Shot unpacked = unpack_shot(shot);
        if (first) check_context_limit(window, columns, rows);
        first = false;
        written.append(render_shot(window, unpacked));
    }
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
          "Render `shots` of `scene` off-screen to PNG files through one window of `width` x `height`\n"
          "pixels. Each shot is a pair (prepare, output_png): `prepare()` is called first to set the\n"
          "scene up (draw a step, fit the camera), then the window is rendered and written as a PNG\n"
          "under `output_png` (text or a path) unchanged, its folder made when missing. The shots are\n"
          "taken one at a time, in order; returns the paths written, as text, in shot order. An error\n"
          "of a shot propagates at once, leaving the earlier shots' files written.\n\n"
          "Each shot is rendered once and read back from the frame just rendered. Its PNG is\n"
          "written beside the target and renamed onto it when complete. `width` and `height`\n"
          "must be integers of at least 1 (a type error, a value error otherwise); a picture\n"
          "too large for VTK or OpenGL raises a value error, one too large for the memory left a\n"
          "memory error, before anything is rendered.");
}
