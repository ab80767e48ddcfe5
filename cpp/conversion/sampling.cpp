// vorlan.conversion: sampling every element of one kind of a mesh at its reference lattice: one
// mapping call, one coordinate evaluation, and the cells of each element type built at once.
#include "conversion/part_bindings.h"
#include "kernels/sampling.h"

#include <array>
#include <optional>
#include <string>

namespace vorlan::conversion {

namespace {

using namespace nb::literals;
namespace k = vorlan::kernels;

// The element types of a whole element kind, by the shape netgen stores.
enum Shape : int32_t { Segm, Trig, Quad, Tet, Prism, Pyramid, Hex, n_shapes };
constexpr std::array<const char *, n_shapes> et_names{"SEGM", "TRIG", "QUAD", "TET", "PRISM", "PYRAMID", "HEX"};

// NGSolve's element type of a netgen element type code (second-order variants included), for
// elements of dimension `element_dim`; none for a code without a plain counterpart here.
std::optional<Shape> shape_of_code(int64_t element_dim, int64_t code) {
    switch (element_dim) {
    case 2:
        if (code == 10 || code == 12) return Trig;
        if (code == 11 || code == 13 || code == 14) return Quad;
        return std::nullopt;
    case 3:
        if (code == 20 || code == 21) return Tet;
        if (code == 22 || code == 28) return Pyramid;
        if (code == 23 || code == 24 || code == 27) return Prism;
        if (code == 25 || code == 26) return Hex;
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

// The elements of one kind: each one's group (an index into `types`) and region index.
struct ElementTable {
    std::vector<int32_t> group;
    std::vector<int64_t> region;
    std::vector<nb::object> types;  // distinct element types, in order of first occurrence
};

struct NgsNames {
    std::array<nb::handle, n_shapes> et;
    nb::handle vorb[3];
    nb::handle element_id, integration_rule, coefficient_function, coordinates[3], normal3;
};

// Element types and regions read element by element through mesh.Elements(vb).
ElementTable table_by_element(nb::handle mesh, nb::handle vb) {
    ElementTable table;
    for (nb::handle element : mesh.attr("Elements")(vb)) {
        nb::object type = element.attr("type");
        size_t g = 0;
        while (g < table.types.size() && !table.types[g].equal(type)) ++g;
        if (g == table.types.size()) table.types.push_back(type);
        table.group.push_back(static_cast<int32_t>(g));
        table.region.push_back(nb::cast<int64_t>(element.attr("index")));
    }
    return table;
}

// Element types and regions of a whole kind read at once from netgen's element arrays, in the
// order of mesh.Elements(vb). None where netgen's arrays do not answer for this kind, or where a
// spot check of some elements against NGSolve's own per-element answers disagrees.
std::optional<ElementTable> table_in_bulk(nb::handle mesh, nb::handle vb, const NgsNames &ngs) {
    int64_t codim = -1;
    for (int64_t c = 0; c < 3; ++c)
        if (vb.equal(ngs.vorb[c])) codim = c;
    const int64_t element_dim = nb::cast<int64_t>(mesh.attr("dim")) - codim;
    if (codim < 0 || element_dim < 1 || element_dim > 3) return std::nullopt;

    const std::string getter = "Elements" + std::to_string(element_dim) + "D";
    if (!nb::hasattr(mesh, "ngmesh")) return std::nullopt;
    nb::object elements = mesh.attr("ngmesh").attr(getter.c_str())();
    if (!nb::hasattr(elements, "NumPy")) return std::nullopt;
    nb::object records = elements.attr("NumPy")();
    const size_t n = nb::len(records);
    if (!nb::cast<nb::int_>(mesh.attr("GetNE")(vb)).equal(nb::int_(n))) return std::nullopt;
    nb::object fields = records.attr("dtype").attr("names");
    if (fields.is_none() || !contains(fields, nb::str("index"))) return std::nullopt;

    using Column32 = nb::ndarray<const int32_t, nb::ndim<1>, nb::device::cpu>;
    using Column8 = nb::ndarray<const uint8_t, nb::ndim<1>, nb::device::cpu>;
    Column32 index;
    if (!nb::try_cast(records["index"], index, false)) return std::nullopt;
    std::optional<Column8> code;
    if (contains(fields, nb::str("type"))) {
        Column8 column;
        if (!nb::try_cast(records["type"], column, false)) return std::nullopt;
        code = column;
    } else if (element_dim != 1) {
        return std::nullopt;
    }

    std::array<int32_t, n_shapes> group_of;
    group_of.fill(-1);
    ElementTable table;
    bool known = true;
    std::vector<Shape> shapes_in_order;
    {
        nb::gil_scoped_release unlocked;
        table.group.resize(n);
        table.region.resize(n);
        for (size_t e = 0; e < n && known; ++e) {
            // Netgen counts regions from 1, NGSolve's `index` from 0.
            table.region[e] = static_cast<int64_t>(index.data()[static_cast<int64_t>(e) * index.stride(0)]) - 1;
            std::optional<Shape> shape =
                code ? shape_of_code(element_dim, code->data()[static_cast<int64_t>(e) * code->stride(0)]) : Segm;
            if (!shape) {
                known = false;
                break;
            }
            if (group_of[*shape] < 0) {
                group_of[*shape] = static_cast<int32_t>(shapes_in_order.size());
                shapes_in_order.push_back(*shape);
            }
            table.group[e] = group_of[*shape];
        }
    }
    if (!known) return std::nullopt;
    for (Shape s : shapes_in_order) table.types.push_back(nb::borrow(ngs.et[s]));

    const size_t n_checks = n < 9 ? n : 9;
    for (size_t j = 0; j < n_checks; ++j) {
        const size_t e = n_checks == 1 ? 0 : j * (n - 1) / (n_checks - 1);
        nb::object element = mesh[ngs.element_id(vb, e)];
        if (!element.attr("type").equal(table.types[static_cast<size_t>(table.group[e])]) ||
            nb::cast<int64_t>(element.attr("index")) != table.region[e])
            return std::nullopt;
    }
    return table;
}

// A subdivision that a lattice can be made at (an integer from 0 to the largest), or none: then
// making the lattices raises their own error.
std::optional<int64_t> lattice_subdivision(nb::handle subdivision) {
    nb::object index = nb::steal(PyNumber_Index(subdivision.ptr()));
    if (!index.is_valid()) {
        PyErr_Clear();
        return std::nullopt;
    }
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow != 0 || value < 0 || value > k::max_subdivision) return std::nullopt;
    return value;
}

// What a sampling keeps per sample point and per cell, in bytes.
struct SampleCosts {
    double per_point = 0.0;
    double per_cell = 0.0;  // besides its vertex ids, 8 bytes each
};

// Refuses a sampling whose lattices and arrays cannot fit in memory, before any of them is made.
void require_sampling_memory(const ElementTable &table, nb::handle subdivision, const SampleCosts &costs) {
    std::optional<int64_t> levels = lattice_subdivision(subdivision);
    if (!levels || table.types.empty()) return;
    std::vector<double> elements(table.types.size(), 0.0);
    for (int32_t g : table.group) elements[static_cast<size_t>(g)] += 1.0;
    double points = 0.0, cells = 0.0, bytes = 0.0;
    for (size_t g = 0; g < table.types.size(); ++g) {
        std::optional<k::Shape> shape = lattice_shape(table.types[g]);
        if (!shape) return;  // the lattice raises its own error
        const k::LatticeSize size = k::lattice_size(*shape, *levels);
        points += elements[g] * size.points;
        cells += elements[g] * size.cells;
        bytes += k::lattice_build_bytes(*shape, *levels) +
                 elements[g] * size.cells * (costs.per_cell + 8.0 * static_cast<double>(size.n_vertices));
    }
    const double n_elements = static_cast<double>(table.group.size());
    // The element table: a group, a region and a first point per element.
    bytes += points * costs.per_point + n_elements * (4.0 + 8.0 + 8.0);
    require_memory(bytes, "Sampling " + count_text(n_elements) + " elements at subdivision " +
                              std::to_string(*levels) + " (" + count_text(points) + " points, " +
                              count_text(cells) + " cells)");
}

// NGSolve's mapped points, one record of coordinates, mesh, element kind and numbers per point.
constexpr double mapped_point_bytes = 48.0;

nb::object sample(nb::handle mesh, nb::handle vb, nb::handle subdivision, nb::handle oriented_by_normal,
                  const NgsNames &ngs) {
    nb::handle np = bound.np;
    std::optional<ElementTable> bulk = table_in_bulk(mesh, vb, ngs);
    ElementTable table = bulk ? std::move(*bulk) : table_by_element(mesh, vb);
    const int by_normal = PyObject_IsTrue(oriented_by_normal.ptr());
    if (by_normal < 0) throw nb::python_error();
    const bool with_normals = by_normal == 1;
    {
        // Per point: the mapped point, NGSolve's coordinates (and, below 3D, the widened copy), the
        // region and the normals; per cell: offset, type and region.
        const double dim = static_cast<double>(nb::cast<int64_t>(mesh.attr("dim")));
        SampleCosts costs;
        costs.per_point = mapped_point_bytes + 8.0 * dim + (dim < 3 ? 24.0 : 0.0) + 8.0 + (with_normals ? 24.0 : 0.0);
        costs.per_cell = 8.0 + 1.0 + 8.0;
        require_sampling_memory(table, subdivision, costs);
    }

    // One lattice and one integration rule per element type present; the rules only place points.
    using Points = nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
    using Cells = nb::ndarray<const int64_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
    std::vector<Cells> lattice_cells;
    std::vector<k::CellGroup> groups;
    std::vector<int64_t> group_points;
    nb::dict rules;
    for (const nb::object &type : table.types) {
        nb::object lattice = bound.reference_lattice(type, subdivision);
        nb::object lattice_points = lattice.attr("points"), lattice_cells_of_type = lattice.attr("cells");
        auto points =
            nb::cast<Points>(np.attr("ascontiguousarray")(lattice_points, "dtype"_a = np.attr("float64")));
        auto cells =
            nb::cast<Cells>(np.attr("ascontiguousarray")(lattice_cells_of_type, "dtype"_a = np.attr("int64")));
        nb::list rule_points;
        for (size_t i = 0; i < points.shape(0); ++i) {
            nb::list coords;
            for (size_t j = 0; j < points.shape(1); ++j) coords.append(points(i, j));
            rule_points.append(as_tuple(coords));
        }
        nb::list weights;
        for (size_t i = 0; i < points.shape(0); ++i) weights.append(0.0);
        rules[type] = ngs.integration_rule(rule_points, weights);

        nb::object cell_type = lattice.attr("cell_type");
        k::CellGroup group;
        group.n_cells = cells.shape(0);
        group.n_vertices = cells.shape(1);
        group.cell_type = nb::cast<uint8_t>(cell_type);
        group.measure = orientation_measure(cell_type, with_normals);
        group_points.push_back(static_cast<int64_t>(points.shape(0)));
        lattice_cells.push_back(cells);
        groups.push_back(group);
    }
    for (size_t g = 0; g < groups.size(); ++g) groups[g].lattice_cells = lattice_cells[g].data();

    k::PointLayout layout;
    {
        nb::gil_scoped_release unlocked;
        layout = k::lay_out_points(table.group, group_points, table.region);
    }
    const size_t n_points = layout.n_points;

    nb::object mapped = mesh.attr("MapToAllElements")(rules, vb);

    // The coordinates as NGSolve evaluates them, kept as they come when they have three columns
    // (no copy); a mesh of lower dimension gets its missing columns as zeros.
    nb::object xyz;
    const double *xyz_data = nullptr;
    std::optional<nb::ndarray<const double, nb::shape<-1, 3>, nb::c_contig, nb::device::cpu>> normals;
    if (n_points > 0) {
        const size_t dim = nb::cast<size_t>(mesh.attr("dim"));
        nb::list axes;
        for (size_t a = 0; a < dim && a < 3; ++a) axes.append(ngs.coordinates[a]);
        nb::object coordinates = ngs.coefficient_function(as_tuple(axes))(mapped);
        nb::object rows = np.attr("asarray")(coordinates).attr("reshape")(n_points, -1);
        nb::object contiguous_rows = np.attr("ascontiguousarray")(rows, "dtype"_a = np.attr("float64"));
        auto values = nb::cast<Points>(contiguous_rows);
        if (values.shape(1) == 3) {
            xyz = contiguous_rows;
            xyz_data = values.data();
        } else {
            std::vector<double> padded(3 * n_points, 0.0);
            {
                nb::gil_scoped_release unlocked;
                const size_t columns = values.shape(1) < 3 ? values.shape(1) : 3;
                for (size_t p = 0; p < n_points; ++p)
                    for (size_t c = 0; c < columns; ++c) padded[3 * p + c] = values(p, c);
            }
            xyz_data = padded.data();
            xyz = owned_array(std::move(padded), {n_points, 3});
        }
        if (with_normals) {
            nb::object normal_values = ngs.normal3(mapped);
            normals = as_points3(np.attr("asarray")(normal_values).attr("reshape")(n_points, -1));
        }
    } else {
        xyz = owned_array(std::vector<double>(), {0, 3});
    }

    k::SampledCells cells;
    {
        nb::gil_scoped_release unlocked;
        k::Points3 at{xyz_data, n_points};
        k::Points3 normal_at = normals ? k::Points3{normals->data(), normals->shape(0)} : k::Points3{};
        cells = k::sample_cells(groups, table.group, table.region, layout, at, normal_at);
    }

    const size_t n_cells = cells.cell_types.size(), n_entries = cells.connectivity.size();
    return bound.sampling_record(
        "mapped"_a = mapped, "xyz"_a = xyz,
        "point_region"_a = owned_array(std::move(layout.point_region), {n_points}),
        "connectivity"_a = owned_array(std::move(cells.connectivity), {n_entries}),
        "cell_offsets"_a = owned_array(std::move(cells.cell_offsets), {n_cells + 1}),
        "cell_types"_a = owned_array(std::move(cells.cell_types), {n_cells}),
        "cell_region"_a = owned_array(std::move(cells.cell_region), {n_cells}));
}

}  // namespace

void bind_sampling(nb::module_ &m) {
    nb::handle np_array = bound.np.attr("ndarray");
    nb::object any = m.attr("Any");
    nb::list fields;
    fields.append(nb::make_tuple("mapped", any));
    for (const char *name : {"xyz", "point_region", "connectivity", "cell_offsets", "cell_types", "cell_region"})
        fields.append(nb::make_tuple(name, np_array));
    nb::dict namespace_;
    namespace_["__doc__"] = "The sampled elements of one kind of a mesh: mapped lattice points, coordinates, "
                            "regions and the VTK cells over them.";
    nb::handle property = reinterpret_cast<PyObject *>(&PyProperty_Type);
    namespace_["n_points"] = property(nb::cpp_function(
        [](nb::handle self) { return nb::int_(self.attr("xyz").attr("shape")[0]); }, nb::is_method(),
        nb::name("n_points")));
    bound.sampling_record = keep(frozen_record("_Sampling", fields, namespace_));
    m.attr("_Sampling") = bound.sampling_record;

    nb::handle ngs_module = bound.ngs;
    NgsNames ngs;
    for (size_t s = 0; s < n_shapes; ++s) ngs.et[s] = keep(ngs_module.attr("ET").attr(et_names[s]));
    ngs.vorb[0] = keep(ngs_module.attr("VOL"));
    ngs.vorb[1] = keep(ngs_module.attr("BND"));
    ngs.vorb[2] = keep(ngs_module.attr("BBND"));
    ngs.element_id = keep(ngs_module.attr("ElementId"));
    ngs.integration_rule = keep(ngs_module.attr("IntegrationRule"));
    ngs.coefficient_function = keep(ngs_module.attr("CoefficientFunction"));
    ngs.coordinates[0] = keep(ngs_module.attr("x"));
    ngs.coordinates[1] = keep(ngs_module.attr("y"));
    ngs.coordinates[2] = keep(ngs_module.attr("z"));
    ngs.normal3 = keep(ngs_module.attr("specialcf").attr("normal")(3));

    m.def(
        "_sample",
        [ngs](nb::handle mesh, nb::handle vb, nb::handle subdivision, nb::handle oriented_by_normal) {
            return sample(mesh, vb, subdivision, oriented_by_normal, ngs);
        },
        "mesh"_a.none(), "vb"_a.none(), "subdivision"_a.none(), "oriented_by_normal"_a.none(),
        "Sample every element of kind `vb` at its refined reference lattice (2**subdivision cells per edge).");
}

}  // namespace vorlan::conversion
