#pragma once

// Error translation and the numpy conversions shared by every binding unit of
// _korrin_shaper. Every conversion copies, in both directions, so a unit may
// release the interpreter lock as soon as its arguments are converted.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <Eigen/Core>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "bound_class_guards.hpp"
#include "vantrel/control/shaper/modal_inference_strategy.hpp"

namespace vantrel::python {

template <typename Scalar>
using RowMajorMatrixT = Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using RowMajorMatrix = RowMajorMatrixT<double>;
using RowMajorMatrixF = RowMajorMatrixT<float>;
template <typename Scalar>
using VectorT = Eigen::Matrix<Scalar, Eigen::Dynamic, 1>;
using Vector = VectorT<double>;
using VectorF = VectorT<float>;
using VectorI64 = VectorT<std::int64_t>;
using Shape = std::vector<std::int64_t>;

template <typename Scalar>
using ContiguousArray =
    pybind11::array_t<Scalar, pybind11::array::c_style | pybind11::array::forcecast>;

// The numpy conversion every conversion from Python starts with: an array of
// Scalar (forced cast), C-contiguous and aligned, so its elements may be read
// in place (a view numpy would otherwise hand back unchanged at an odd byte
// offset, such as np.frombuffer(..., offset=1), is copied). numpy's own
// exception propagates. For units that check dimensions with messages of
// their own.
template <typename Scalar>
ContiguousArray<Scalar> ToContiguousArray(const pybind11::handle& object);

// Translates the native error family into Python exceptions by kind code.
void TranslateNativeError(std::exception_ptr exception);

RowMajorMatrix ObjectToRowMajorMatrix(const pybind11::handle& object, const std::string& name);
Vector ObjectToFlatVector(const pybind11::handle& object);
Vector ObjectToVector(const pybind11::handle& object, const std::string& message);
double ObjectToDouble(const pybind11::handle& object);

struct MatrixWithShape {
  RowMajorMatrix matrix;
  Shape shape;
};
MatrixWithShape ObjectToMatrixWithShape(const pybind11::handle& object, const std::string& name,
                                        bool allow_scalar);
pybind11::array MatrixToArrayWithShape(const RowMajorMatrix& matrix, const Shape& shape);

template <typename Scalar>
RowMajorMatrixT<Scalar> MatrixFromArray(const pybind11::handle& object, const std::string& name);
template <typename Scalar>
pybind11::array MatrixToArray(const RowMajorMatrixT<Scalar>& matrix);
template <typename Scalar>
pybind11::array VectorToArray(const VectorT<Scalar>& vector);

// Tuple of three new 1-D float64 arrays, in the order given (the field order
// of the single-axis shaped-trajectory record).
pybind11::tuple ShapedVectorsToTuple(const Vector& first, const Vector& second,
                                     const Vector& third);

// None for an optional matrix argument, else ObjectToRowMajorMatrix.
std::optional<RowMajorMatrix> OptionalMatrix(const pybind11::object& object, const std::string& name);

// A new 1-D float64 array that numpy refuses to write into, so that nobody
// mistakes a copy for a handle on the native value.
pybind11::array ReadOnlyVectorCopy(const Vector& vector);

// A read-only 2-D view of a matrix held inside `owner`, keeping the owner
// alive. Only for owners that never replace the matrix under the view.
pybind11::array ReadOnlyMatrixView(const RowMajorMatrix& matrix, const pybind11::handle& owner);

// A record or enumeration argument bound as a pointer, so that None reaches
// the binding: None cannot be cast to it, and is reported as the cast error
// it is (RuntimeError), as for any other object of the wrong type, rather
// than as a mismatch of the call's signature.
template <typename Record>
const Record& RequireRecord(const Record* record, const char* type_name) {
  if (record == nullptr) {
    throw pybind11::cast_error(
        std::string("Unable to cast Python instance of type <class 'NoneType'> to C++ type '") +
        type_name + "'");
  }
  return *record;
}

// A modal_inference_strategy argument. pybind11 builds an object of the
// enumeration's class from any integer (ModalInferenceStrategy(7)), but only
// its members are strategies: anything else is refused as a non-member is,
// with InvalidArgumentError "modal_inference_strategy must be a
// ModalInferenceStrategy".
control::shaper::ModalInferenceStrategy RequireModalInferenceStrategy(
    control::shaper::ModalInferenceStrategy strategy);

// Runs `call` with the interpreter lock released and returns its result once
// the lock is held again (also when it throws). The result must hold no
// Python object: it is built while other threads may run Python code.
template <typename Call>
std::invoke_result_t<Call&> WithoutGil(Call&& call) {
  const ReleasedGil released;
  return call();
}

}  // namespace vantrel::python

namespace vantrel::python {

// Prints one line through Python's own print (the builtins of the executing
// frame), so a replaced builtins.print receives the message. Needs the GIL.
void PythonPrint(const std::string& message);

}  // namespace vantrel::python
