#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

// Paths between Python and the file system, for every binding of both
// modules that takes or gives one.
//
// A file name on Linux is bytes. Python gives a name that is not UTF-8 as a
// str whose stray bytes are lone surrogates (os.fsdecode, os.listdir,
// pathlib, sys.argv), and open() encodes such a str back to those bytes.
// A str path is encoded the same way here (os.fsencode: the file system's
// encoding, its surrogate escapes back to their bytes), so a name that
// Python lists or that a path property gave back opens the file it names;
// bytes and bytearray pass unchanged. A path given back to Python is decoded
// as os.fsdecode does, the inverse: it reads back as the str Python itself
// gives for that name.
namespace vantrel::python {

// A path as the file system takes it: its bytes.
struct FileSystemPath {
  std::string bytes;
};

// The bytes of a str path, as os.fsencode gives them. A str that the file
// system's encoding cannot take (a lone surrogate that escapes no byte)
// raises the UnicodeEncodeError that os.fsencode and open() raise.
inline std::string EncodedFileSystemPath(pybind11::handle text) {
  const pybind11::object encoded = pybind11::reinterpret_steal<pybind11::object>(PyUnicode_EncodeFSDefault(text.ptr()));
  if (!encoded) {
    throw pybind11::error_already_set();
  }
  return std::string(PyBytes_AS_STRING(encoded.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr())));
}

// The str that os.fsdecode gives for the path `bytes`.
inline pybind11::str DecodedFileSystemPath(std::string_view bytes) {
  PyObject* const text = PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
  if (text == nullptr) {
    throw pybind11::error_already_set();
  }
  return pybind11::reinterpret_steal<pybind11::str>(text);
}

}  // namespace vantrel::python

namespace pybind11::detail {

// A str (encoded as above), bytes or bytearray. Any other object, a
// pathlib.Path included, does not match: the call fails with pybind11's
// TypeError before native code runs. Given back to Python, a str.
template <>
struct type_caster<vantrel::python::FileSystemPath> {
  PYBIND11_TYPE_CASTER(vantrel::python::FileSystemPath, const_name("str | bytes"));

  bool load(handle source, bool /*convert*/) {
    PyObject* const object = source.ptr();
    if (PyUnicode_Check(object)) {
      value.bytes = vantrel::python::EncodedFileSystemPath(source);
      return true;
    }
    if (PyBytes_Check(object)) {
      value.bytes.assign(PyBytes_AS_STRING(object), static_cast<std::size_t>(PyBytes_GET_SIZE(object)));
      return true;
    }
    if (PyByteArray_Check(object)) {
      value.bytes.assign(PyByteArray_AS_STRING(object), static_cast<std::size_t>(PyByteArray_GET_SIZE(object)));
      return true;
    }
    return false;
  }

  static handle cast(const vantrel::python::FileSystemPath& path, return_value_policy /*policy*/,
                     handle /*parent*/) {
    return vantrel::python::DecodedFileSystemPath(path.bytes).release();
  }
};

}  // namespace pybind11::detail
