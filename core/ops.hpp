#pragma once

#include <cstdint>

#include "core/tensor.hpp"

namespace talvex::core {

// The closed set of differentiable operations.
enum class OpKind : std::int32_t {
  MatMul = 0,
  AddRowBroadcast = 1,
  ReLU = 2,
  LeakyReLU = 3,
  AddRowReLU = 4,       // ReLU of AddRowBroadcast, applied by the product before it
  AddRowLeakyReLU = 5,  // LeakyReLU (slope not negative) of AddRowBroadcast, likewise
};

// One tape record; it owns none of the tensors it points to.
struct Op {
  OpKind kind;
  Tensor* a;
  Tensor* b;    // null for ReLU and LeakyReLU
  Tensor* out;
  float alpha;  // LeakyReLU slope, 0 otherwise

  // Adds this record's contribution to the gradients of the inputs that require them.
  void backward() const;
};

}  // namespace talvex::core
