// vorlan.export: VTK XML unstructured-grid files (.vtu), written in binary data mode and read back.
#include "export/bindings.h"
#include "common/memory.h"
#include "kernels/cell_checks.h"

#include <nanobind/ndarray.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

namespace file_output = vorlan::file_output;
namespace kernels = vorlan::kernels;

struct Bound {
    nb::handle Path;
    nb::handle vtk;
    nb::handle pad_planar_point_arrays;
    nb::handle vtk_to_numpy;
    nb::handle np;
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

using Ids = nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Types = nb::ndarray<const std::uint8_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// A VTK array's values as one contiguous NumPy array of `dtype`, copied only when they are not
// already stored so.
template <class Array>
Array values_of(nb::handle array, const char *dtype) {
    nb::object values = bound.vtk_to_numpy(array);
    nb::object contiguous = bound.np.attr("ascontiguousarray")(values.attr("reshape")(-1), "dtype"_a = dtype);
    return nb::cast<Array>(contiguous);
}

std::string cell_problem_text(const kernels::CellProblem &problem, std::int64_t n_points) {
    using Kind = kernels::CellProblem::Kind;
    const std::string cell = "cell " + std::to_string(problem.cell);
    switch (problem.kind) {
        case Kind::counts: return "the cell offsets, types and connectivity do not match in length";
        case Kind::offsets:
            return "cell offset " + std::to_string(problem.cell) + " (" + std::to_string(problem.value) +
                   ") breaks the order of the offsets";
        case Kind::type:
            // Polyhedra and Lagrange or Bezier cells are known but not read: their layouts are
            // not checked, and VTK's filters walk them as they stand.
            if (kernels::cell_size(static_cast<std::uint8_t>(problem.value), true).known)
                return cell + " has the cell type " + std::to_string(problem.value) + ", which is not read";
            return cell + " has the unknown cell type " + std::to_string(problem.value);
        case Kind::size:
            return cell + " has " + std::to_string(problem.value) + " points, which its cell type does not take";
        case Kind::point:
        default:
            return cell + " names point " + std::to_string(problem.value) + ", but there are " +
                   std::to_string(n_points) + " points";
    }
}

// What in an unstructured grid VTK's writer and filters would read out of bounds, or write as
// a file that reads back as something else: a point or cell array whose length is not the
// number of points or cells, and cells that name points the grid does not have. Empty when
// the grid is sound.
std::optional<std::string> grid_problem(nb::handle grid, bool all_kinds) {
    const auto n_points = nb::cast<std::int64_t>(grid.attr("GetNumberOfPoints")());
    const auto n_cells = nb::cast<std::int64_t>(grid.attr("GetNumberOfCells")());
    struct Attributes {
        const char *getter, *array, *elements;
        std::int64_t count;
    };
    for (const Attributes &kind : {Attributes{"GetPointData", "point", "points", n_points},
                                   Attributes{"GetCellData", "cell", "cells", n_cells}}) {
        nb::object data = grid.attr(kind.getter)();
        const auto n_arrays = nb::cast<int>(data.attr("GetNumberOfArrays")());
        for (int i = 0; i < n_arrays; ++i) {
            nb::object array = data.attr("GetAbstractArray")(i);
            const auto tuples = nb::cast<std::int64_t>(array.attr("GetNumberOfTuples")());
            if (tuples == kind.count) continue;
            return std::string(kind.array) + " array " + vorlan::repr(array.attr("GetName")()) + " has " +
                   std::to_string(tuples) + " tuples for " + std::to_string(kind.count) + " " + kind.elements;
        }
    }

    nb::object cells = grid.attr("GetCells")();
    if (cells.is_none()) return std::nullopt;
    Ids offsets = values_of<Ids>(cells.attr("GetOffsetsArray")(), "int64");
    Ids connectivity = values_of<Ids>(cells.attr("GetConnectivityArray")(), "int64");
    Types types = values_of<Types>(grid.attr("GetCellTypes")(), "uint8");
    std::optional<kernels::CellProblem> problem;
    {
        nb::gil_scoped_release released;
        problem = kernels::first_cell_problem<std::int64_t, std::int64_t>(
            {offsets.data(), offsets.size()}, {connectivity.data(), connectivity.size()},
            {types.data(), types.size()}, n_points, all_kinds);
    }
    if (!problem) return std::nullopt;
    return cell_problem_text(*problem, n_points);
}

bool is_unstructured_grid(nb::handle grid) {
    if (grid.is_none()) return false;
    nb::object cls = bound.vtk.attr("vtkUnstructuredGrid");
    return PyObject_IsInstance(grid.ptr(), cls.ptr()) == 1;
}

// VTK's binary writer dereferences the cell array, which a grid that never had cells (the empty
// output of a filter) does not have: such a grid is written through a copy with no cells.
nb::object writable(nb::handle grid) {
    if (!is_unstructured_grid(grid) || !grid.attr("GetCells")().is_none()) return nb::borrow(grid);
    nb::object copy = bound.vtk.attr("vtkUnstructuredGrid")();
    copy.attr("ShallowCopy")(grid);
    nb::object types = bound.vtk.attr("vtkUnsignedCharArray")();
    nb::object cells = bound.vtk.attr("vtkCellArray")();
    copy.attr("SetCells")(types, cells);
    return copy;
}

// The largest file a grid makes in binary data mode: all its data base64-encoded (4 bytes for
// every 3, compression adding at most a few bytes a block), plus the XML around it.
std::uint64_t largest_vtu_size(nb::handle grid) {
    const auto data = nb::cast<std::uint64_t>(grid.attr("GetActualMemorySize")()) * 1024;
    return data / 3 * 4 + data / 100 + (std::uint64_t(1) << 20);
}

// VTK holds a file made in memory about three times over while handing it on (measured: 860 MB
// at the peak for a 302 MB file), and fails with a crash where that memory runs out; a file that
// does not fit four times over is written by VTK directly.
file_output::Making making_for(std::uint64_t largest_size) {
    // Where the memory left cannot be told, nothing is taken to limit it, as in every memory check.
    const auto available = vorlan::available_memory_bytes();
    const bool fits = !available || largest_size <= *available / 4;
    return fits ? file_output::Making::in_memory : file_output::Making::to_file;
}

nb::str write_vtu(nb::handle grid, nb::handle filename) {
    nb::object path = vtu_path(filename);
    nb::str text = file_output::path_text(path);
    if (is_unstructured_grid(grid)) {
        if (auto problem = grid_problem(grid, true)) {
            vorlan::raise_from_none(PyExc_ValueError, "Cannot write " + vorlan::str(text) + ": " + *problem);
        }
    }

    nb::object input = writable(grid);
    nb::object writer = bound.vtk.attr("vtkXMLUnstructuredGridWriter")();
    writer.attr("SetInputData")(input);
    writer.attr("SetDataModeToBinary")();
    const std::uint64_t largest_size = is_unstructured_grid(input) ? largest_vtu_size(input) : 0;
    file_output::write_into_place(writer, path, making_for(largest_size), largest_size);
    return text;
}

nb::object read_vtu(nb::handle filename) {
    nb::object path = bound.Path(filename);
    nb::str text = file_output::path_text(path);
    if (!nb::cast<bool>(path.attr("is_file")())) {
        // The path object itself is the one argument, so the error's text is the path's text.
        vorlan::raise_from_none(nb::handle(PyExc_FileNotFoundError)(path));
    }
    const std::string os_path = file_output::os_bytes(text);
    file_output::vet_vtu_file(os_path, text);

    nb::object reader = bound.vtk.attr("vtkXMLUnstructuredGridReader")();
    reader.attr("SetFileName")(nb::bytes(os_path.data(), os_path.size()));
    reader.attr("Update")();
    nb::object grid = reader.attr("GetOutput")();
    // The reader checks neither the point numbers of the cells nor their sizes, which every
    // filter and renderer downstream trusts.
    if (auto problem = grid_problem(grid, false)) {
        vorlan::raise_from_none(PyExc_OSError, vorlan::repr(text) + " is damaged: " + *problem);
    }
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
    bound.vtk_to_numpy = vorlan::keep(vorlan::import_attr("vtkmodules.util.numpy_support", "vtk_to_numpy"));
    bound.np = vorlan::keep(nb::module_::import_("numpy"));
    m.attr("Path") = bound.Path;
    m.attr("Union") = Union;
    m.attr("vtk") = bound.vtk;
    m.attr("pad_planar_point_arrays") = bound.pad_planar_point_arrays;

    nb::handle builtin_str = reinterpret_cast<PyObject *>(&PyUnicode_Type);
    m.attr("PathLike") = Union[nb::make_tuple(builtin_str, bound.Path)];

    m.def("vtu_path", &vtu_path, "filename"_a.none(),
          nb::sig("def vtu_path(filename: str | pathlib.Path) -> pathlib.Path"),
          "The path a .vtu file of `filename` (text or a path) is written to: `filename` as a path,\n"
          "with \".vtu\" appended to its last component unless that component's suffix is exactly\n"
          "\".vtu\" (letter case counts; another suffix stays: a.txt gives a.txt.vtu). An empty name\n"
          "raises the path type's value error.");

    m.def("write_vtu", &write_vtu, "grid"_a.none(), "filename"_a.none(),
          nb::sig("def write_vtu(grid: vtkmodules.vtkCommonDataModel.vtkUnstructuredGrid, "
                  "filename: str | pathlib.Path) -> str"),
          "Write `grid` (a vtkUnstructuredGrid: its points, cells and point arrays as they stand) as a\n"
          "VTK XML file in binary data mode under `vtu_path(filename)`, creating missing directories\n"
          "first; returns the path written, as text (relative stays relative). A write that fails\n"
          "raises the OS error \"Failed to write \" followed by the path.\n\n"
          "The file is written beside the target and renamed onto it when complete, so a failed\n"
          "write leaves any file that stood there untouched. A grid whose arrays do not match its\n"
          "numbers of points and cells, or whose cells name points it does not have, is refused\n"
          "with a value error; a name holding a NUL character too.");

    m.def("read_vtu", &read_vtu, "filename"_a.none(),
          nb::sig("def read_vtu(filename: str | pathlib.Path) -> "
                  "vtkmodules.vtkCommonDataModel.vtkUnstructuredGrid"),
          "Read the .vtu file `filename` (text or a path, taken as it is: no suffix added) and return\n"
          "its vtkUnstructuredGrid, with every 2-component point array widened to 3 components\n"
          "(z = 0) in its place. A missing file or a directory raises a file-not-found error\n"
          "carrying the path.\n\n"
          "A file whose reading would need more memory than is available raises a memory error,\n"
          "and one whose cells VTK could not walk safely (points out of range, polyhedra,\n"
          "quadrature definitions, an inconsistent compression header) an OS error, both naming\n"
          "the file and raised before VTK reads its data.");
}
