// vorlan.definitions: plot and region kinds, region selections, plot definitions and post documents.
#include "common/interp.h"

#include <initializer_list>
#include <string>
#include <utility>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char *module_name = "vorlan.definitions";

// What the module binds at import, kept for the life of the process.
struct Bound {
    nb::handle module;
    nb::handle display_settings;
    nb::handle plot_kind, region_kind;
};

Bound bound;

using Members = std::initializer_list<std::pair<const char *, const char *>>;

// A string enumeration made as a class statement would make it, so members are str and
// str() of a member is its value; `extra` adds further non-member attributes.
template <typename Extra>
nb::object make_str_enum(const char *name, const char *doc, Members members, Extra &&extra) {
    nb::object enum_module = nb::module_::import_("enum");
    nb::object metaclass = enum_module.attr("EnumType");
    nb::tuple bases = nb::make_tuple(enum_module.attr("StrEnum"));
    nb::object namespace_ = metaclass.attr("__prepare__")(name, bases);
    namespace_["__module__"] = module_name;
    namespace_["__qualname__"] = name;
    namespace_["__doc__"] = doc;
    for (const auto &[member, value] : members) namespace_[member] = value;
    extra(namespace_);
    return metaclass(name, bases, namespace_);
}

}  // namespace

NB_MODULE(definitions, m) {
    nb::object typing = nb::module_::import_("typing");
    nb::handle builtins = nb::module_::import_("builtins");
    bound.module = vorlan::keep(nb::borrow(m));
    bound.display_settings = vorlan::keep(vorlan::import_attr("vorlan.settings", "DisplaySettings"));

    nb::handle float_type = (PyObject *) &PyFloat_Type;
    m.attr("SCHEMA") = 1;
    m.attr("Vector3") = typing.attr("Tuple")[nb::make_tuple(float_type, float_type, float_type)];

    nb::object plot_kind = make_str_enum(
        "PlotKind", "What part of the mesh a plot draws.",
        {{"SURFACE", "surface"}, {"REGIONS", "regions"}, {"CUT_PLANE", "cut_plane"}, {"CLIP", "clip"}},
        [](nb::handle) {});
    bound.plot_kind = vorlan::keep(plot_kind);
    m.attr("PlotKind") = plot_kind;

    nb::object region_kind = make_str_enum(
        "RegionKind", "The kind of a mesh region, by the region's own dimension.",
        {{"SOLID", "solid"}, {"FACE", "face"}, {"EDGE", "edge"}}, [&](nb::handle namespace_) {
            nb::object dimension = nb::cpp_function(
                [](nb::handle self) -> nb::object { return bound.module.attr("_KIND_DIMENSION")[self]; },
                nb::name("dimension"), nb::sig("def dimension(self) -> int"));
            namespace_["dimension"] = builtins.attr("property")(dimension, nb::none(), nb::none(),
                                                                "The region's own dimension: 3, 2 or 1.");
        });
    bound.region_kind = vorlan::keep(region_kind);
    m.attr("RegionKind") = region_kind;

    nb::dict kind_dimension;
    kind_dimension[region_kind.attr("SOLID")] = 3;
    kind_dimension[region_kind.attr("FACE")] = 2;
    kind_dimension[region_kind.attr("EDGE")] = 1;
    m.attr("_KIND_DIMENSION") = kind_dimension;
}
