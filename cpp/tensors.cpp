// vorlan.tensors: the 9-component layout of tensor fields, their invariants, and the invariants'
// extremes over one cycle of a harmonic tensor.
#include "common/interp.h"
#include "kernels/tensors.h"

#include <nanobind/ndarray.h>

#include <memory>
#include <string>
#include <utility>

namespace nb = nanobind;
using namespace nb::literals;
namespace kernels = vorlan::tensors;

namespace {

// Tensor arguments are checked by NumPy kind and shape, viewed as float64 C-contiguous buffers and
// handed to the kernels as raw pointers with a row count. The results go into a NewArray, which
// NumPy then owns. The interpreter lock is released just around the kernel call, so Python objects
// are made before it and wrapped after it. as_3x3 is the exception: it works through NumPy alone
// and keeps the dtype. Both handles below are shared by the whole file and must be set before a
// function here runs.
nb::handle numpy;   // bound at import
nb::handle module;  // this module: its constants are read at every call

using Buffer = nb::ndarray<const double, nb::c_contig, nb::device::cpu>;

// A real float64 C-contiguous view of an array argument, kept alive with the array it views.
struct Input {
    nb::object array;
    Buffer buffer;
    const double *data() const { return buffer.data(); }
    std::size_t rows() const { return buffer.shape(0); }
    // The second axis, so it needs a buffer of at least two axes: k for the (n, k) samples of
    // peak_over_cycle.
    std::size_t columns() const { return buffer.shape(1); }
};

bool is_array(nb::handle value) {
    int result = PyObject_IsInstance(value.ptr(), numpy.attr("ndarray").ptr());
    if (result < 0) throw nb::python_error();
    return result != 0;
}

// Puts the Python name of the function in front of the message. It does not return, so callers go
// on after a failed check without an else.
[[noreturn]] void refuse(nb::handle kind, const std::string &function, const std::string &text) {
    vorlan::raise_from_none(kind, function + ": " + text);
}

// Returns the array in its own dtype, so that callers can check the shape before as_input makes a
// copy.
nb::object real_array(nb::handle value, const char *function, const char *argument) {
    nb::object array = numpy.attr("asarray")(value);
    nb::object dtype = array.attr("dtype");
    std::string kind = vorlan::str(dtype.attr("kind"));
    // The kinds are bool, signed, unsigned and floating: float32 and int64 pass, complex128 (kind
    // "c") and object arrays (kind "O") do not. Without this test the conversion to float64 would
    // drop an imaginary part.
    if (kind != "b" && kind != "i" && kind != "u" && kind != "f") {
        // An array is named by its dtype; anything else NumPy made an array of, by itself.
        if (!is_array(value))
            vorlan::raise_type_error(std::string(function) + ": " + argument, "an array of real numbers", value);
        refuse(PyExc_TypeError, function,
               std::string(argument) + " must hold real numbers, got an array of dtype " + vorlan::str(dtype));
    }
    return array;
}

Input as_input(nb::object array) {
    nb::object float64 = numpy.attr("float64");
    // An array that is float64 and C-contiguous already is used without a copy; a float32,
    // transposed or strided one is copied.
    nb::object contiguous = numpy.attr("ascontiguousarray")(array, "dtype"_a = float64);
    // The false forbids nanobind a conversion of its own, so the buffer views the memory of
    // `contiguous`, the object stored beside it.
    Buffer buffer = nb::cast<Buffer>(contiguous, false);
    return {std::move(contiguous), buffer};
}

// Real tensors of shape (n, 3, 3).
Input tensors_of(nb::handle value, const char *function, const char *argument) {
    nb::object array = real_array(value, function, argument);
    nb::tuple shape = nb::cast<nb::tuple>(array.attr("shape"));
    // The number of axes is tested first, since shape[1] and shape[2] exist just when there are
    // three. A single tensor of shape (3, 3) is refused, while (0, 3, 3) passes and gives empty
    // results.
    if (shape.size() != 3 || nb::cast<Py_ssize_t>(shape[1]) != 3 || nb::cast<Py_ssize_t>(shape[2]) != 3)
        refuse(PyExc_ValueError, function,
               std::string(argument) + " must have shape (n, 3, 3), got shape " + vorlan::repr(shape));
    return as_input(std::move(array));
}

// Two tensor arrays taken point for point.
std::pair<Input, Input> tensor_pair(nb::handle a, nb::handle b, const char *function, const char *name_a,
                                    const char *name_b) {
    Input first = tensors_of(a, function, name_a), second = tensors_of(b, function, name_b);
    // There is no broadcasting: 1 tensor against 5 is refused. The kernels get one row count for
    // both pointers, so a shorter second array would be read past its end.
    if (first.rows() != second.rows())
        refuse(PyExc_ValueError, function,
               std::string(name_a) + " and " + name_b + " must hold as many tensors, got " +
                   std::to_string(first.rows()) + " and " + std::to_string(second.rows()));
    return {std::move(first), std::move(second)};
}

// A float64 array that C++ fills and NumPy then owns, without a copy.
class NewArray {
public:
    // Takes up to three extents, as shape_ has three slots. The shape {5, 3} gives ndim_ 2, shape_
    // {5, 3, 0} and 15 doubles.
    explicit NewArray(std::initializer_list<std::size_t> shape) : ndim_(shape.size()) {
        std::size_t size = 1, axis = 0;
        for (std::size_t extent : shape) {
            shape_[axis++] = extent;
            size *= extent;
        }
        // The memory is not initialised, so a kernel has to write each element. The unique_ptr
        // frees it should making the capsule throw; once the capsule exists it is the owner, and
        // release() below prevents a second delete.
        std::unique_ptr<double[]> data(new double[size]);
        owner_ = nb::capsule(data.get(), [](void *owned) noexcept { delete[] static_cast<double *>(owned); });
        data_ = data.release();
    }
    double *data() const { return data_; }
    // The capsule goes along as the array's owner, so the memory outlives this object and is freed
    // with the last reference to the capsule.
    nb::object array() const {
        return nb::ndarray<nb::numpy, double>(data_, ndim_, shape_, owner_).cast();
    }

private:
    std::size_t ndim_;
    std::size_t shape_[3] = {0, 0, 0};
    double *data_;
    nb::capsule owner_;
};

// Read from the module at each call, so a constant reassigned in Python counts from the next call
// on.
nb::object constant(const char *name) { return module.attr(name); }

// The number of phases of the principal-value sampling, as the module holds it now.
std::size_t peak_phases() {
    nb::object value = constant("PEAK_PHASES");
    // Takes what Python accepts as an index: 36 and a NumPy integer pass, 36.0 does not.
    nb::object index = nb::steal(PyNumber_Index(value.ptr()));
    if (!index.is_valid()) {
        PyErr_Clear();
        refuse(PyExc_TypeError, "_peak_principals", "PEAK_PHASES must be an integer, got " + vorlan::repr(value));
    }
    Py_ssize_t count = PyLong_AsSsize_t(index.ptr());
    // -1 is the failure value and also a possible count. A number too large for Py_ssize_t raises
    // OverflowError here; a true -1 goes on to the range check below.
    if (count == -1 && PyErr_Occurred()) throw nb::python_error();
    if (count < 1)
        refuse(PyExc_ValueError, "_peak_principals", "PEAK_PHASES must be at least 1, got " + std::to_string(count));
    return static_cast<std::size_t>(count);
}

// Returns a new reference, which the caller must steal.
PyObject *checked_index(nb::handle value) {
    PyObject *index = PyNumber_Index(value.ptr());
    if (!index) throw nb::python_error();
    return index;
}

// Traced for dim 2 and one row 1, 2, 3, 4: the row becomes the block [[1, 2], [3, 4]], and the
// result is [[1, 2, 0], [3, 4, 0], [0, 0, 0]].
nb::object as_3x3(nb::handle values, nb::handle dim) {
    if (!is_array(values)) vorlan::raise_type_error("as_3x3: values", "a NumPy array", values);
    // A bool counts as an index in Python, so it is refused by name; True would otherwise mean dim
    // 1.
    if (PyBool_Check(dim.ptr()) || !PyIndex_Check(dim.ptr()))
        vorlan::raise_type_error("as_3x3: dim", "an integer (1, 2 or 3)", dim);
    // A dim above 3 fails in NumPy's assignment below; one below 1 would fail there with no word of dim.
    nb::object index = nb::steal(checked_index(dim)), one = nb::int_(1);
    // Compared as Python integers, so a dim too large for a C integer does not overflow here.
    int below_one = PyObject_RichCompareBool(index.ptr(), one.ptr(), Py_LT);
    if (below_one < 0) throw nb::python_error();
    if (below_one)
        refuse(PyExc_ValueError, "as_3x3", "dim must be 1, 2 or 3, got " + vorlan::str(dim));
    nb::object ndim = values.attr("ndim");
    // An array of shape () has no length, so PyObject_Length would fail on it with a message that
    // does not name values.
    if (nb::cast<Py_ssize_t>(ndim) == 0)
        refuse(PyExc_TypeError, "as_3x3", "values must be an array of n rows, got an array of shape ()");
    // Through NumPy, so that any dtype (complex, integer, object) is padded as it stands.
    Py_ssize_t n = PyObject_Length(values.ptr());
    if (n < 0) throw nb::python_error();
    nb::object dtype = values.attr("dtype");  // evaluated here: an accessor raising inside a call aborts
    nb::object padded = numpy.attr("zeros")(nb::make_tuple(n, 3, 3), "dtype"_a = dtype);
    // The -1 lets NumPy derive the number of tensors from the size: shape (5, 4) with dim 2 gives
    // (5, 2, 2).
    nb::object block = values.attr("reshape")(-1, dim, dim);
    // A null start or step stands for None, so this is the slice :dim, used for both the rows and
    // the columns.
    nb::object corner = nb::steal(PySlice_New(nullptr, dim.ptr(), nullptr));
    if (!corner.is_valid()) throw nb::python_error();
    // With dim 4 the slice stops at the third row and column while the block is 4 wide, so NumPy
    // raises a ValueError.
    padded[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), corner, corner)] = block;
    return padded;
}

nb::object symmetric(nb::handle tensors) {
    Input input = tensors_of(tensors, "_symmetric", "tensors");
    NewArray out({input.rows(), 3, 3});
    {
        // The kernel touches nothing but raw doubles, so other Python threads may run meanwhile.
        // The inner braces end the release before out.array(), which creates a Python object and
        // needs the lock again. The other kernel calls follow the same pattern.
        nb::gil_scoped_release release;
        kernels::symmetric_parts(input.data(), input.rows(), out.data());
    }
    return out.array();
}

nb::object deviator_product(nb::handle a, nb::handle b) {
    // tensor_pair has made both row counts equal, so first.rows() serves for both inputs and for
    // the output.
    auto [first, second] = tensor_pair(a, b, "_deviator_product", "a", "b");
    NewArray out({first.rows()});
    {
        nb::gil_scoped_release release;
        kernels::deviator_products(first.data(), second.data(), first.rows(), out.data());
    }
    return out.array();
}

nb::object von_mises(nb::handle tensors) {
    Input input = tensors_of(tensors, "von_mises", "tensors");
    NewArray out({input.rows()});
    {
        nb::gil_scoped_release release;
        kernels::von_mises_values(input.data(), input.rows(), out.data());
    }
    return out.array();
}

nb::object principal_values(nb::handle tensors) {
    Input input = tensors_of(tensors, "principal_values", "tensors");
    // Three values per tensor, row by row: those of tensor i start at element 3 * i.
    NewArray out({input.rows(), 3});
    {
        nb::gil_scoped_release release;
        kernels::principal_values(input.data(), input.rows(), out.data());
    }
    return out.array();
}

nb::dict derived_quantities(nb::handle tensors) {
    Input input = tensors_of(tensors, "derived_quantities", "tensors");
    std::size_t n = input.rows();
    // One kernel call fills these three arrays, so the tensors are checked and converted just once
    // for the three quantities.
    NewArray von_mises_values({n}), largest({n}), smallest({n});
    {
        nb::gil_scoped_release release;
        kernels::derived_quantities(input.data(), n, von_mises_values.data(), largest.data(), smallest.data());
    }
    nb::dict result;
    // A dict keeps the order of insertion, so these three lines set the order that callers see.
    // The keys are the module's constants as they stand now.
    result[constant("VON_MISES")] = von_mises_values.array();
    result[constant("MAX_PRINCIPAL")] = largest.array();
    result[constant("MIN_PRINCIPAL")] = smallest.array();
    return result;
}

// Takes inputs that are checked already, so that peak_quantities can share one pair between both
// kernels. Both must have the same number of rows, as tensor_pair ensures.
nb::object peak_von_mises_of(const Input &re, const Input &im) {
    NewArray out({re.rows()});
    {
        nb::gil_scoped_release release;
        kernels::peak_von_mises(re.data(), im.data(), re.rows(), out.data());
    }
    return out.array();
}

// Fills `result` with the principal-value peaks in the order of the quantities.
void add_peak_principals(nb::dict &result, const Input &re, const Input &im, std::size_t phases) {
    std::size_t n = re.rows();
    NewArray peak({n}), negated({n});
    {
        nb::gil_scoped_release release;
        // The phase count comes in as a plain number because reading PEAK_PHASES needs the
        // interpreter lock, which is released here.
        kernels::peak_principals(re.data(), im.data(), n, phases, peak.data(), negated.data());
    }
    result[constant("MAX_PRINCIPAL")] = peak.array();
    // Half a cycle on, real cos(phi) - imag sin(phi) changes its sign, and so do its principal
    // values. The smallest value over a full cycle is therefore minus the largest: a peak of 7
    // gives -7.
    result[constant("MIN_PRINCIPAL")] = negated.array();
}

nb::object peak_von_mises(nb::handle real, nb::handle imag) {
    auto [re, im] = tensor_pair(real, imag, "_peak_von_mises", "real", "imag");
    return peak_von_mises_of(re, im);
}

nb::dict peak_principals(nb::handle real, nb::handle imag) {
    // Read before the arrays are looked at, so a bad PEAK_PHASES is reported ahead of a bad
    // argument.
    std::size_t phases = peak_phases();
    auto [re, im] = tensor_pair(real, imag, "_peak_principals", "real", "imag");
    nb::dict result;
    add_peak_principals(result, re, im, phases);
    return result;
}

nb::dict peak_quantities(nb::handle real, nb::handle imag) {
    auto [re, im] = tensor_pair(real, imag, "peak_quantities", "real", "imag");
    nb::dict result;
    // The von Mises values go in first to keep the order of the quantities. PEAK_PHASES is read
    // after this pass, so a bad value raises once the von Mises work is done, and its message
    // names _peak_principals.
    result[constant("VON_MISES")] = peak_von_mises_of(re, im);
    add_peak_principals(result, re, im, peak_phases());
    return result;
}

nb::object peak_over_cycle(nb::handle samples) {
    nb::object array = real_array(samples, "_peak_over_cycle", "samples");
    nb::tuple shape = nb::cast<nb::tuple>(array.attr("shape"));
    if (shape.size() != 2)
        refuse(PyExc_ValueError, "_peak_over_cycle",
               "samples must have shape (n, k), got shape " + vorlan::repr(shape));
    // A row without samples has no maximum. No rows at all is accepted: (0, 4) gives an empty
    // result, (4, 0) is refused.
    if (nb::cast<Py_ssize_t>(shape[1]) == 0)
        refuse(PyExc_ValueError, "_peak_over_cycle", "samples must hold at least one sample per row, got shape " +
                                                         vorlan::repr(shape));
    Input input = as_input(std::move(array));
    NewArray out({input.rows()});
    {
        nb::gil_scoped_release release;
        kernels::peaks_over_cycle(input.data(), input.rows(), input.columns(), out.data());
    }
    return out.array();
}

}  // namespace

VORLAN_MODULE(tensors, m) {
    // real_array, is_array and as_3x3 read through this handle, and constant through the next one,
    // so both are set before the functions are defined.
    numpy = vorlan::keep(nb::module_::import_("numpy"));
    module = vorlan::keep(nb::borrow(m));

    // Row-major order: component (i, j) is at 3 * i + j, so "yz", row 1 and column 2, is at 5.
    m.attr("TENSOR_COMPONENTS") = nb::make_tuple("xx", "xy", "xz", "yx", "yy", "yz", "zx", "zy", "zz");
    m.attr("VON_MISES") = "von_mises";
    m.attr("MAX_PRINCIPAL") = "max_principal";
    m.attr("MIN_PRINCIPAL") = "min_principal";
    // Built once at import. Reassigning VON_MISES later changes the keys of the result dicts but
    // not this tuple.
    m.attr("DERIVED") = nb::make_tuple(m.attr("VON_MISES"), m.attr("MAX_PRINCIPAL"), m.attr("MIN_PRINCIPAL"));
    // peak_phases reads this at each call and accepts an integer of at least 1.
    m.attr("PEAK_PHASES") = 36;

    // The quantity is not checked against DERIVED; both arguments are simply formatted into the
    // name.
    m.def(
        "derived_name",
        [](nb::handle name, nb::handle quantity) { return nb::str("{}_{}").format(name, quantity); },
        "name"_a.none(), "quantity"_a.none(), nb::sig("def derived_name(name: str, quantity: str) -> str"),
        "The name of the array of a derived `quantity` (one of DERIVED) of the tensor field `name`: the\n"
        "field's name, '_' and the quantity, as in \"stress_von_mises\".");
    m.def("as_3x3", &as_3x3, "values"_a.none(), "dim"_a.none(),
          nb::sig("def as_3x3(values: numpy.typing.NDArray[typing.Any], dim: int) "
                  "-> numpy.typing.NDArray[typing.Any]"),
          "`values` (a NumPy array of n rows of `dim` x `dim` components, row-major) as a new (n, 3, 3)\n"
          "array of its dtype: each d x d tensor in the upper-left corner, zeros elsewhere.");
    m.def("_symmetric", &symmetric, "tensors"_a.none(),
          nb::sig("def _symmetric(tensors: numpy.typing.ArrayLike) -> numpy.typing.NDArray[numpy.float64]"),
          "The symmetric part of (n, 3, 3) tensors.");
    m.def("_deviator_product", &deviator_product, "a"_a.none(), "b"_a.none(),
          nb::sig("def _deviator_product(a: numpy.typing.ArrayLike, b: numpy.typing.ArrayLike) "
                  "-> numpy.typing.NDArray[numpy.float64]"),
          "3/2 dev(a):dev(b) of every pair of (n, 3, 3) tensors.");
    // none() lets None past nanobind, so that it reaches real_array: NumPy makes an object array
    // of it, and the TypeError names von_mises and tensors.
    m.def("von_mises", &von_mises, "tensors"_a.none(),
          nb::sig("def von_mises(tensors: numpy.typing.ArrayLike) -> numpy.typing.NDArray[numpy.float64]"),
          "The von Mises value of each of the (n, 3, 3) real `tensors`, of its symmetric part: a float64\n"
          "array of shape (n,).");
    m.def("principal_values", &principal_values, "tensors"_a.none(),
          nb::sig("def principal_values(tensors: numpy.typing.ArrayLike) "
                  "-> numpy.typing.NDArray[numpy.float64]"),
          "The principal values (eigenvalues of the symmetric part) of each of the (n, 3, 3) real\n"
          "`tensors`: a float64 array of shape (n, 3), ascending per row, NaN for a tensor with an entry\n"
          "that is not finite.");
    m.def("derived_quantities", &derived_quantities, "tensors"_a.none(),
          nb::sig("def derived_quantities(tensors: numpy.typing.ArrayLike) "
                  "-> dict[str, numpy.typing.NDArray[numpy.float64]]"),
          "The derived values of the (n, 3, 3) real `tensors`: a dict from VON_MISES, MAX_PRINCIPAL and\n"
          "MIN_PRINCIPAL, in this order, to float64 arrays of shape (n,).");
    m.def("peak_quantities", &peak_quantities, "real"_a.none(), "imag"_a.none(),
          nb::sig("def peak_quantities(real: numpy.typing.ArrayLike, imag: numpy.typing.ArrayLike) "
                  "-> dict[str, numpy.typing.NDArray[numpy.float64]]"),
          "The extremes over one cycle of the harmonic tensors real cos(phi) - imag sin(phi), `real` and\n"
          "`imag` being the (n, 3, 3) parts of a complex tensor field: a dict from VON_MISES (the peak),\n"
          "MAX_PRINCIPAL (the largest principal value's peak) and MIN_PRINCIPAL (minus that peak), in this\n"
          "order, to float64 arrays of shape (n,).");
    m.def("_peak_von_mises", &peak_von_mises, "real"_a.none(), "imag"_a.none(),
          nb::sig("def _peak_von_mises(real: numpy.typing.ArrayLike, imag: numpy.typing.ArrayLike) "
                  "-> numpy.typing.NDArray[numpy.float64]"),
          "Exact maximum of the von Mises value over one cycle.");
    m.def("_peak_principals", &peak_principals, "real"_a.none(), "imag"_a.none(),
          nb::sig("def _peak_principals(real: numpy.typing.ArrayLike, imag: numpy.typing.ArrayLike) "
                  "-> dict[str, numpy.typing.NDArray[numpy.float64]]"),
          "Largest principal value's peak over PEAK_PHASES phases of one cycle, and its negative.");
    m.def("_peak_over_cycle", &peak_over_cycle, "samples"_a.none(),
          nb::sig("def _peak_over_cycle(samples: numpy.typing.ArrayLike) "
                  "-> numpy.typing.NDArray[numpy.float64]"),
          "Parabola-refined maximum of every row of a periodic signal sampled at equal phases.");
}
