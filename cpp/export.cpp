// vorlan.export: VTK XML unstructured-grid files (.vtu), written in binary data mode and read back.
#include "common/interp.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

struct Bound {
    nb::handle Path;
    nb::handle vtk;
    nb::handle pad_planar_point_arrays;
};

Bound bound;

// A suffix runs from the name's last dot, which may be neither its first nor its last character.
// "vtu" holds no dot, so ".vtu" is the suffix exactly when the name ends with it and has
// something before it. Letter case counts.
bool has_vtu_suffix(nb::handle name) {
    Py_ssize_t length = PyUnicode_GetLength(name.ptr());
    if (length < 0) throw nb::python_error();
    if (length <= 4) return false;
    nb::str vtu(".vtu");
    Py_ssize_t ends = PyUnicode_Tailmatch(name.ptr(), vtu.ptr(), 0, length, 1);
    if (ends < 0) throw nb::python_error();
    return ends == 1;
}

nb::object vtu_path(nb::handle filename) {
    nb::object path = bound.Path(filename);
    nb::object name = path.attr("name");
    if (has_vtu_suffix(name)) return path;
    // Appended, never replacing an existing suffix; an empty name (".", a root) makes
    // with_name raise the path type's own value error.
    return path.attr("with_name")(name + nb::str(".vtu"));
}

// VTK's pipeline turns away an input of a data type that the writer's port does not take (poly
// data, say) with only a logged message: Write() returns 1, the error code stays 0 and nothing
// is written.
bool takes_input(nb::handle writer) {
    nb::object input = writer.attr("GetInput")();
    if (input.is_none()) return false;
    nb::object port = writer.attr("GetInputPortInformation")(0);
    nb::object required_key = bound.vtk.attr("vtkAlgorithm").attr("INPUT_REQUIRED_DATA_TYPE")();
    nb::object required = port.attr("Get")(required_key);
    return input.attr("IsA")(required).equal(nb::int_(1));
}

nb::str write_vtu(nb::handle grid, nb::handle filename) {
    nb::object path = vtu_path(filename);
    path.attr("parent").attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    nb::str text = nb::str(path);

    nb::object writer = bound.vtk.attr("vtkXMLUnstructuredGridWriter")();
    writer.attr("SetFileName")(text);
    writer.attr("SetInputData")(grid);
    writer.attr("SetDataModeToBinary")();
    nb::object written = writer.attr("Write")();
    // VTK's XML writers return 1 also when the file cannot be opened or fully written; only
    // their error code tells.
    bool failed = !written.equal(nb::int_(1)) ||
                  !writer.attr("GetErrorCode")().equal(nb::int_(0)) || !takes_input(writer);
    if (failed) {
        vorlan::raise_from_none(PyExc_OSError, std::string("Failed to write ") + vorlan::str(text));
    }
    return text;
}

nb::object read_vtu(nb::handle filename) {
    nb::object path = bound.Path(filename);
    if (!nb::cast<bool>(path.attr("is_file")())) {
        // The path object itself is the one argument, so the error's text is the path's text.
        vorlan::raise_from_none(nb::handle(PyExc_FileNotFoundError)(path));
    }
    nb::object reader = bound.vtk.attr("vtkXMLUnstructuredGridReader")();
    reader.attr("SetFileName")(nb::str(path));
    reader.attr("Update")();
    nb::object grid = reader.attr("GetOutput")();
    // Other writers (NGSolve's VTKOutput among them) store 2D vectors with 2 components,
    // which vtkWarpVector would misread.
    bound.pad_planar_point_arrays(grid);
    return grid;
}

}  // namespace

VORLAN_MODULE(export, m) {
    bound.Path = vorlan::keep(vorlan::import_attr("pathlib", "Path"));
    nb::handle Union = vorlan::keep(vorlan::import_attr("typing", "Union"));
    bound.vtk = vorlan::keep(nb::module_::import_("vtk"));
    bound.pad_planar_point_arrays =
        vorlan::keep(vorlan::import_attr("vorlan.conversion", "pad_planar_point_arrays"));
    m.attr("Path") = bound.Path;
    m.attr("Union") = Union;
    m.attr("vtk") = bound.vtk;
    m.attr("pad_planar_point_arrays") = bound.pad_planar_point_arrays;

    nb::handle builtin_str = reinterpret_cast<PyObject *>(&PyUnicode_Type);
    m.attr("PathLike") = Union[nb::make_tuple(builtin_str, bound.Path)];

    m.def("vtu_path", &vtu_path, "filename"_a.none(),
          nb::sig("def vtu_path(filename: str | pathlib.Path) -> pathlib.Path"),
          "The path with \".vtu\" appended unless its suffix is exactly \".vtu\".");

    m.def("write_vtu", &write_vtu, "grid"_a.none(), "filename"_a.none(),
          nb::sig("def write_vtu(grid: vtkmodules.vtkCommonDataModel.vtkUnstructuredGrid, "
                  "filename: str | pathlib.Path) -> str"),
          "Write `grid` as a binary .vtu file under `vtu_path(filename)`, creating missing\n"
          "directories first; returns the path written, as text.");

    m.def("read_vtu", &read_vtu, "filename"_a.none(),
          nb::sig("def read_vtu(filename: str | pathlib.Path) -> "
                  "vtkmodules.vtkCommonDataModel.vtkUnstructuredGrid"),
          "Read the .vtu file `filename` (no suffix added), with 2-component point arrays\n"
          "widened to 3 components.");
}
