// vorlan.conversion: the one-off conversion of a mesh and its fields to a grid.
#include "conversion/arrays.h"
#include "conversion/bindings.h"

#include <string>
#include <utility>

namespace vorlan::conversion {

namespace {

// One item of a mapping's items(), unpacked as `name, field = item` unpacks it.
std::pair<nb::object, nb::object> name_and_field(nb::handle item) {
    nb::tuple pair(item);
    if (pair.size() < 2)
        throw nb::value_error(
            ("not enough values to unpack (expected 2, got " + std::to_string(pair.size()) + ")").c_str());
    if (pair.size() > 2) throw nb::value_error("too many values to unpack (expected 2)");
    return {pair[0], pair[1]};
}

}  // namespace

void bind_mesh_to_grid(nb::module_ &m) {
    nb::handle conversion_module = m;
    m.def(
        "mesh_to_grid",
        [conversion_module](nb::handle mesh, nb::handle fields, nb::handle subdivision, nb::handle color_by_material) {
            nb::object sampler = conversion_module.attr("MeshSampler")(mesh, subdivision);
            nb::object grid = sampler.attr("new_grid")();
            nb::object set_point_arrays = conversion_module.attr("set_point_arrays");
            if (truthy(color_by_material) && truthy(sampler.attr("material_names"))) {
                nb::dict material;
                material[conversion_module.attr("MATERIAL_FIELD")] = sampler.attr("material_index");
                set_point_arrays(grid, material);
            }
            nb::object mapping = truthy(fields) ? nb::borrow(fields) : nb::dict();
            for (nb::handle item : mapping.attr("items")()) {
                auto [name, field] = name_and_field(item);
                set_point_arrays(grid, sampler.attr("evaluate")(name, field));
            }
            return grid;
        },
        "mesh"_a.none(), "fields"_a.none() = nb::none(), nb::kw_only(), "subdivision"_a.none() = 2,
        "color_by_material"_a.none() = false,
        nb::sig("def mesh_to_grid(mesh: ngsolve.Mesh, fields: Optional[Mapping[str, Any]] = None, *, "
                "subdivision: int = 2, color_by_material: bool = False) -> vtkUnstructuredGrid"),
        "An NGSolve mesh and its fields as one vtkUnstructuredGrid of refined linear cells with named real "
        "point arrays (\"material\" first when colouring by material).");
}

}  // namespace vorlan::conversion
