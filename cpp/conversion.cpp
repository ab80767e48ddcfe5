// vorlan.conversion: module initialisation, binding its libraries and creating its names in order.
#include "conversion/bindings.h"
#include "conversion/part_bindings.h"

namespace nb = nanobind;

namespace {

using vorlan::keep;
using vorlan::conversion::bound;

// `module.attr` as an attribute of `m` under the same name, kept for the life of the process.
nb::handle bind_from(nb::module_ &m, const char *module, const char *attr) {
    // The same kept handle goes to the module attribute and to the caller, so a `bound` member
    // filled from the result starts out as the very object that Python sees under that name.
    nb::handle value = keep(vorlan::import_attr(module, attr));
    m.attr(attr) = value;
    return value;
}

}  // namespace

// `bound` is filled before the bind functions run, because what they register reads it:
// `_rows_of`, for one, calls `bound.np` and `bound.vtk_to_numpy`.
VORLAN_MODULE(conversion, m) {
    // The standard library: the frozen-record decorator, the process-wide memo, and the typing
    // names that annotations use.
    bind_from(m, "dataclasses", "dataclass");
    bind_from(m, "functools", "lru_cache");
    for (const char *name : {"Any", "Dict", "Iterable", "List", "Mapping", "Optional", "Tuple"})
        bind_from(m, "typing", name);
    // Kept in `bound` alone: unlike `dataclass`, this gets no name in the module.
    bound.make_dataclass = keep(vorlan::import_attr("dataclasses", "make_dataclass"));

    bound.ngs = keep(nb::module_::import_("ngsolve"));
    m.attr("ngs") = bound.ngs;
    bound.np = keep(nb::module_::import_("numpy"));
    m.attr("np") = bound.np;
    bound.vtk = keep(nb::module_::import_("vtk"));
    m.attr("vtk") = bound.vtk;
    const char *numpy_support = "vtkmodules.util.numpy_support";
    bound.numpy_to_vtk = bind_from(m, numpy_support, "numpy_to_vtk");
    bound.numpy_to_vtkIdTypeArray = bind_from(m, numpy_support, "numpy_to_vtkIdTypeArray");
    bound.vtk_to_numpy = bind_from(m, numpy_support, "vtk_to_numpy");

    // The result is dropped here because only the module name is wanted; the lookups below also
    // fill `bound`.
    bind_from(m, "vorlan.definitions", "RegionKind");
    bound.complex_field_names = bind_from(m, "vorlan.naming", "complex_field_names");
    bound.tensor_components = bind_from(m, "vorlan.tensors", "TENSOR_COMPONENTS");
    bound.as_3x3 = bind_from(m, "vorlan.tensors", "as_3x3");
    bound.derived_name = bind_from(m, "vorlan.tensors", "derived_name");
    bound.derived_quantities = bind_from(m, "vorlan.tensors", "derived_quantities");
    bound.peak_quantities = bind_from(m, "vorlan.tensors", "peak_quantities");

    namespace conversion = vorlan::conversion;
    m.attr("MATERIAL_FIELD") = "material";
    conversion::bind_lattices(m);
    conversion::bind_mesh_queries(m);
    conversion::bind_point_arrays(m);
    // The position in the tuple is the codimension: 0 for VOL, 1 for BND, 2 for BBND. It needs
    // `bound.ngs` from above.
    m.attr("_VORB") = nb::make_tuple(bound.ngs.attr("VOL"), bound.ngs.attr("BND"), bound.ngs.attr("BBND"));
    conversion::bind_region_names(m);
    conversion::bind_sampling(m);
    conversion::bind_vtk_geometry(m);
    conversion::bind_sampler(m);
    // This may come before the calls that create `_rows_of` and `field_names`, since the grids
    // look both up in the module only when they need them.
    conversion::bind_grids(m);
    conversion::bind_array_copies(m);
    conversion::bind_mesh_to_grid(m);
    conversion::bind_array_listing(m);
    conversion::bind_memory(m);
}
