// vorlan.conversion: the one-off conversion of a mesh and its fields to a grid.
#include "conversion/arrays.h"
#include "conversion/bindings.h"

namespace vorlan::conversion {

void bind_mesh_to_grid(nb::module_ &m) {
    nb::handle conversion_module = m;
    nb::handle own_set_point_arrays = keep(m.attr("set_point_arrays"));
    m.def(
        "mesh_to_grid",
        [conversion_module, own_set_point_arrays](nb::handle mesh, nb::handle fields, nb::handle subdivision,
                                                  nb::handle color_by_material) {
            nb::object sampler = conversion_module.attr("MeshSampler")(mesh, subdivision);
            nb::object grid = sampler.attr("new_grid")();
            nb::object set_point_arrays = conversion_module.attr("set_point_arrays");
            // The module's own sampler and helper write the arrays straight into the grid's memory;
            // anything else put in their place is called as it is.
            MeshSampler *own = set_point_arrays.is(own_set_point_arrays) ? own_sampler(sampler) : nullptr;
            if (truthy(color_by_material) && truthy(sampler.attr("material_names"))) {
                nb::object name = conversion_module.attr("MATERIAL_FIELD");
                if (own) {
                    add_material_array(*own, grid, name);
                    grid.attr("Modified")();
                } else {
                    nb::object index = sampler.attr("material_index");
                    nb::dict material;
                    material[name] = index;
                    set_point_arrays(grid, material);
                }
            }
            nb::object mapping = truthy(fields) ? nb::borrow(fields) : nb::dict();
            for (nb::handle item : mapping.attr("items")()) {
                std::vector<nb::object> name_and_field = unpacked(item, 2);
                if (own) {
                    add_field_arrays(*own, grid, name_and_field[0], name_and_field[1]);
                    grid.attr("Modified")();
                } else {
                    set_point_arrays(grid, sampler.attr("evaluate")(name_and_field[0], name_and_field[1]));
                }
            }
            return grid;
        },
        "mesh"_a.none(), "fields"_a.none() = nb::none(), nb::kw_only(), "subdivision"_a.none() = 2,
        "color_by_material"_a.none() = false,
        nb::sig("def mesh_to_grid(mesh: ngsolve.Mesh, "
                "fields: collections.abc.Mapping[str, ngsolve.CoefficientFunction] | None = None, *, "
                "subdivision: int = 2, color_by_material: bool = False) "
                "-> vtkmodules.vtkCommonDataModel.vtkUnstructuredGrid"),
        "An NGSolve mesh and its fields as one vtkUnstructuredGrid of refined linear cells with named real "
        "point arrays (\"material\" first when colouring by material).");
}

}  // namespace vorlan::conversion
