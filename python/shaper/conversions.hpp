#pragma once

// Error translation and the numpy conversions shared by every binding unit of
// _korrin_shaper. Every conversion copies, in both directions, so a unit may
// release the interpreter lock as soon as its arguments are converted.

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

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

}  // namespace vantrel::python

namespace vantrel::python {

// Prints one line through Python's own print (the builtins of the executing
// frame), so a replaced builtins.print receives the message. Needs the GIL.
void PythonPrint(const std::string& message);

}  // namespace vantrel::python
