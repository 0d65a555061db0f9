#include "layers/dense.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "core/fork.hpp"
#include "core/parallel.hpp"
#include "core/product.hpp"
#include "core/random.hpp"

namespace talvex::layers {

namespace {

// An all-zero in × out matrix; negative sizes are refused before anything is built.
core::Matrix zero_weights(int in_features, int out_features) {
  if (in_features < 0 || out_features < 0) {
    throw std::invalid_argument("DenseLayer sizes must be non-negative, got " +
                                std::to_string(in_features) + " and " + std::to_string(out_features));
  }
  core::check_shape(in_features, out_features, "DenseLayer weights");
  return core::Matrix::Zero(in_features, out_features);
}

// sqrt(6 / (in + out)): the quotient in float, the root in double, rounded to float.
float glorot_limit(int in_features, int out_features) {
  const std::int64_t sum = static_cast<std::int64_t>(in_features) + out_features;
  const float quotient = 6.0f / static_cast<float>(sum);
  return static_cast<float>(std::sqrt(static_cast<double>(quotient)));
}

// "(rows, cols)", the way Python shows an array's shape.
std::string shape_tuple(Eigen::Index rows, Eigen::Index cols) {
  return "(" + std::to_string(rows) + ", " + std::to_string(cols) + ")";
}

// Copies `source` into `target` when their shapes agree; `what` names the operation.
void copy_same_shape(const core::ConstMatrixRef& source, core::Matrix& target, const char* what) {
  if (source.rows() != target.rows() || source.cols() != target.cols()) {
    throw std::invalid_argument(std::string(what) + " expects shape " + shape_tuple(target.rows(), target.cols()) +
                                ", got " + shape_tuple(source.rows(), source.cols()));
  }
  target = source;
}

// `weights` itself, once its counts are known to fit the layer's 32-bit sizes.
core::Matrix&& checked_weights(core::Matrix&& weights) {
  constexpr Eigen::Index kMax = std::numeric_limits<int>::max();
  if (weights.rows() > kMax || weights.cols() > kMax || weights.size() > kMax) {
    throw std::invalid_argument("DenseLayer weights of shape " + shape_tuple(weights.rows(), weights.cols()) +
                                " exceed the largest layer size");
  }
  return std::move(weights);
}

// `bias` itself, once it is known to be 1 × the columns of `weights`.
core::Matrix&& checked_bias(core::Matrix&& bias, const core::Matrix& weights) {
  if (bias.rows() != 1 || bias.cols() != weights.cols()) {
    throw std::invalid_argument("DenseLayer bias must have shape " + shape_tuple(1, weights.cols()) +
                                " to match weights of shape " + shape_tuple(weights.rows(), weights.cols()) +
                                ", got " + shape_tuple(bias.rows(), bias.cols()));
  }
  return std::move(bias);
}

// Room for W (k × n) packed for `kernel`; MemoryError naming the layer and the size when
// there is none.
core::kernels::PackedBuffer room_for_packed_weights(int k, int n, const core::kernels::GemmKernel& kernel) {
  const std::size_t floats = core::kernels::packed_b_size(k, n, kernel);
  try {
    return core::kernels::packed_buffer(floats);
  } catch (const std::bad_alloc&) {
    throw core::NoRoom("predict: no room for the packed copy of a DenseLayer's " + shape_tuple(k, n) + " weights (" +
                       core::mebibytes_text(static_cast<double>(floats) * sizeof(float)) + ")");
  }
}

}  // namespace

DenseLayer::DenseLayer(core::Matrix w, core::Matrix b)
    : weights(checked_weights(std::move(w)), true), bias(checked_bias(std::move(b), weights.value), true) {}

void DenseLayer::set_weights(const core::ConstMatrixRef& w) {
  copy_same_shape(w, weights.value, "DenseLayer.set_weights");
  weights.changes.bump();
  drop_kept();
}

void DenseLayer::set_bias(const core::ConstMatrixRef& b) {
  copy_same_shape(b, bias.value, "DenseLayer.set_bias");
  bias.changes.bump();  // the products read the bias where it is: nothing kept to drop
}

void DenseLayer::drop_kept() {
  std::shared_ptr<const PackedWeights> old;
  {
    const core::NoForkSection section;
    const std::lock_guard<std::mutex> lock(packed_mutex_);
    old.swap(packed_);
  }
  // freed here, outside the lock, unless a running call still holds it
}

bool DenseLayer::keeps_packed() const {
  return weights.value.size() > 0 &&
         core::reads_kept_panels(in_features(), out_features(), core::kernels::active_gemm_kernel());
}

void DenseLayer::keep_for_predict() {
  if (keeps_packed()) packed_weights();
}

std::shared_ptr<const DenseLayer::PackedWeights> DenseLayer::packed_weights() {
  const core::kernels::GemmKernel& kernel = core::kernels::active_gemm_kernel();
  const core::NoForkSection section;  // a fork waits for the packing: the child finds the lock free
  const std::lock_guard<std::mutex> lock(packed_mutex_);
  const std::uint64_t changes = weights.changes.get();
  if (packed_ && packed_->changes == changes && packed_->capability == kernel.capability) return packed_;
  packed_.reset();  // the stale copy goes before the new one is made
  const int k = in_features(), n = out_features();
  auto fresh =
      std::make_shared<PackedWeights>(PackedWeights{changes, kernel.capability, room_for_packed_weights(k, n, kernel)});
  const core::kernels::Operand w{weights.value.data(), n, false};
  const int panels = core::kernels::panel_count(n, kernel);
  // Runs of panels packed side by side (on one thread when called from a task of the pool).
  constexpr int kPanelsPerTask = 16;
  const int tasks = (panels + kPanelsPerTask - 1) / kPanelsPerTask;
  float* out = fresh->panels.get();
  auto pack = [&](int t) {
    const int first = t * kPanelsPerTask;
    kernel.pack_panels(k, n, w, first, std::min(kPanelsPerTask, panels - first), out);
  };
  if (tasks <= 1 || static_cast<double>(k) * n < core::kParallelElements) {
    for (int t = 0; t < tasks; ++t) pack(t);
  } else {
    core::parallel_tasks(tasks, pack);
  }
  packed_ = std::move(fresh);
  return packed_;
}

core::Tensor* DenseLayer::forward_product(core::Graph& graph, core::Tensor* input, core::Activation activation) {
  // Held for this product: the copy stays whole even if W changes meanwhile.
  std::shared_ptr<const PackedWeights> packed;
  core::KeptPanels kept_panels{};
  const core::KeptPanels* kept = nullptr;
  if (!graph.grad_enabled() && keeps_packed()) {
    packed = packed_weights();
    kept_panels = core::KeptPanels{packed->panels.get(), in_features(), out_features(), packed->capability};
    kept = &kept_panels;
  }
  switch (activation.kind) {
    case core::Activation::Kind::relu: return graph.matmul_add_row_relu(input, &weights, &bias, kept);
    case core::Activation::Kind::leaky_relu:
      return graph.matmul_add_row_leaky_relu(input, &weights, &bias, activation.alpha, kept);
    case core::Activation::Kind::none: break;
  }
  core::Tensor* h = graph.matmul(input, &weights, kept);
  return graph.add_row_broadcast(h, &bias);
}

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
  return forward_product(graph, input, core::Activation{});
}

core::Tensor* DenseLayer::forward_activated(core::Graph& graph, core::Tensor* input, core::Activation activation) {
  return forward_product(graph, input, activation);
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
