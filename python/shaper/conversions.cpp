/*
 * Converts Python objects to row-major Eigen matrices and vectors and back, and turns native
 * errors into Python exceptions. Every conversion from Python first goes through
 * ToContiguousArray, which yields a C-contiguous, aligned numpy array of the wanted scalar. It
 * then checks the dimensions and copies all elements with one memcpy into a newly sized Eigen
 * object. Conversions back allocate a new numpy array and copy the other way, except
 * ReadOnlyMatrixView, which wraps the matrix's own storage. Because both sides store elements in
 * row-major (C) order, a flat block copy puts every element in its place.
 */
#include "conversions.hpp"

#include <cstring>

#include "vantrel/native/error.hpp"

namespace py = pybind11;

namespace vantrel::python {
namespace {

// One block copy in either direction; an empty source copies nothing (its
// data pointer may be null).
template <typename Scalar>
void CopyElements(const void* source, Scalar* target, std::int64_t count) {
  if (count > 0) {
    // The byte count is count times sizeof(Scalar). Both buffers must be contiguous and hold at
    // least count elements; every caller passes the element count of an object it has just sized
    // to match.
    std::memcpy(target, source, static_cast<std::size_t>(count) * sizeof(Scalar));
  }
}

}  // namespace

// Both bounds on the number of dimensions are 0, which puts no limit on them. The flags ask numpy
// for a base-class ndarray that is C-contiguous and aligned; numpy copies when the input is not
// already so. FORCECAST allows unsafe casts, so float64 input still becomes float32 when Scalar is
// float.
template <typename Scalar>
ContiguousArray<Scalar> ToContiguousArray(const py::handle& object) {
  auto& api = py::detail::npy_api::get();
  // release() passes ownership of the dtype reference into PyArray_FromAny, which steals it, so
  // the reference count stays balanced.
  PyObject* converted = api.PyArray_FromAny_(
      object.ptr(), py::dtype::of<Scalar>().release().ptr(), 0, 0,
      py::detail::npy_api::NPY_ARRAY_ENSUREARRAY_ | py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_ |
          py::detail::npy_api::NPY_ARRAY_ALIGNED_ | py::detail::npy_api::NPY_ARRAY_FORCECAST_,
      nullptr);
  if (converted == nullptr) {
    // A null result means numpy has already set a Python exception; error_already_set carries that
    // exception out unchanged.
    throw py::error_already_set();
  }
  // PyArray_FromAny returns a new reference, so it is stolen rather than borrowed; this adds no
  // extra increment that would leak the array.
  return py::reinterpret_steal<ContiguousArray<Scalar>>(converted);
}

// Only native::Error is caught; an exception of any other type escapes from this call again. The
// kind code selects the Python type: 0 or 1 give ValueError, 2 gives IndexError, and 3 gives
// KeyError when the error's field is "link_name" and FileNotFoundError otherwise. Any other code
// gives RuntimeError. For example, code 3 with field "urdf_filepath" becomes FileNotFoundError.
void TranslateNativeError(std::exception_ptr exception) {
  if (!exception) {
    return;
  }
  try {
    std::rethrow_exception(exception);
  } catch (const native::Error& error) {
    // The unsigned cast sends a negative code to a large value, which falls through to
    // RuntimeError.
    const auto code = static_cast<std::uint32_t>(error.code);
    PyObject* type = PyExc_RuntimeError;
    if (code <= 1U) {
      type = PyExc_ValueError;
    } else if (code == 2U) {
      type = PyExc_IndexError;
    } else if (code == 3U) {
      type = (error.field.has_value() && *error.field == "link_name") ? PyExc_KeyError
                                                                      : PyExc_FileNotFoundError;
    }
    // Sets the Python error indicator, with the native message as its text, for the chosen
    // exception type.
    py::set_error(type, error.what());
  }
}

// A 1-D array becomes a single column: shape (4,) gives a 4×1 matrix, and shape (3, 2) gives 3×2.
// A 0-D or 3-D input is refused, and the error names `name` as its field.
RowMajorMatrix ObjectToRowMajorMatrix(const py::handle& object, const std::string& name) {
  auto array = ToContiguousArray<double>(object);
  const auto ndim = array.ndim();
  if (ndim != 1 && ndim != 2) {
    throw native::InvalidArgumentError(
        name + " must be one-dimensional or two-dimensional, got " + std::to_string(ndim) + ".",
        name);
  }
  const auto rows = array.shape(0);
  // The one-dimensional case is read as rows of one value each.
  const auto cols = ndim == 2 ? array.shape(1) : py::ssize_t{1};
  RowMajorMatrix matrix(rows, cols);
  CopyElements(array.data(), matrix.data(), matrix.size());
  return matrix;
}

// Accepts any number of dimensions and flattens in C order: shape (2, 3) gives six values, row by
// row, and a 0-D scalar gives one value.
Vector ObjectToFlatVector(const py::handle& object) {
  auto array = ToContiguousArray<double>(object);
  Vector vector(array.size());
  CopyElements(array.data(), vector.data(), vector.size());
  return vector;
}

// Only a 1-D array is accepted. The caller supplies the whole error message, and the error carries
// no field.
Vector ObjectToVector(const py::handle& object, const std::string& message) {
  auto array = ToContiguousArray<double>(object);
  if (array.ndim() != 1) {
    throw native::InvalidArgumentError(message, std::nullopt);
  }
  Vector vector(array.shape(0));
  CopyElements(array.data(), vector.data(), vector.size());
  return vector;
}

// Converts with PyNumber_Float, which acts like Python's float(o), so numpy is not involved here;
// any object that float() accepts passes.
double ObjectToDouble(const py::handle& object) {
  PyObject* as_float = PyNumber_Float(object.ptr());
  if (as_float == nullptr) {
    throw py::error_already_set();
  }
  const double value = PyFloat_AsDouble(as_float);
  // Once the double has been read, the temporary float object is no longer needed and its
  // reference is released.
  Py_DECREF(as_float);
  return value;
}

// Flattens an N-D array into shape[0] rows and the product of the remaining extents as columns,
// and records the full shape so MatrixToArrayWithShape can restore it. For example, (2, 3, 4)
// gives a 2×12 matrix with shape {2, 3, 4}. A leading extent of 0 gives zero rows and copies
// nothing.
MatrixWithShape ObjectToMatrixWithShape(const py::handle& object, const std::string& name,
                                        bool allow_scalar) {
  auto array = ToContiguousArray<double>(object);
  const auto ndim = array.ndim();
  MatrixWithShape result;
  if (ndim == 0) {
    if (!allow_scalar) {
      throw native::InvalidArgumentError(name + " must have at least one dimension", name);
    }
    // A 0-D input is stored as a 1×1 matrix with an empty shape; that empty shape is what
    // MatrixToArrayWithShape reads as a scalar.
    result.matrix.resize(1, 1);
    result.matrix(0, 0) = *array.data();
    return result;
  }
  py::ssize_t cols = 1;
  result.shape.reserve(static_cast<std::size_t>(ndim));
  for (py::ssize_t axis = 0; axis < ndim; ++axis) {
    result.shape.push_back(static_cast<std::int64_t>(array.shape(axis)));
    if (axis > 0) {
      // Axis 0 supplies the rows and is left out of the column product.
      cols *= array.shape(axis);
    }
  }
  result.matrix.resize(array.shape(0), cols);
  CopyElements(array.data(), result.matrix.data(), result.matrix.size());
  return result;
}

// Builds a new array with the recorded extents and copies matrix.size() elements into it, so the
// product of `shape` must equal the matrix size. An empty shape gives a 0-D array holding
// matrix(0, 0), or 0.0 when the matrix is empty.
py::array MatrixToArrayWithShape(const RowMajorMatrix& matrix, const Shape& shape) {
  std::vector<py::ssize_t> extents(shape.begin(), shape.end());
  py::array_t<double> array(extents);
  if (shape.empty()) {
    *array.mutable_data() = matrix.size() > 0 ? matrix(0, 0) : 0.0;
    return array;
  }
  CopyElements(matrix.data(), array.mutable_data(), matrix.size());
  return array;
}

// Requires exactly two dimensions and raises InvalidShapeError otherwise. With Scalar float,
// float64 input is cast down by the forced cast.
template <typename Scalar>
RowMajorMatrixT<Scalar> MatrixFromArray(const py::handle& object, const std::string& name) {
  auto array = ToContiguousArray<Scalar>(object);
  if (array.ndim() != 2) {
    throw native::InvalidShapeError(name + " must be two-dimensional", name, std::nullopt);
  }
  RowMajorMatrixT<Scalar> matrix(array.shape(0), array.shape(1));
  CopyElements(array.data(), matrix.data(), matrix.size());
  return matrix;
}

// The new array has the matrix's rows and columns in C order, so the row-major copy fills it
// element for element.
template <typename Scalar>
py::array MatrixToArray(const RowMajorMatrixT<Scalar>& matrix) {
  py::array_t<Scalar> array({static_cast<py::ssize_t>(matrix.rows()),
                             static_cast<py::ssize_t>(matrix.cols())});
  CopyElements(matrix.data(), array.mutable_data(), matrix.size());
  return array;
}

// Instantiated for double, float and int64 below; it is the common path for every 1-D result.
template <typename Scalar>
py::array VectorToArray(const VectorT<Scalar>& vector) {
  py::array_t<Scalar> array(static_cast<py::ssize_t>(vector.size()));
  CopyElements(vector.data(), array.mutable_data(), vector.size());
  return array;
}

py::tuple ShapedVectorsToTuple(const Vector& first, const Vector& second, const Vector& third) {
  return py::make_tuple(VectorToArray(first), VectorToArray(second), VectorToArray(third));
}

// None gives an empty optional. Any other object is converted, or refused, exactly as
// ObjectToRowMajorMatrix does.
std::optional<RowMajorMatrix> OptionalMatrix(const py::object& object, const std::string& name) {
  if (object.is_none()) {
    return std::nullopt;
  }
  return ObjectToRowMajorMatrix(object, name);
}

py::array ReadOnlyVectorCopy(const Vector& vector) {
  py::array array = VectorToArray(vector);
  // setflags(false) clears numpy's WRITEABLE flag on this new copy.
  array.attr("setflags")(false);
  return array;
}

// No data is copied. The byte strides {cols·8, 8} describe row-major storage; a 3×4 matrix gets
// strides {32, 8}. Passing `owner` as the array's base keeps it alive for as long as the view
// exists.
py::array ReadOnlyMatrixView(const RowMajorMatrix& matrix, const py::handle& owner) {
  const auto rows = static_cast<py::ssize_t>(matrix.rows());
  const auto cols = static_cast<py::ssize_t>(matrix.cols());
  const auto item = static_cast<py::ssize_t>(sizeof(double));
  py::array view(py::dtype::of<double>(), {rows, cols}, {cols * item, item}, matrix.data(), owner);
  view.attr("setflags")(false);
  return view;
}

// When the builtins cannot be reached, or hold no "print", the call returns silently unless a
// Python error is pending, in which case that error is raised.
void PythonPrint(const std::string& message) {
  py::tuple arguments = py::make_tuple(py::str(message));
  py::dict keywords;
  PyObject* builtins = PyEval_GetBuiltins();  // borrowed
  if (builtins == nullptr) {
    if (PyErr_Occurred() != nullptr) {
      throw py::error_already_set();
    }
    return;
  }
  py::str key("print");
  PyObject* print = PyDict_GetItemWithError(builtins, key.ptr());  // borrowed
  if (print == nullptr) {
    if (PyErr_Occurred() != nullptr) {
      throw py::error_already_set();
    }
    return;
  }
  PyObject* result = CallPythonCode(print, arguments.ptr(), keywords.ptr());
  if (result == nullptr) {
    throw py::error_already_set();
  }
  // The value that print returns is not needed, so its new reference is released at once.
  Py_DECREF(result);
}

// Returns the argument unchanged when it is a member of ModalInferenceStrategy, and throws
// otherwise.
control::shaper::ModalInferenceStrategy RequireModalInferenceStrategy(
    control::shaper::ModalInferenceStrategy strategy) {
  if (!control::shaper::IsModalInferenceStrategy(strategy)) {
    throw native::InvalidArgumentError("modal_inference_strategy must be a ModalInferenceStrategy",
                                       "modal_inference_strategy");
  }
  return strategy;
}

// The templates are defined only in this file, so other units can link against these explicit
// instantiations alone, and only for the scalars listed.
template ContiguousArray<double> ToContiguousArray<double>(const py::handle&);
template ContiguousArray<float> ToContiguousArray<float>(const py::handle&);
template RowMajorMatrixT<double> MatrixFromArray<double>(const py::handle&, const std::string&);
template RowMajorMatrixT<float> MatrixFromArray<float>(const py::handle&, const std::string&);
template py::array MatrixToArray<double>(const RowMajorMatrixT<double>&);
template py::array MatrixToArray<float>(const RowMajorMatrixT<float>&);
template py::array VectorToArray<double>(const VectorT<double>&);
template py::array VectorToArray<float>(const VectorT<float>&);
template py::array VectorToArray<std::int64_t>(const VectorT<std::int64_t>&);

}  // namespace vantrel::python
