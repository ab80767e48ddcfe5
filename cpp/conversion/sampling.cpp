// vorlan.conversion: sampling every element of one kind of a mesh at its reference lattice: one
// mapping call, one coordinate evaluation, and the cells of each element type built at once.
#include "conversion/part_bindings.h"
#include "conversion/vtk_arrays.h"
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


// What one sampling of an element kind is made of, before any array per point or cell exists.
struct SamplingPlan {
    k::ElementBlocks blocks;
    std::vector<k::CellGroup> groups;
    std::vector<nb::ndarray<const int64_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>> lattice_cells;
    nb::dict rules;
    bool with_normals = false;
    size_t mesh_dim = 0;
};

// The element table, the memory check (with `costs` of what the caller keeps), the lattices and
// their integration rules.
SamplingPlan plan_sampling(nb::handle mesh, nb::handle vb, nb::handle subdivision, nb::handle oriented_by_normal,
                           const NgsNames &ngs, SampleCosts costs) {
    std::optional<ElementTable> bulk = table_in_bulk(mesh, vb, ngs);
    ElementTable table = bulk ? std::move(*bulk) : table_by_element(mesh, vb);
    SamplingPlan plan;
    const int by_normal = PyObject_IsTrue(oriented_by_normal.ptr());
    if (by_normal < 0) throw nb::python_error();
    plan.with_normals = by_normal == 1;
    plan.mesh_dim = nb::cast<size_t>(mesh.attr("dim"));
    costs.per_point += mapped_point_bytes + (plan.with_normals ? 24.0 : 0.0);
    require_sampling_memory(table, subdivision, costs);

    // One lattice and one integration rule per element type present; the rules only place points.
    nb::handle np = bound.np;
    using Points = nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
    using Cells = nb::ndarray<const int64_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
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
        plan.rules[type] = ngs.integration_rule(rule_points, weights);

        nb::object cell_type = lattice.attr("cell_type");
        k::CellGroup group;
        group.lattice_cells = cells.data();
        group.n_cells = cells.shape(0);
        group.n_vertices = cells.shape(1);
        group.n_points = points.shape(0);
        group.cell_type = nb::cast<uint8_t>(cell_type);
        group.measure = orientation_measure(cell_type, plan.with_normals);
        plan.blocks.group_points.push_back(points.shape(0));
        plan.blocks.group_cells.push_back(cells.shape(0));
        plan.lattice_cells.push_back(cells);
        plan.groups.push_back(group);
    }
    plan.blocks.element_group = std::move(table.group);
    plan.blocks.element_region = std::move(table.region);
    return plan;
}

// The coordinate functions of the mesh's dimension as one coefficient function.
nb::object coordinate_function(const SamplingPlan &plan, const NgsNames &ngs) {
    nb::list axes;
    for (size_t a = 0; a < plan.mesh_dim && a < 3; ++a) axes.append(ngs.coordinates[a]);
    return ngs.coefficient_function(as_tuple(axes));
}

using Normals = nb::ndarray<const double, nb::shape<-1, 3>, nb::c_contig, nb::device::cpu>;

// NGSolve's surface normal at every mapped point, when the cells are oriented by it.
std::optional<Normals> normals_at(const SamplingPlan &plan, nb::handle mapped, size_t n_points, const NgsNames &ngs) {
    if (!plan.with_normals || n_points == 0) return std::nullopt;
    nb::object values = ngs.normal3(mapped);
    return as_points3(bound.np.attr("asarray")(values).attr("reshape")(n_points, -1));
}

// The cells of the plan, oriented at the coordinates `xyz`, written to `out`.
void write_cells(const SamplingPlan &plan, const double *xyz, size_t n_points, const std::optional<Normals> &normals,
                 const k::CellArrays &out) {
    const std::vector<int64_t> offsets = plan.blocks.element_offsets();
    nb::gil_scoped_release unlocked;
    k::Points3 at{xyz, n_points};
    k::Points3 normal_at = normals ? k::Points3{normals->data(), normals->shape(0)} : k::Points3{};
    k::sample_cells(plan.groups, plan.blocks.element_group, plan.blocks.element_region, offsets, at, normal_at, out);
}

// The `_Sampling` record: NumPy arrays of their own, the coordinates as NGSolve evaluates them.
nb::object sample(nb::handle mesh, nb::handle vb, nb::handle subdivision, nb::handle oriented_by_normal,
                  const NgsNames &ngs) {
    nb::handle np = bound.np;
    // Per point, besides the mapped point and any normal: NGSolve's coordinates (and, below 3D, the
    // widened copy) and the region; per cell: offset, type and region.
    SampleCosts costs;
    const double dim = static_cast<double>(nb::cast<int64_t>(mesh.attr("dim")));
    costs.per_point = 8.0 * dim + (dim < 3 ? 24.0 : 0.0) + 8.0;
    costs.per_cell = 8.0 + 1.0 + 8.0;
    SamplingPlan plan = plan_sampling(mesh, vb, subdivision, oriented_by_normal, ngs, costs);
    const size_t n_points = plan.blocks.n_points();

    nb::object mapped = mesh.attr("MapToAllElements")(plan.rules, vb);

    // The coordinates as NGSolve evaluates them, kept as they come when they have three columns
    // (no copy); a mesh of lower dimension gets its missing columns as zeros.
    nb::object xyz;
    const double *xyz_data = nullptr;
    if (n_points > 0) {
        nb::object coordinates = coordinate_function(plan, ngs)(mapped);
        nb::object rows = np.attr("asarray")(coordinates).attr("reshape")(n_points, -1);
        nb::object contiguous_rows = np.attr("ascontiguousarray")(rows, "dtype"_a = np.attr("float64"));
        using Points = nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
        auto values = nb::cast<Points>(contiguous_rows);
        if (values.shape(1) == 3) {
            xyz = contiguous_rows;
            xyz_data = values.data();
        } else {
            k::Filled<double> padded(3 * n_points);
            {
                nb::gil_scoped_release unlocked;
                const size_t columns = values.shape(1) < 3 ? values.shape(1) : 3;
                for (size_t p = 0; p < n_points; ++p)
                    for (size_t c = 0; c < 3; ++c) padded[3 * p + c] = c < columns ? values(p, c) : 0.0;
            }
            xyz_data = padded.data();
            xyz = owned_array(std::move(padded), {n_points, 3});
        }
    } else {
        xyz = owned_array(std::vector<double>(), {0, 3});
    }
    std::optional<Normals> normals = normals_at(plan, mapped, n_points, ngs);

    const k::CellCounts counts = k::count_cells(plan.groups, plan.blocks.element_group);
    k::Filled<int64_t> connectivity(counts.n_entries), offsets(counts.n_cells + 1), regions(counts.n_cells);
    k::Filled<uint8_t> types(counts.n_cells);
    write_cells(plan, xyz_data, n_points, normals, {connectivity.data(), offsets.data(), types.data(), regions.data()});
    k::Filled<int64_t> point_region(n_points);
    plan.blocks.fill_point_regions(point_region.data());

    const size_t n_cells = counts.n_cells, n_entries = counts.n_entries;
    return bound.sampling_record(
        "mapped"_a = mapped, "xyz"_a = xyz, "point_region"_a = owned_array(std::move(point_region), {n_points}),
        "connectivity"_a = owned_array(std::move(connectivity), {n_entries}),
        "cell_offsets"_a = owned_array(std::move(offsets), {n_cells + 1}),
        "cell_types"_a = owned_array(std::move(types), {n_cells}),
        "cell_region"_a = owned_array(std::move(regions), {n_cells}));
}

NgsNames ngs_names;

// Writes a (rows, columns) float64 array as rows of 3 values, a missing column as zeros.
void write_xyz_rows(nb::handle values, size_t rows, double *out) {
    using Rows = nb::ndarray<const double, nb::ndim<2>, nb::device::cpu>;
    nb::object array = bound.np.attr("asarray")(values, "dtype"_a = "float64").attr("reshape")(rows, -1);
    Rows view = nb::cast<Rows>(array);
    const size_t columns = view.shape(1) < 3 ? view.shape(1) : 3;
    nb::gil_scoped_release unlocked;
    for (size_t p = 0; p < rows; ++p, out += 3)
        for (size_t c = 0; c < 3; ++c) out[c] = c < columns ? view(p, c) : 0.0;
}

}  // namespace

size_t points_per_chunk(size_t values_per_point) {
    const size_t most = size_t{1} << 15, bytes = size_t{4} << 20;
    const size_t fitting = bytes / (sizeof(double) * (values_per_point > 0 ? values_per_point : 1));
    return fitting < 1 ? 1 : fitting < most ? fitting : most;
}

nb::object mapped_points(nb::handle mapped, size_t start, size_t stop) {
    return mapped[nb::slice(nb::int_(start), nb::int_(stop), nb::none())];
}

GridSampling sample_for_grids(nb::handle mesh, nb::handle vb, nb::handle subdivision, nb::handle oriented_by_normal) {
    const NgsNames &ngs = ngs_names;
    nb::handle vtk = bound.vtk;
    // Per point, besides the mapped point and any normal: the points; per cell: offset and type.
    SampleCosts costs;
    costs.per_point = 24.0;
    costs.per_cell = 8.0 + 1.0;
    SamplingPlan plan = plan_sampling(mesh, vb, subdivision, oriented_by_normal, ngs, costs);
    const size_t n_points = plan.blocks.n_points();

    GridSampling sampled;
    sampled.mapped = mesh.attr("MapToAllElements")(plan.rules, vb);
    const std::vector<size_t> chunks = plan.blocks.chunk_starts(points_per_chunk(3));

    NewArray<double> xyz = new_vtk_array<double>(vtk.attr("vtkDoubleArray"), n_points, 3);
    nb::object coordinates = coordinate_function(plan, ngs);
    for (size_t c = 0; c + 1 < chunks.size(); ++c) {
        const size_t start = chunks[c], stop = chunks[c + 1];
        write_xyz_rows(coordinates(mapped_points(sampled.mapped, start, stop)), stop - start, xyz.values + 3 * start);
    }
    std::optional<Normals> normals = normals_at(plan, sampled.mapped, n_points, ngs);

    const k::CellCounts counts = k::count_cells(plan.groups, plan.blocks.element_group);
    nb::object id_array = vtk.attr("vtkIdTypeArray");
    NewArray<int64_t> connectivity = new_vtk_array<int64_t>(id_array, counts.n_entries, 1);
    NewArray<int64_t> offsets = new_vtk_array<int64_t>(id_array, counts.n_cells + 1, 1);
    NewArray<uint8_t> types = new_vtk_array<uint8_t>(vtk.attr("vtkUnsignedCharArray"), counts.n_cells, 1);
    write_cells(plan, xyz.values, n_points, normals, {connectivity.values, offsets.values, types.values, nullptr});
    normals.reset();

    sampled.points = vtk.attr("vtkPoints")();
    sampled.points.attr("SetData")(xyz.array);
    sampled.cells = vtk.attr("vtkCellArray")();
    sampled.cells.attr("SetData")(offsets.array, connectivity.array);
    sampled.cell_types = types.array;
    sampled.blocks = std::make_shared<const k::ElementBlocks>(std::move(plan.blocks));
    return sampled;
}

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
    NgsNames &ngs = ngs_names;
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
        [](nb::handle mesh, nb::handle vb, nb::handle subdivision, nb::handle oriented_by_normal) {
            return sample(mesh, vb, subdivision, oriented_by_normal, ngs_names);
        },
        "mesh"_a.none(), "vb"_a.none(), "subdivision"_a.none(), "oriented_by_normal"_a.none(),
        "Sample every element of kind `vb` at its refined reference lattice (2**subdivision cells per edge).");
}

}  // namespace vorlan::conversion
