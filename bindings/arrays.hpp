#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "bindings/bindings.hpp"
#include "core/tensor.hpp"

namespace talvex::bindings {

// A 1-D or 2-D argument as an aligned, C-ordered float32 NumPy array: the caller's array
// itself when it already is one, otherwise NumPy's float32 copy of it. C order is all the
// engine needs: each row starts `cols` floats after the previous one, whatever strides
// NumPy reports for an axis of length one; alignment keeps every float load aligned.
struct FloatRows {
  py::array_t<float, py::array::c_style | py::array::forcecast | py::detail::npy_api::NPY_ARRAY_ALIGNED_> array;

  // rows × cols view; a 1-D array of length n is one column of n rows.
  core::ConstMatrixRef matrix() const {
    const auto rows = static_cast<Eigen::Index>(array.shape(0));
    const auto cols = array.ndim() == 2 ? static_cast<Eigen::Index>(array.shape(1)) : Eigen::Index{1};
    return Eigen::Map<const core::Matrix>(array.data(), rows, cols);
  }
};

}  // namespace talvex::bindings

namespace pybind11::detail {

template <>
struct type_caster<talvex::bindings::FloatRows> {
  PYBIND11_TYPE_CASTER(talvex::bindings::FloatRows,
                       const_name("numpy.ndarray[numpy.float32[m, n], flags.c_contiguous]"));

  bool load(handle src, bool convert) {
    using Array = decltype(value.array);
    if (!convert && !Array::check_(src)) return false;
    Array array = Array::ensure(src);
    if (!array || array.ndim() < 1 || array.ndim() > 2) return false;
    value.array = std::move(array);
    return true;
  }
};

}  // namespace pybind11::detail
