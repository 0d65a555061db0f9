#pragma once

#include <memory>

#include "core/losses.hpp"
#include "core/optimizers.hpp"
#include "core/regularizer.hpp"
#include "core/tensor.hpp"
#include "layers/sequential.hpp"

namespace talvex::core {

// Rows per block of predict: enough for efficient products, few enough for a block's
// activations to stay in cache (measured best between 256 and 4096 rows).
constexpr Eigen::Index kPredictBlockRows = 1024;

// Settings of one training call.
struct FitOptions {
  int epochs = 1;
  int batch_size = 32;
  float tol = 1e-4f;
  int n_iter_no_change = 10;
  bool verbose = true;
};

// The network Python builds, trains and queries.
class Model {
 public:
  Model();

  // Appends a layer; on a compiled model hands the new parameter list to the optimizer.
  void add(std::shared_ptr<Layer> layer);

  // Stores optimizer, loss and (possibly empty) regularizer and hands over the parameters.
  void compile(std::shared_ptr<Optimizer> optimizer, std::shared_ptr<Loss> loss_fn,
               std::shared_ptr<Regularizer> regularizer);

  // Mini-batch training; X: n × p, y: n × q. Prints "Epoch e | Loss: mean" when verbose.
  void fit(const ConstMatrixRef& X, const ConstMatrixRef& y, const FitOptions& options);

  // Forward pass over all rows without gradients, in row blocks spread over threads;
  // X: m × p, result: m × k.
  Matrix predict(const ConstMatrixRef& X) const;

  bool compiled() const { return optimizer_ && loss_fn_; }
  const ParameterList& params() const { return params_; }
  const std::shared_ptr<layers::Sequential>& network() const { return network_; }

 private:
  // Output width of the network for `input_width` input columns; throws std::invalid_argument
  // naming the layer whose width does not chain. `check` tells which layer set the width.
  int check_widths(Eigen::Index input_width, WidthCheck& check) const;
  void run_epochs(const ConstMatrixRef& X, const ConstMatrixRef& y, const FitOptions& options);
  // Sets the gradients of the listed tensors that require them to zero.
  static void clear_gradients(const ParameterList& list);

  std::shared_ptr<layers::Sequential> network_;
  std::shared_ptr<Optimizer> optimizer_;
  std::shared_ptr<Loss> loss_fn_;
  std::shared_ptr<Regularizer> regularizer_;
  ParameterList params_;
};

}  // namespace talvex::core
