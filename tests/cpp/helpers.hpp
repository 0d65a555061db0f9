#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <vector>

#include "core/kernels/cpu.hpp"
#include "core/tensor.hpp"

namespace talvex::testing {

// The instruction sets this CPU runs, narrowest first.
inline std::vector<core::kernels::Capability> runnable_capabilities() {
  using core::kernels::Capability;
  std::vector<Capability> list;
  for (Capability c : core::kernels::kCapabilities) {
    if (core::kernels::runs(c)) list.push_back(c);
  }
  return list;
}

// A matrix from nested rows, e.g. mat({{1, 2}, {3, 4}}).
inline core::Matrix mat(std::initializer_list<std::initializer_list<float>> rows) {
  const int r = static_cast<int>(rows.size());
  const int c = r == 0 ? 0 : static_cast<int>(rows.begin()->size());
  core::Matrix m(r, c);
  int i = 0;
  for (const auto& row : rows) {
    int j = 0;
    for (float x : row) m(i, j++) = x;
    ++i;
  }
  return m;
}

// Element-wise equality by bit pattern semantics of ==, with shapes (NaN never equal).
inline ::testing::AssertionResult same(const core::Matrix& actual, const core::Matrix& expected) {
  if (actual.rows() != expected.rows() || actual.cols() != expected.cols()) {
    return ::testing::AssertionFailure() << "shape " << actual.rows() << "x" << actual.cols() << " != "
                                         << expected.rows() << "x" << expected.cols();
  }
  for (Eigen::Index i = 0; i < actual.size(); ++i) {
    if (!(actual.data()[i] == expected.data()[i])) {
      return ::testing::AssertionFailure() << "element " << i << ": " << actual.data()[i]
                                           << " != " << expected.data()[i];
    }
  }
  return ::testing::AssertionSuccess();
}

// Bit patterns equal (NaNs and signed zeros included), shapes equal.
inline bool same_bits(const core::Matrix& x, const core::Matrix& y) {
  return x.rows() == y.rows() && x.cols() == y.cols() &&
         (x.size() == 0 || std::memcmp(x.data(), y.data(), static_cast<std::size_t>(x.size()) * sizeof(float)) == 0);
}

// Element-wise closeness within `tol`, with shapes.
inline ::testing::AssertionResult near(const core::Matrix& actual, const core::Matrix& expected, float tol) {
  if (actual.rows() != expected.rows() || actual.cols() != expected.cols()) {
    return ::testing::AssertionFailure() << "shape mismatch";
  }
  for (Eigen::Index i = 0; i < actual.size(); ++i) {
    if (!(std::abs(actual.data()[i] - expected.data()[i]) <= tol)) {
      return ::testing::AssertionFailure() << "element " << i << ": " << actual.data()[i]
                                           << " vs " << expected.data()[i];
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace talvex::testing
