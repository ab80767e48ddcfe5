// vorlan.render: off-screen rendering of a sequence of shots of one scene to PNG files.
#include "common/interp.h"
#include "common/memory.h"
#include "common/replace_file.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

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

std::string shot_name(std::size_t index) { return "shots[" + std::to_string(index) + "]"; }

// `prepare, output_png = shot`, with the interpreter's own value errors for other counts.
Shot unpack_shot(nb::handle shot, std::size_t index) {
    nb::object items = nb::steal(PyObject_GetIter(shot.ptr()));
    if (!items.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        vorlan::raise_type_error(shot_name(index), "a pair (prepare, output_png)", shot);
    }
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
        vorlan::raise_from_none(PyExc_ValueError, "A picture of " + size + " is larger than VTK renders (at most " +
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
    vorlan::raise_from_none(PyExc_ValueError, "A picture of " + std::to_string(width) + " x " +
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

// The scenes whose render_pngs call is running. A shot that rendered its own scene again would
// take the renderers out of the window that the outer call is rendering.
std::vector<PyObject *> scenes_rendering;

// Marks a scene as being rendered for as long as it lives.
class RenderingScene {
  public:
    explicit RenderingScene(nb::handle rendered) : scene_(rendered.ptr()) { scenes_rendering.push_back(scene_); }
    ~RenderingScene() { std::erase(scenes_rendering, scene_); }
    RenderingScene(const RenderingScene &) = delete;
    RenderingScene &operator=(const RenderingScene &) = delete;

  private:
    PyObject *scene_;
};

nb::handle scene_class;

// A renderer of the scene and the window it drew in before the call (None when none).
struct Attachment {
    nb::object renderer;
    nb::object window;
};

std::vector<Attachment> attachments_of(nb::handle scene) {
    std::vector<Attachment> found;
    for (const char *name : {"renderer", "colorbar_renderer"}) {
        nb::object renderer = scene.attr(name);
        nb::object window = renderer.attr("GetRenderWindow")();
        found.push_back({renderer, window});
    }
    return found;
}

// Takes the scene's renderers out of the call's window and hands each back the window it had.
// That window never let go of them: it still lists them in their place, with their layers and
// viewports, and only the renderer's own link to its window had moved. A renderer left pointing at
// a window that is gone, or listed by two windows, crashes the next render of the other window.
void restore(nb::handle window, const std::vector<Attachment> &before) {
    for (const Attachment &attachment : before) {
        nb::object now = attachment.renderer.attr("GetRenderWindow")();
        const bool moved_here = now.is(window);
        window.attr("RemoveRenderer")(attachment.renderer);
        // A shot that attached the scene elsewhere itself keeps that.
        if (moved_here && !attachment.window.is_none()) attachment.renderer.attr("SetRenderWindow")(attachment.window);
    }
}

// A renderer on a layer that the window lacks is not drawn: the call's window has as many layers as
// the scene's renderers use (a caller's window may have put the colour bar on a layer of its own).
void use_layers_of(nb::handle window, const std::vector<Attachment> &attachments) {
    int layers = 1;
    for (const Attachment &attachment : attachments)
        layers = std::max(layers, nb::cast<int>(attachment.renderer.attr("GetLayer")()) + 1);
    if (layers > 1) window.attr("SetNumberOfLayers")(layers);
}

// The shot's two items, refused by name before its preparation runs when they are of the wrong type.
Shot checked_shot(nb::handle shot, std::size_t index) {
    Shot unpacked = unpack_shot(shot, index);
    if (!PyCallable_Check(unpacked.prepare.ptr()))
        vorlan::raise_type_error("prepare of " + shot_name(index), "callable", unpacked.prepare);
    if (!PyUnicode_Check(unpacked.output_png.ptr()) && !PyObject_HasAttrString(unpacked.output_png.ptr(), "__fspath__"))
        vorlan::raise_type_error("output_png of " + shot_name(index), "a str or os.PathLike", unpacked.output_png);
    return unpacked;
}

nb::list render_shots(nb::handle window, nb::handle shots, long long columns, long long rows) {
    nb::list written;
    std::size_t index = 0;
    // Shots are taken one at a time, so a lazy iterable is asked for the next only now.
    for (nb::handle shot : nb::iter(shots)) {
        Shot unpacked = checked_shot(shot, index);
        if (index == 0) check_context_limit(window, columns, rows);
        written.append(render_shot(window, unpacked));
        ++index;
    }
    return written;
}

nb::list render_pngs(nb::handle scene, nb::handle shots, nb::handle width, nb::handle height) {
    const int is_scene = PyObject_IsInstance(scene.ptr(), scene_class.ptr());
    if (is_scene < 0) throw nb::python_error();
    if (!is_scene) vorlan::raise_type_error("scene", "a vorlan.scene.Scene", scene);
    nb::object shot_items = nb::steal(PyObject_GetIter(shots.ptr()));
    if (!shot_items.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        vorlan::raise_type_error("shots", "an iterable of (prepare, output_png) pairs", shots);
    }
    const long long columns = picture_side(width, "width");
    const long long rows = picture_side(height, "height");
    check_picture_size(columns, rows, width, height);
    if (std::find(scenes_rendering.begin(), scenes_rendering.end(), scene.ptr()) != scenes_rendering.end()) {
        vorlan::raise_from_none(PyExc_RuntimeError,
                                "render_pngs is already rendering this scene: a shot cannot render its own scene");
    }
    const std::vector<Attachment> before = attachments_of(scene);
    RenderingScene rendering(scene);

    // One window for every shot of the call; only the image filter and writer are made per shot.
    nb::object window = bound.vtk.attr("vtkRenderWindow")();
    window.attr("SetOffScreenRendering")(1);
    nb::list written;
    try {
        scene.attr("attach")(window);
        use_layers_of(window, before);
        window.attr("SetSize")(columns, rows);
        written = render_shots(window, shot_items, columns, rows);
    } catch (...) {
        // The scene goes back where it was also when a shot fails; the shot's error is the one raised.
        try {
            restore(window, before);
            window.attr("Finalize")();
        } catch (nb::python_error &cleanup) {
            cleanup.discard_as_unraisable("restoring the scene after a failed shot in render_pngs");
        }
        throw;
    }
    restore(window, before);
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
    scene_class = Scene;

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
          "The scene is left as it was found, also when a shot fails: its renderers go back to the\n"
          "window that they drew in (none for a scene attached nowhere), in their place there. A shot\n"
          "that renders the same scene again raises a RuntimeError; a scene, shots or a shot of the\n"
          "wrong type raise a TypeError that names them.\n\n"
          "Each shot is rendered once and read back from the frame just rendered. Its PNG is\n"
          "written beside the target and renamed onto it when complete. `width` and `height`\n"
          "must be integers of at least 1 (a type error, a value error otherwise); a picture\n"
          "too large for VTK or OpenGL raises a value error, one too large for the memory left a\n"
          "memory error, before anything is rendered.");
}
