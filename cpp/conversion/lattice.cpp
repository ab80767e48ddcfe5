// vorlan.conversion: reference lattices of the NGSolve element types, and their building blocks.
#include "conversion/arguments.h"
#include "conversion/part_bindings.h"
#include "kernels/lattice.h"

#include <array>
#include <cmath>
#include <string>

namespace vorlan::conversion {

namespace {

using namespace nb::literals;
namespace k = vorlan::kernels;

// The element types that have a lattice, in the order in which an element type is compared.
struct LatticeType {
    // The two names are looked up as attributes, `et_name` on NGSolve's ET and `vtk_name` on the
    // vtk module, when bind_lattices runs, so a name that either lacks fails the module's
    // initialisation and not a later call.
    const char *et_name;
    k::Shape shape;
    const char *vtk_name;
};

// Position matters: entry i here and entry i of `bound_types` describe the same element type, and
// the searches below use one index for both. A new row needs a shape that the kernel's lattice
// functions handle.
constexpr std::array<LatticeType, 7> lattice_types{{
    {"SEGM", k::Shape::Segment, "VTK_LINE"},
    {"TRIG", k::Shape::Triangle, "VTK_TRIANGLE"},
    {"TET", k::Shape::Tetrahedron, "VTK_TETRA"},
    {"QUAD", k::Shape::Quadrilateral, "VTK_QUAD"},
    {"HEX", k::Shape::Hexahedron, "VTK_HEXAHEDRON"},
    {"PRISM", k::Shape::Prism, "VTK_WEDGE"},
    {"PYRAMID", k::Shape::Pyramid, "VTK_PYRAMID"},
}};

// Each lattice type's NGSolve element type and VTK cell type, bound at module initialisation.
std::array<std::pair<nb::handle, nb::handle>, lattice_types.size()> bound_types;

// An integer argument as Python's range() takes one: a float raises the interpreter's type error.
int64_t index_value(nb::handle value) {
    // PyNumber_Index returns a new reference, or null with the Python error already set, which is
    // passed on as it is.
    nb::object index = nb::steal(PyNumber_Index(value.ptr()));
    if (!index.is_valid()) throw nb::python_error();
    long long result = PyLong_AsLongLong(index.ptr());
    // -1 is both a legal value and the error mark of PyLong_AsLongLong, so only a pending Python
    // error tells them apart. An integer beyond 64 bits ends here as an OverflowError.
    if (result == -1 && PyErr_Occurred()) throw nb::python_error();
    return result;
}

// Takes any Python iterable of integers, of any length; the number of coordinates is not checked
// here. point_tuple is the way back, and always gives a tuple, which is hashable and so can serve
// as a key of the builder's point index.
k::IntPoint int_point(nb::handle p) {
    k::IntPoint point;
    for (nb::handle c : p) point.push_back(index_value(c));
    return point;
}

nb::tuple point_tuple(const k::IntPoint &p) {
    nb::list coords;
    for (int64_t c : p) coords.append(c);
    return as_tuple(coords);
}

k::IntCell int_cell(nb::handle cell) {
    k::IntCell out;
    for (nb::handle p : cell) out.push_back(int_point(p));
    return out;
}

// Two lists are filled and each inner one is frozen into a tuple, so the result is a list of
// cells, each a tuple of point tuples. Points shared by neighbouring cells become separate tuples,
// which is why cell_tuple_bytes counts every vertex in full.
nb::list cell_tuples(const std::vector<k::IntCell> &cells) {
    nb::list out;
    for (const k::IntCell &cell : cells) {
        nb::list points;
        for (const k::IntPoint &p : cell) points.append(point_tuple(p));
        out.append(as_tuple(points));
    }
    return out;
}

// What one refined cell costs in the interpreter: its tuple and its points' tuples (three pointers
// and a header each) and their integers (beyond the small ones that are shared), plus its list slot.
double cell_tuple_bytes(size_t n_vertices, size_t dim) {
    // Sizes in bytes for a 64-bit interpreter. A triangle in 2D comes to 8 + 40 + 3 * 8 = 72 for
    // its slot and tuple, plus 3 * (40 + 2 * 8 + 2 * 32) = 360 for its points, 432 in all.
    const double tuple_header = 40.0, pointer = 8.0, integer = 32.0;
    const double vertices = static_cast<double>(n_vertices), coordinates = static_cast<double>(dim);
    return pointer + tuple_header + pointer * vertices +
           vertices * (tuple_header + pointer * coordinates + integer * coordinates);
}

// Shared refinement entry: `levels` 0 hands back the very cell it was given, as one would expect
// of a recursion that stops there. The levels are bounded as a lattice's subdivision is, and
// refused before the recursion starts when its `children`**levels cells cannot fit in memory.
template <typename Refine>
nb::list refined(nb::handle cell, nb::handle levels, const char *shape, double children, Refine refine) {
    int64_t n = index_value(levels);
    // Returns before `cell` is converted, so at level 0 its points are neither read nor checked
    // and the caller gets back the same object, whatever sequence type it is.
    if (n == 0) {
        nb::list out;
        out.append(cell);
        return out;
    }
    k::require_levels(n);
    k::IntCell vertices = int_cell(cell);
    // front() on an empty vector is undefined, hence the guard. The first point stands for all of
    // them, as this dimension serves only the memory estimate.
    const size_t dim = vertices.empty() ? 0 : vertices.front().size();
    // Computed in double so that a large count cannot wrap around as an integer would: 4 children
    // and 3 levels give 64 cells, 8 children and 20 levels about 1.15e18. The estimate adds the
    // kernel's own cells to the Python tuples made from them, since both exist at once while
    // cell_tuples runs.
    const double cells = std::pow(children, static_cast<double>(n));
    require_memory(cells * (k::refined_cell_bytes(vertices.size(), dim) + cell_tuple_bytes(vertices.size(), dim)),
                   std::string("Refining a ") + shape + " " + std::to_string(n) + " times (" + count_text(cells) +
                       " cells)");
    return cell_tuples(refine(vertices, n));
}

// Compares as Python objects instead of converting to int64_t first, so that a huge negative
// integer such as -10**30 is still reported as negative and not as an overflow. The comparison
// returns -1 when it raised, which must not be read as true.
bool less_than_zero(nb::handle value) {
    nb::object zero = nb::int_(0);
    int below = PyObject_RichCompareBool(value.ptr(), zero.ptr(), Py_LT);
    if (below < 0) throw nb::python_error();
    return below == 1;
}

// Used twice in bind_lattices: as the text of the native function and again as the `__doc__` of
// the memoised wrapper around it.
constexpr const char *reference_lattice_doc =
    "The reference element of the NGSolve element type `element_type` (an ET member) refined into\n"
    "linear cells of its kind: every edge split into 2**`subdivision` pieces (so 4**subdivision cells\n"
    "per triangle or quadrilateral and 8**subdivision per tetrahedron, hexahedron or prism; a pyramid\n"
    "stays one cell). Memoised: the same ReferenceLattice for the same arguments, for the life of the\n"
    "process. A ValueError for a negative `subdivision`, a TypeError for one that is not an int, a\n"
    "NotImplementedError for an element type without a lattice.";

// Copies the lattice's two flat vectors to the heap and wraps each in a NumPy array without a
// further copy. Row i of `points` is point i, and the rows of `cells` index into it. Calls into
// Python, so the GIL must be held.
nb::object lattice_record(const k::Lattice &lattice, nb::handle cell_type) {
    const size_t n_points = lattice.n_points(), n_cells = lattice.n_cells();
    std::vector<double> points = lattice.points;
    std::vector<int64_t> cells = lattice.cells;
    // Lattices are shared by every caller for the life of the process: hand them out read-only.
    auto *owned_points = new std::vector<double>(std::move(points));
    auto *owned_cells = new std::vector<int64_t>(std::move(cells));
    // Each capsule owns one heap vector and is the owner of the array that views it, so the vector
    // is deleted only once nothing refers to the array's memory any more. The vectors must not be
    // resized after this, because the arrays keep the raw data pointers.
    nb::capsule points_owner(owned_points, [](void *p) noexcept { delete static_cast<std::vector<double> *>(p); });
    nb::capsule cells_owner(owned_cells, [](void *p) noexcept { delete static_cast<std::vector<int64_t> *>(p); });
    // The const element type is what makes nanobind export the array as read-only; dropping it
    // would let one caller change a lattice that others hold.
    nb::object points_array =
        nb::ndarray<nb::numpy, const double>(owned_points->data(), {n_points, lattice.dim}, points_owner).cast();
    nb::object cells_array =
        nb::ndarray<nb::numpy, const int64_t>(owned_cells->data(), {n_cells, lattice.n_vertices}, cells_owner).cast();
    return bound.reference_lattice_record(points_array, cells_array, cell_type);
}

}  // namespace

// Compares with Python equality against the handles that bind_lattices stores, so it must not be
// called before that has run. An element type outside the table gives nullopt and no exception,
// which leaves the reaction to the caller.
std::optional<k::Shape> lattice_shape(nb::handle element_type) {
    for (size_t i = 0; i < lattice_types.size(); ++i)
        if (element_type.equal(bound_types[i].first)) return lattice_types[i].shape;
    return std::nullopt;
}

// Relies on `m` already having the attributes `Tuple` and `lru_cache`, and on `bound` already
// holding the numpy, ngsolve and vtk modules. The record class is stored in `bound` before
// anything that builds a lattice can be called.
void bind_lattices(nb::module_ &m) {
    nb::object builtins = nb::module_::import_("builtins");
    m.attr("IntPoint") = m.attr("Tuple")[nb::make_tuple(builtins.attr("int"), nb::ellipsis())];

    nb::list lattice_fields;
    lattice_fields.append(nb::make_tuple("points", bound.np.attr("ndarray")));
    lattice_fields.append(nb::make_tuple("cells", bound.np.attr("ndarray")));
    lattice_fields.append(nb::make_tuple("cell_type", builtins.attr("int")));
    nb::dict lattice_namespace;
    lattice_namespace["__doc__"] =
        "A reference element refined into linear cells of one VTK cell type (immutable; the lattices\n"
        "that reference_lattice hands out are shared, their arrays read-only).";
    lattice_namespace["__post_init__"] = nb::cpp_function(
        [](nb::handle self) {
            require_ndarray(nb::getattr(self, "points"), "points");
            require_ndarray(nb::getattr(self, "cells"), "cells");
            require_int(nb::getattr(self, "cell_type"), "cell_type");
        },
        nb::is_method(), nb::name("__post_init__"));
    bound.reference_lattice_record = keep(frozen_record("ReferenceLattice", lattice_fields, lattice_namespace));
    document_constructor(bound.reference_lattice_record,
                         "`points`: the float64 reference coordinates of the lattice points, shape (n_points,\n"
                         "dim), each in [0, 1] (dim 1 for a segment, 2 for a triangle or quadrilateral, else 3).\n"
                         "`cells`: the int64 vertex indices into `points`, shape (n_cells, n_vertices), each row\n"
                         "in VTK's vertex order of the cell type. `cell_type`: the VTK cell type of every cell.");
    m.attr("ReferenceLattice") = bound.reference_lattice_record;

    nb::dict builder;
    builder["__doc__"] = "Collects the distinct integer points of one lattice and the cells that use them.";
    builder["__init__"] = nb::cpp_function(
        [](nb::handle self, nb::handle scale) {
            nb::setattr(self, "scale", scale);
            nb::setattr(self, "_index", nb::dict());
            nb::setattr(self, "cells", nb::list());
        },
        nb::is_method(), "scale"_a.none(), nb::name("__init__"));
    builder["point"] = nb::cpp_function(
        [](nb::handle self, nb::handle p) -> nb::object {
            nb::object index = self.attr("_index");
            if (contains(index, p)) return index[p];
            // The length is taken before the insertion, so indices run 0, 1, 2 and so on without
            // gaps. Adding (0, 0), (2, 0), (0, 0) returns 0, 1, 0 and stores two points.
            nb::object next = nb::int_(nb::len(index));
            index[p] = next;
            return next;
        },
        nb::is_method(), "p"_a.none(), nb::name("point"), "The index of an integer point; a new point gets the next one.");
    builder["add_cell"] = nb::cpp_function(
        [](nb::handle self, nb::handle points) {
            nb::object point = self.attr("point");
            nb::list indices;
            for (nb::handle p : points) indices.append(point(p));
            self.attr("cells").attr("append")(indices);
        },
        nb::is_method(), "points"_a.none(), nb::name("add_cell"), "Record a cell by its vertices, in order.");
    builder["build"] = nb::cpp_function(
        [](nb::handle self, nb::handle cell_type) {
            nb::handle np = bound.np;
            // Attributes looked up before the calls: a lookup that raises inside a call's arguments
            // cannot be reported.
            nb::object keys = as_list(self.attr("_index")), scale = self.attr("scale");
            // A dict keeps insertion order, so row i of the array is the point that was given
            // index i, and the recorded cells fit without renumbering. Division by `scale` turns
            // integer points into reference coordinates: with scale 4, (1, 2) becomes (0.25, 0.5).
            nb::object points = np.attr("array")(keys, "dtype"_a = np.attr("float64")) / scale;
            nb::object recorded = self.attr("cells");
            nb::object cells = np.attr("array")(recorded, "dtype"_a = np.attr("int64"));
            return bound.reference_lattice_record(points, cells, cell_type);
        },
        nb::is_method(), "cell_type"_a.none(), nb::name("build"), "The lattice of the recorded points and cells.");
    m.attr("_LatticeBuilder") = plain_class("_LatticeBuilder", builder);

    m.def(
        "_mid",
        [](nb::handle a, nb::handle b) { return point_tuple(k::midpoint(int_point(a), int_point(b))); }, "a"_a.none(),
        "b"_a.none(), "Midpoint of two integer points, coordinates floor-divided by 2.");
    // The 4.0 here, like the 8.0 for tetrahedra below, enters only the memory estimate and the
    // message of refined; the kernel function decides how many cells are made, so the two have to
    // agree.
    m.def(
        "_refine_triangle",
        [](nb::handle tri, nb::handle levels) { return refined(tri, levels, "triangle", 4.0, k::refine_triangle); },
        "tri"_a.none(),
        "levels"_a.none(), "Red refinement of a triangle into 4**levels triangles, depth first.");
    m.def(
        "_refine_tetrahedron",
        [](nb::handle tet, nb::handle levels) {
            return refined(tet, levels, "tetrahedron", 8.0, k::refine_tetrahedron);
        },
        "tet"_a.none(),
        "levels"_a.none(), "Red refinement of a tetrahedron into 8**levels tetrahedra, depth first.");

    nb::handle et = bound.ngs.attr("ET");
    // The stored handles own no reference themselves, so each object goes through keep and is not
    // left to a temporary that ends with the statement.
    for (size_t i = 0; i < lattice_types.size(); ++i)
        bound_types[i] = {keep(et.attr(lattice_types[i].et_name)), keep(bound.vtk.attr(lattice_types[i].vtk_name))};

    nb::object native = nb::cpp_function(
        [](nb::handle element_type, nb::handle subdivision) -> nb::object {
            const auto &types = bound_types;
            require_int(subdivision, "subdivision");
            // Tested before the element type is looked up, so a negative subdivision is a
            // ValueError even for an element type that has no lattice.
            if (less_than_zero(subdivision))
                raise_from_none(PyExc_ValueError, "subdivision must be >= 0, got " + str(subdivision));
            for (size_t i = 0; i < lattice_types.size(); ++i) {
                if (!element_type.equal(types[i].first)) continue;
                k::Shape shape = lattice_types[i].shape;
                // A pyramid ignores the subdivision after the checks above: the value is not even
                // converted, so one too large for 64 bits still gives the single cell.
                int64_t levels = shape == k::Shape::Pyramid ? 0 : index_value(subdivision);
                // The estimate is made only for levels within the kernel's bound; a larger level
                // goes straight on to k::reference_lattice.
                if (levels <= k::max_subdivision)
                    require_memory(k::lattice_build_bytes(shape, levels),
                                   "The lattice of " + str(element_type) + " at subdivision " +
                                       std::to_string(levels) + " (" +
                                       count_text(k::lattice_size(shape, levels).cells) + " cells)");
                k::Lattice lattice;
                {
                    // Only C++ values are used inside this block, as Python objects must not be
                    // touched without the GIL. `lattice` is declared outside it so that
                    // lattice_record can use it once the GIL is held again.
                    nb::gil_scoped_release unlocked;
                    lattice = k::reference_lattice(shape, levels);
                }
                return lattice_record(lattice, types[i].second);
            }
            raise_from_none(PyExc_NotImplementedError, "Unsupported element type " + str(element_type));
        },
        "element_type"_a.none(), "subdivision"_a.none(), nb::name("reference_lattice"), nb::scope(m),
        nb::sig("def reference_lattice(element_type: ngsolve.ET, subdivision: int) -> ReferenceLattice"),
        reference_lattice_doc);
    // No size limit, so no entry is ever evicted. A call that raises is not stored, so a lattice
    // refused for lack of memory is tried afresh the next time.
    nb::object memo = m.attr("lru_cache")("maxsize"_a = nb::none())(native);
    // The memo copies the function's text with nanobind's signature line in front; its own reads as
    // the text alone, as the stub shows it.
    nb::setattr(memo, "__doc__", nb::str(reference_lattice_doc));
    // C++ code that goes through `bound` and Python code that goes through the module share this
    // one wrapper, and with it one cache.
    bound.reference_lattice = keep(memo);
    m.attr("reference_lattice") = memo;
}

}  // namespace vorlan::conversion
