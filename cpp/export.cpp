// vorlan.export: VTK XML unstructured-grid files (.vtu), written in binary data mode and read back.
#include "export/bindings.h"
#include "common/memory.h"
#include "kernels/cell_checks.h"

#include <nanobind/ndarray.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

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

// `Path(filename)`, with a wrong type refused as the other arguments are.
nb::object path_of(nb::handle filename) {
    try {
        return bound.Path(filename);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_TypeError)) throw;
        vorlan::raise_type_error("filename", "text (str) or a path (pathlib.Path)", filename);
    }
}

nb::object vtu_path(nb::handle filename) {
    nb::object path = path_of(filename);
    nb::object name = path.attr("name");
    if (has_vtu_suffix(name)) return path;
    // Appended, never replacing an existing suffix; an empty name (".", a root) makes
    // with_name raise the path type's own value error.
    return path.attr("with_name")(name + nb::str(".vtu"));
}

using Ids = nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Types = nb::ndarray<const std::uint8_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Reals = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// A VTK array's values as one contiguous NumPy array of `dtype`, copied only when they are not
// already stored so.
template <class Array>
Array values_of(nb::handle array, const char *dtype) {
    nb::object values = bound.vtk_to_numpy(array);
    nb::object contiguous = bound.np.attr("ascontiguousarray")(values.attr("reshape")(-1), "dtype"_a = dtype);
    return nb::cast<Array>(contiguous);
}

// A numeric array as one that NumPy can view: a bit array (whose values are packed) as reals.
nb::object viewable(nb::handle array) {
    if (!(nb::cast<int>(array.attr("IsA")("vtkBitArray")) != 0)) return nb::borrow(array);
    nb::object reals = bound.vtk.attr("vtkDoubleArray")();
    reals.attr("DeepCopy")(array);
    return reals;
}

// The faces of the grid's polyhedra, which VTK's polyhedron cell maps onto the cell's points.
std::optional<kernels::CellProblem> face_problem(nb::handle grid, const Ids &offsets, const Ids &connectivity,
                                                 const Types &types) {
    const std::uint8_t *type = types.data();
    if (std::find(type, type + types.size(), std::uint8_t(42)) == type + types.size()) return std::nullopt;
    nb::object faces = grid.attr("GetPolyhedronFaces")();
    nb::object locations = grid.attr("GetPolyhedronFaceLocations")();
    if (faces.is_none() || locations.is_none()) return kernels::CellProblem{kernels::CellProblem::faces, 0, 0};
    Ids face_offsets = values_of<Ids>(faces.attr("GetOffsetsArray")(), "int64");
    Ids face_ids = values_of<Ids>(faces.attr("GetConnectivityArray")(), "int64");
    Ids location_offsets = values_of<Ids>(locations.attr("GetOffsetsArray")(), "int64");
    Ids location_ids = values_of<Ids>(locations.attr("GetConnectivityArray")(), "int64");
    nb::gil_scoped_release released;
    return kernels::first_face_problem<std::int64_t>(
        {offsets.data(), offsets.size()}, {connectivity.data(), connectivity.size()}, {types.data(), types.size()},
        {location_offsets.data(), location_offsets.size()}, {location_ids.data(), location_ids.size()},
        {face_offsets.data(), face_offsets.size()}, {face_ids.data(), face_ids.size()});
}

std::string cell_problem_text(const kernels::CellProblem &problem, std::int64_t n_points) {
    using Kind = kernels::CellProblem::Kind;
    const std::string cell = "cell " + std::to_string(problem.cell);
    switch (problem.kind) {
        case Kind::counts: return "the cell offsets, types and connectivity do not match in length";
        case Kind::offsets:
            return "cell offset " + std::to_string(problem.cell) + " (" + std::to_string(problem.value) +
                   ") breaks the order of the offsets";
        case Kind::type: return cell + " has the unknown cell type " + std::to_string(problem.value);
        case Kind::size:
            return cell + " has " + std::to_string(problem.value) + " points, which its cell type does not take";
        case Kind::orders:
            return cell + " has " + std::to_string(problem.value) +
                   " points, which do not fit the orders of its cell type";
        case Kind::faces:
            return cell + " is a polyhedron whose face list is missing or names faces that do not exist";
        case Kind::face_point:
            return "a face of " + cell + " names point " + std::to_string(problem.value) +
                   ", which is not one of the cell's points";
        case Kind::point:
        default:
            return cell + " names point " + std::to_string(problem.value) + ", but there are " +
                   std::to_string(n_points) + " points";
    }
}

// The quadrature scheme definitions that arrays of the grid carry, against the grid: every cell
// of a type with a definition has as many points as the definition has nodes, and the quadrature
// points that an offsets array gives each cell lie in every array that names it. VTK's
// quadrature filters index by these without checking them.
std::optional<std::string> quadrature_problem(nb::handle grid, const Ids &offsets, const Types &types) {
    nb::object scheme = bound.vtk.attr("vtkQuadratureSchemeDefinition");
    nb::object dictionary = scheme.attr("DICTIONARY")();
    nb::object offsets_name = scheme.attr("QUADRATURE_OFFSET_ARRAY_NAME")();
    std::vector<nb::object> arrays;
    for (const char *getter : {"GetPointData", "GetCellData", "GetFieldData"}) {
        nb::object data = grid.attr(getter)();
        const auto n_arrays = nb::cast<int>(data.attr("GetNumberOfArrays")());
        for (int i = 0; i < n_arrays; ++i) arrays.push_back(data.attr("GetAbstractArray")(i));
    }
    struct Table {
        std::array<std::int64_t, 256> nodes{}, points{};
    };
    // The definitions an array carries, by cell type; empty where it carries none.
    const auto table_of = [&](nb::handle array) -> std::optional<Table> {
        nb::object info = array.attr("GetInformation")();
        if (!nb::cast<int>(info.attr("Has")(dictionary))) return std::nullopt;
        Table table;
        const auto n = nb::cast<int>(dictionary.attr("Size")(info));
        for (int k = 0; k < n; ++k) {
            nb::object definition = dictionary.attr("Get")(info, k);
            if (definition.is_none()) continue;
            const auto type = nb::cast<std::int64_t>(definition.attr("GetCellType")());
            if (type < 0 || type > 255) continue;
            table.nodes[static_cast<std::size_t>(type)] = nb::cast<std::int64_t>(definition.attr("GetNumberOfNodes")());
            table.points[static_cast<std::size_t>(type)] =
                nb::cast<std::int64_t>(definition.attr("GetNumberOfQuadraturePoints")());
        }
        return table;
    };
    const auto check = [&](const Table &table, std::span<const double> first_points, std::int64_t tuples) {
        nb::gil_scoped_release released;
        return kernels::first_quadrature_problem<std::int64_t>({offsets.data(), offsets.size()},
                                                               {types.data(), types.size()}, table.nodes,
                                                               table.points, first_points, tuples);
    };
    for (const nb::object &array : arrays) {
        const std::optional<Table> table = table_of(array);
        if (!table) continue;
        if (const auto problem = check(*table, {}, 0)) {
            const auto type = static_cast<std::size_t>(types.data()[problem->cell]);
            return "the quadrature scheme definition of cell type " + std::to_string(type) + " has " +
                   std::to_string(table->nodes[type]) + " nodes, but cell " + std::to_string(problem->cell) +
                   " has " + std::to_string(problem->value) + " points";
        }
    }
    nb::object cell_data = grid.attr("GetCellData")();
    for (const nb::object &array : arrays) {
        nb::object info = array.attr("GetInformation")();
        if (!nb::cast<int>(info.attr("Has")(offsets_name))) continue;
        nb::object located = cell_data.attr("GetAbstractArray")(info.attr("Get")(offsets_name));
        if (located.is_none()) continue;
        const std::optional<Table> table = table_of(located);
        if (!table || !(nb::cast<int>(located.attr("IsA")("vtkDataArray")) != 0)) continue;
        // The first component of each tuple.
        nb::object column = bound.vtk_to_numpy(viewable(located))
                                .attr("reshape")(-1, located.attr("GetNumberOfComponents")())
                                .attr("__getitem__")(nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), 0));
        Reals first_points = nb::cast<Reals>(bound.np.attr("ascontiguousarray")(column, "dtype"_a = "float64"));
        const auto tuples = nb::cast<std::int64_t>(array.attr("GetNumberOfTuples")());
        if (const auto problem = check(*table, {first_points.data(), first_points.size()}, tuples)) {
            return "quadrature array " + vorlan::repr(array.attr("GetName")()) + " has " + std::to_string(tuples) +
                   " tuples, too few for the quadrature points of cell " + std::to_string(problem->cell) +
                   " from tuple " + std::to_string(problem->value) + " on";
        }
    }
    return std::nullopt;
}

// What in an unstructured grid VTK's writer and filters would read out of bounds, or write as
// a file that reads back as something else: a point or cell array whose length is not the
// number of points or cells, and cells that name points the grid does not have. Empty when
// the grid is sound.
std::optional<std::string> grid_problem(nb::handle grid) {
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
    // The orders of Lagrange and Bezier cells, where the grid states them.
    std::optional<Reals> degrees;
    nb::object stated = grid.attr("GetCellData")().attr("GetHigherOrderDegrees")();
    if (!stated.is_none() && nb::cast<int>(stated.attr("GetNumberOfComponents")()) == 3 &&
        nb::cast<std::int64_t>(stated.attr("GetNumberOfTuples")()) == n_cells)
        degrees = values_of<Reals>(viewable(stated), "float64");
    std::optional<kernels::CellProblem> problem;
    {
        nb::gil_scoped_release released;
        problem = kernels::first_cell_problem<std::int64_t, std::int64_t>(
            {offsets.data(), offsets.size()}, {connectivity.data(), connectivity.size()},
            {types.data(), types.size()}, n_points,
            degrees ? std::span<const double>(degrees->data(), degrees->size()) : std::span<const double>());
    }
    if (!problem) problem = face_problem(grid, offsets, connectivity, types);
    if (problem) return cell_problem_text(*problem, n_points);
    return quadrature_problem(grid, offsets, types);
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

// A name as an XML attribute value that reads back as the same name: the characters the markup
// needs escaped, and white space that the parser would turn into spaces written as references.
// Empty when XML cannot hold the name at all (control characters, non-characters).
std::optional<std::string> xml_attribute_text(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        switch (c) {
            case '&': out += "&amp;"; continue;
            case '<': out += "&lt;"; continue;
            case '>': out += "&gt;"; continue;
            case '"': out += "&quot;"; continue;
            case '\t': out += "&#9;"; continue;
            case '\n': out += "&#10;"; continue;
            case '\r': out += "&#13;"; continue;
            default: break;
        }
        if (c < 0x20) return std::nullopt;
        // U+FFFE and U+FFFF (EF BF BE, EF BF BF) are no XML characters either.
        if (c == 0xEF && i + 2 < name.size() && static_cast<unsigned char>(name[i + 1]) == 0xBF &&
            static_cast<unsigned char>(name[i + 2]) >= 0xBE)
            return std::nullopt;
        out += static_cast<char>(c);
    }
    return out;
}

// The UTF-8 bytes of a name, or empty when it has none (or is no valid text).
std::optional<std::string> name_bytes(nb::handle name) {
    if (name.is_none() || !PyUnicode_Check(name.ptr())) return std::nullopt;
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
    if (!data) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string(data, static_cast<std::size_t>(size));
}

// The grid as the writer gets it: its arrays under names that the file holds as they are, or
// a value error naming the array that no file can hold. Arrays are renamed in a copy only.
nb::object with_written_names(nb::handle grid, const std::string &path) {
    struct Kind {
        const char *getter, *what;
    };
    nb::object copy;
    for (const Kind &kind : {Kind{"GetPointData", "point"}, Kind{"GetCellData", "cell"}, Kind{"GetFieldData", "field"}}) {
        nb::object data = grid.attr(kind.getter)();
        const auto n_arrays = nb::cast<int>(data.attr("GetNumberOfArrays")());
        const bool has_attributes = kind.what[0] != 'f';
        std::vector<std::pair<int, nb::object>> renamed;
        std::vector<std::string> seen;
        for (int i = 0; i < n_arrays; ++i) {
            nb::object array = data.attr("GetAbstractArray")(i);
            nb::object name = array.attr("GetName")();
            const auto refuse = [&](const std::string &why) {
                const std::string which = name.is_none() ? std::to_string(i) : vorlan::repr(name);
                vorlan::raise_from_none(PyExc_ValueError,
                                        "Cannot write " + path + ": " + kind.what + " array " + which + " " + why);
            };
            if ((nb::cast<int>(array.attr("IsA")("vtkVariantArray")) != 0))
                refuse("is a vtkVariantArray, which a .vtu file does not hold");
            const std::optional<std::string> bytes = name_bytes(name);
            if (!bytes || bytes->empty()) refuse("has no name, which a .vtu file needs to read it back");
            const std::optional<std::string> text = xml_attribute_text(*bytes);
            if (!text) refuse("has a name with a control character, which XML cannot hold");
            // The reader keeps the first of several arrays with one name.
            if (std::find(seen.begin(), seen.end(), *bytes) != seen.end())
                refuse(std::string("has the name of an earlier ") + kind.what + " array, which the file would lose");
            seen.push_back(*bytes);
            // VTK's writer takes every active attribute for a numeric array, and crashes on one
            // that is not (pedigree ids may be strings).
            if (has_attributes && nb::cast<int>(data.attr("IsArrayAnAttribute")(i)) >= 0 &&
                nb::cast<int>(array.attr("IsA")("vtkDataArray")) == 0)
                refuse("is a " + vorlan::str(array.attr("GetClassName")()) +
                       " marked as an active attribute, which VTK's writer cannot write");
            bool rename = *text != *bytes;
            const auto n_components = nb::cast<int>(array.attr("GetNumberOfComponents")());
            std::vector<std::pair<int, std::string>> component_names;
            for (int c = 0; c < n_components && n_components <= 4096; ++c) {
                nb::object component = array.attr("GetComponentName")(c);
                if (component.is_none()) continue;
                const std::optional<std::string> component_bytes = name_bytes(component);
                const std::optional<std::string> component_text =
                    component_bytes ? xml_attribute_text(*component_bytes) : std::nullopt;
                if (!component_text) refuse("has a component name that XML cannot hold");
                rename = rename || *component_text != *component_bytes;
                component_names.emplace_back(c, *component_text);
            }
            if (!rename) continue;
            nb::object written = array.attr("NewInstance")();
            if ((nb::cast<int>(array.attr("IsA")("vtkDataArray")) != 0)) written.attr("ShallowCopy")(array);
            else written.attr("DeepCopy")(array);
            written.attr("SetName")(nb::str(text->data(), text->size()));
            for (const auto &[c, component] : component_names)
                written.attr("SetComponentName")(c, nb::str(component.data(), component.size()));
            renamed.emplace_back(i, written);
        }
        if (renamed.empty()) continue;
        if (!copy.is_valid()) {
            copy = grid.attr("NewInstance")();
            copy.attr("ShallowCopy")(grid);
        }
        // Rebuilt in order, with the active attributes where they were.
        nb::object target = copy.attr(kind.getter)();
        std::vector<nb::object> arrays;
        std::vector<int> attributes;
        for (int i = 0; i < n_arrays; ++i) {
            arrays.push_back(target.attr("GetAbstractArray")(i));
            attributes.push_back(has_attributes ? nb::cast<int>(target.attr("IsArrayAnAttribute")(i)) : -1);
        }
        for (const auto &[i, written] : renamed) arrays[static_cast<std::size_t>(i)] = written;
        target.attr("Initialize")();
        for (std::size_t i = 0; i < arrays.size(); ++i) {
            target.attr("AddArray")(arrays[i]);
            if (attributes[i] >= 0) target.attr("SetActiveAttribute")(static_cast<int>(i), attributes[i]);
        }
    }
    return copy.is_valid() ? copy : nb::borrow(grid);
}

nb::str write_vtu(nb::handle grid, nb::handle filename) {
    nb::object path = vtu_path(filename);
    nb::str text = file_output::path_text(path);
    // Refused before anything is made.
    if (!is_unstructured_grid(grid)) {
        vorlan::raise_from_none(PyExc_OSError, "Failed to write " + vorlan::str(text) +
                                                   ": grid must be a vtkUnstructuredGrid, got " + vorlan::describe(grid));
    }
    if (auto problem = grid_problem(grid)) {
        vorlan::raise_from_none(PyExc_ValueError, "Cannot write " + vorlan::str(text) + ": " + *problem);
    }
    nb::object named = with_written_names(grid, vorlan::str(text));

    nb::object input = writable(named);
    nb::object writer = bound.vtk.attr("vtkXMLUnstructuredGridWriter")();
    writer.attr("SetInputData")(input);
    writer.attr("SetDataModeToBinary")();
    const std::uint64_t largest_size = largest_vtu_size(input);
    file_output::write_into_place(writer, path, making_for(largest_size), largest_size);
    return text;
}

// A 2-component bit array widened to 3 components, the third 0, as the numeric arrays are.
void pad_planar_bit_arrays(nb::handle grid) {
    nb::object data = grid.attr("GetPointData")();
    const auto n_arrays = nb::cast<int>(data.attr("GetNumberOfArrays")());
    for (int i = 0; i < n_arrays; ++i) {
        nb::object array = data.attr("GetAbstractArray")(i);
        if (!(nb::cast<int>(array.attr("IsA")("vtkBitArray")) != 0) ||
            nb::cast<int>(array.attr("GetNumberOfComponents")()) != 2)
            continue;
        nb::object wide = array.attr("NewInstance")();
        wide.attr("SetNumberOfComponents")(3);
        wide.attr("SetNumberOfTuples")(array.attr("GetNumberOfTuples")());
        wide.attr("SetName")(array.attr("GetName")());
        for (int c = 0; c < 2; ++c) {
            wide.attr("CopyComponent")(c, array, c);
            nb::object component = array.attr("GetComponentName")(c);
            if (!component.is_none()) wide.attr("SetComponentName")(c, component);
        }
        wide.attr("FillComponent")(2, 0.0);
        // In the same place: the arrays are taken out and put back in order.
        std::vector<nb::object> arrays;
        std::vector<int> attributes;
        for (int k = 0; k < n_arrays; ++k) {
            arrays.push_back(k == i ? wide : data.attr("GetAbstractArray")(k));
            attributes.push_back(nb::cast<int>(data.attr("IsArrayAnAttribute")(k)));
        }
        data.attr("Initialize")();
        for (int k = 0; k < n_arrays; ++k) {
            data.attr("AddArray")(arrays[static_cast<std::size_t>(k)]);
            if (attributes[static_cast<std::size_t>(k)] >= 0)
                data.attr("SetActiveAttribute")(k, attributes[static_cast<std::size_t>(k)]);
        }
    }
}

nb::object read_vtu(nb::handle filename) {
    nb::object path = path_of(filename);
    nb::str text = file_output::path_text(path);
    if (!nb::cast<bool>(path.attr("is_file")())) {
        // The path object itself is the one argument, so the error's text is the path's text.
        vorlan::raise_from_none(nb::handle(PyExc_FileNotFoundError)(path));
    }
    const std::string os_path = file_output::os_bytes(text);
    nb::object grid = file_output::read_vtu_file(bound.vtk, os_path, text);
    // The reader checks neither the point numbers of the cells nor their sizes, which every
    // filter and renderer downstream trusts. What it made is refused whether the file was damaged
    // or the reader misread a sound one (polyhedra in several pieces, say).
    if (auto problem = grid_problem(grid)) {
        vorlan::raise_from_none(PyExc_OSError,
                                "Cannot read " + vorlan::repr(text) + ": as VTK's reader reads it, " + *problem);
    }
    // Other writers (NGSolve's VTKOutput among them) store 2D vectors with 2 components,
    // which vtkWarpVector would misread.
    pad_planar_bit_arrays(grid);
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
    file_output::bind_vtu_messages(m);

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
          "numbers of points and cells, whose cells name points it does not have, or whose\n"
          "quadrature definitions disagree with its cells, is refused with a value error; a name\n"
          "holding a NUL character too, and an array that no file holds as it stands (without a\n"
          "name, named with a control character or like an earlier array, a vtkVariantArray,\n"
          "strings marked as an active attribute), naming the array.");

    m.def("read_vtu", &read_vtu, "filename"_a.none(),
          nb::sig("def read_vtu(filename: str | pathlib.Path) -> "
                  "vtkmodules.vtkCommonDataModel.vtkUnstructuredGrid"),
          "Read the .vtu file `filename` (text or a path, taken as it is: no suffix added) and return\n"
          "its vtkUnstructuredGrid, with every 2-component point array widened to 3 components\n"
          "(z = 0) in its place. A missing file or a directory raises a file-not-found error\n"
          "carrying the path.\n\n"
          "A file whose reading would need more memory than is available raises a memory error,\n"
          "and one that VTK could not read safely or that it reports an error for (cells naming\n"
          "points out of range, polyhedron faces outside their cells, quadrature definitions that\n"
          "disagree with the cells, an inconsistent compression header) an OS error, both naming\n"
          "the file.");
}
