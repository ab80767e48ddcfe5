// vorlan.conversion: the one-off conversion of a mesh and its fields to a grid.
#include "conversion/arguments.h"
#include "conversion/arrays.h"
#include "conversion/bindings.h"

namespace vorlan::conversion {

namespace {

// The fields of a conversion as (name, field) pairs, each checked: none when `fields` is None or
// otherwise false; else whatever its items() gives, each item unpacked into a name and a field.
std::vector<NamedField> named_fields(nb::handle fields) {
    std::vector<NamedField> named;
    if (fields.is_none()) return named;
    // The attribute is fetched through the C API so that a missing items() can be told from a
    // lookup that fails for another reason: only an AttributeError leads to the checks below, and
    // any other error goes to the caller as it was raised.
    PyObject *items = PyObject_GetAttrString(fields.ptr(), "items");
    if (!items) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        // The answer is 1, 0 or -1, the last with a Python error set. Only 0 counts as no fields
        // here. Both 1 (a non-empty list, say) and -1 go on to the AttributeError below, and the
        // error that came with -1 has to be cleared before another is raised.
        const int truth = PyObject_IsTrue(fields.ptr());
        if (truth == 0) return named;  // an empty list, 0: no fields, as None
        PyErr_Clear();  // a truth that cannot be told is no mapping either
        raise_attribute_error("fields", "None or a mapping of array names to NGSolve fields (with items())",
                              fields);
    }
    nb::object items_method = nb::steal(items);
    // An empty mapping ends here, before its items() is called.
    if (!truthy(fields)) return named;
    // The pairs keep the order in which items() gives them, which later becomes the order of the
    // grid's arrays. Nothing is merged: a name that comes twice makes two entries.
    for (nb::handle item : items_method()) {
        std::vector<nb::object> name_and_field = unpacked(item, 2);
        named.push_back({name_and_field[0], name_and_field[1]});
    }
    // The checks wait until every item is unpacked, so an item that is no pair is reported before
    // a bad name or field in an earlier one. Within an entry the name comes first, since the
    // message about the field quotes it: a bad field under 'u' is reported as fields['u'].
    for (const NamedField &entry : named) {
        require_array_name(entry.name, "Field");
        require_field(entry.field, "fields[" + vorlan::repr(entry.name) + "]");
    }
    return named;
}

// An error raised while a field was evaluated or stored says which field it was.
template <class Work> void for_field(const NamedField &entry, Work &&work) {
    // Only Python errors get the note; a C++ exception of another type passes through without one.
    // The error is caught by reference and rethrown with a bare throw, so the caller receives the
    // same exception object, with its type and traceback kept.
    try {
        work();
    } catch (nb::python_error &error) {
        add_field_note(error, entry.name, entry.field);
        throw;
    }
}

}  // namespace

void bind_mesh_to_grid(nb::module_ &m) {
    // A handle holds no reference, so the function captures its module without owning it. The
    // module is kept so that the names used below can be looked up again at each call.
    nb::handle conversion_module = m;
    // This is read while the module is being set up, so set_point_arrays must already be defined
    // in `m` when this binding is made. The object kept here is what each call compares the
    // module's current attribute with, by identity.
    nb::handle own_set_point_arrays = keep(m.attr("set_point_arrays"));
    m.def(
        "mesh_to_grid",
        [conversion_module, own_set_point_arrays](nb::handle mesh, nb::handle fields, nb::handle subdivision,
                                                  nb::handle color_by_material) {
            // Everything that can be told of the arguments is checked before the mesh is sampled.
            require_mesh(mesh);
            // The pairs are collected into a vector once and reused for the checks and for the
            // writing, so items() is called a single time per conversion, and what was checked is
            // what is written.
            std::vector<NamedField> named = named_fields(fields);
            require_int(subdivision, "subdivision");
            const bool with_material = require_flag(color_by_material, "color_by_material");
            nb::object material_name = conversion_module.attr("MATERIAL_FIELD");
            // The material name takes part in the check only when its array is asked for. Without
            // color_by_material an empty handle is passed in its place.
            check_fields_of_grid(mesh, named, with_material ? nb::handle(material_name) : nb::handle());

            nb::object sampler = conversion_module.attr("MeshSampler")(mesh, subdivision);
            nb::object grid = sampler.attr("new_grid")();
            nb::object set_point_arrays = conversion_module.attr("set_point_arrays");
            // The module's own sampler and helper write the arrays straight into the grid's memory;
            // anything else put in their place is called as it is.
            MeshSampler *own = set_point_arrays.is(own_set_point_arrays) ? own_sampler(sampler) : nullptr;
            // The material array is written before the fields so that it comes first in the grid.
            // A mesh whose material_names is empty gets no such array, even with color_by_material
            // set.
            if (with_material && truthy(sampler.attr("material_names"))) {
                if (own) {
                    add_material_array(*own, grid, material_name);
                    // Modified() advances the grid's modification time, by which VTK decides
                    // whether something that depends on the grid is out of date.
                    grid.attr("Modified")();
                } else {
                    nb::object index = sampler.attr("material_index");
                    nb::dict material;
                    material[material_name] = index;
                    set_point_arrays(grid, material);
                }
            }
            // Fields are handled one after another. If one fails, the exception leaves the
            // function before the return, so the caller never receives a grid with only some of
            // its arrays.
            for (const NamedField &entry : named) {
                if (own) {
                    add_field_arrays(*own, grid, entry.name, entry.field);
                    grid.attr("Modified")();
                } else {
                    // Evaluating and storing both happen inside the callback, so an error from
                    // either one gets the note with the field's name. The evaluated arrays are a
                    // temporary, released by this function before the next field is evaluated.
                    for_field(entry, [&] { set_point_arrays(grid, sampler.attr("evaluate")(entry.name, entry.field)); });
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
        "that of an earlier array is refused (see below).\n"
        "\n"
        "The arguments are checked before the mesh is sampled: a TypeError for a `mesh` that is not an\n"
        "ngsolve.Mesh, a field name that is not text, a field that is no NGSolve field, a `subdivision`\n"
        "that is not an int or a `color_by_material` that is no bool; an AttributeError for `fields`\n"
        "without items(); a ValueError for a field of another mesh, a name that the grid cannot keep as\n"
        "it is (an empty one, one with a NUL character), and for two fields (or a field and \"material\")\n"
        "whose arrays would take one name, so that one would replace the other. A ValueError for a\n"
        "negative `subdivision`, a MemoryError when the grid cannot fit in memory. An error that NGSolve\n"
        "raises evaluating a field passes unchanged, with a note that names the field.");
}

}  // namespace vorlan::conversion
