#include "layers/dense.hpp"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/random.hpp"

namespace talvex::layers {

namespace {

// An all-zero in × out matrix; negative sizes are refused before anything is built.
core::Matrix zero_weights(int in_features, int out_features) {
  if (in_features < 0 || out_features < 0) {
    throw std::invalid_argument("DenseLayer sizes must be non-negative, got " +
                                std::to_string(in_features) + " and " + std::to_string(out_features));
  }
  core::check_shape(in_features, out_features, "DenseLayer");
  return core::Matrix::Zero(in_features, out_features);
}

// sqrt(6 / (in + out)): the quotient in float, the root in double, rounded to float.
float glorot_limit(int in_features, int out_features) {
  const std::int64_t sum = static_cast<std::int64_t>(in_features) + out_features;
  const float quotient = 6.0f / static_cast<float>(sum);
  return static_cast<float>(std::sqrt(static_cast<double>(quotient)));
}

}  // namespace

DenseLayer::DenseLayer(int in_features, int out_features)
    : weights(zero_weights(in_features, out_features), true),
      bias(zero_weights(1, out_features), true) {
  const float limit = glorot_limit(in_features, out_features);
  // One run of draws: another thread's draws cannot fall between them.
  const auto lock = core::lock_shared_rng();
  std::mt19937& engine = core::shared_rng();
  float* w = weights.value.data();
  const Eigen::Index count = weights.value.size();
  for (Eigen::Index i = 0; i < count; ++i) w[i] = core::uniform_float(engine, -limit, limit);
}

core::Tensor* DenseLayer::forward(core::Graph& graph, core::Tensor* input) {
  core::Tensor* h = graph.matmul(input, &weights);
  return graph.add_row_broadcast(h, &bias);
}

core::ParameterList DenseLayer::parameters() { return {&weights, &bias}; }

int DenseLayer::output_width(int input_width, core::WidthCheck& check) const {
  const int index = ++check.dense_layers_seen;
  if (input_width != core::kUnknownWidth && input_width != in_features()) {
    throw std::invalid_argument("DenseLayer " + std::to_string(index) + " expects " +
                                std::to_string(in_features()) + " input features, got " +
                                std::to_string(input_width));
  }
  check.last_dense_layer = index;
  return out_features();
}

}  // namespace talvex::layers
