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
        "The NGSolve mesh `mesh` and its fields as one new vtkUnstructuredGrid of linear cells with\n"
        "float64 point arrays. Every element is refined on its reference element: `subdivision` splits\n"
        "every edge into 2**subdivision pieces (8**subdivision cells per tetrahedron, hexahedron or\n"
        "prism, 4**subdivision per triangle or quadrilateral; a pyramid stays one cell). Each element has\n"
        "points of its own (a vertex that elements share is repeated), so a field that jumps between\n"
        "elements keeps its jump.\n"
        "\n"
        "`fields`: a mapping from array names (text) to NGSolve GridFunctions or CoefficientFunctions of\n"
        "this mesh, real or complex, scalar, vector or matrix-valued; None for none. The point arrays, in\n"
        "order: \"material\" first with `color_by_material` (every point's region index into\n"
        "material_names(mesh); none when the mesh names no region), then per field, in the mapping's\n"
        "order:\n"
        "- a real field: its name;\n"
        "- a complex field: name_re, name_im and name_abs, the last the pointwise norm of the complex\n"
        "  value;\n"
        "- a d x d field: its name, the 9-component tensor (components xx, xy, xz, yx, ... zz; a 2 x 2\n"
        "  one padded with zeros), followed by name_von_mises, name_max_principal and\n"
        "  name_min_principal; a complex one has each of these four split into _re, _im and _abs\n"
        "  (name_re, name_im, name_abs, name_von_mises_re, ...): _re and _im of the real and the\n"
        "  imaginary part, the tensor's _abs the modulus of every component, a derived value's _abs its\n"
        "  peak over one harmonic cycle, the smallest principal value's _abs the negative of the largest\n"
        "  one's peak.\n"
        "2-component vectors (the parts of complex ones too) are widened to 3 with z = 0. A name equal to\n"
        "that of an earlier array replaces it in its place.\n"
        "\n"
        "A TypeError for a field name that is not text, a ValueError for a field of another mesh or for\n"
        "a negative `subdivision`, a MemoryError when the grid cannot fit in memory.");
}

}  // namespace vorlan::conversion
