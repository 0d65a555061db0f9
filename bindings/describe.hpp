#pragma once

#include <string>

#include "core/layer.hpp"
#include "core/losses.hpp"
#include "core/model.hpp"
#include "core/optimizers.hpp"
#include "core/regularizer.hpp"

namespace talvex::bindings {

// The __repr__ texts: the class name and what tells one instance from another, e.g.
// "DenseLayer(784, 256)", "LeakyReLULayer(alpha=0.2)", "Sequential([DenseLayer(4, 8), ReLULayer()])".
// Nested containers are walked without recursion, so any depth is safe.
std::string describe(const core::Layer& layer);
std::string describe(const core::Loss& loss);
std::string describe(const core::Regularizer& regularizer);
std::string describe(const core::Optimizer& optimizer);
// "Model([layers…])", plus optimizer=, loss_fn= and regularizer= once compiled.
std::string describe(const core::Model& model);

}  // namespace talvex::bindings
