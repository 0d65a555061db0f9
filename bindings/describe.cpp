#include "bindings/describe.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "layers/activations.hpp"
#include "layers/dense.hpp"
#include "layers/sequential.hpp"

namespace talvex::bindings {

namespace {

using LayerList = std::vector<std::shared_ptr<core::Layer>>;

// The shortest decimal text that reads back as the same float32 (0.2f shows as "0.2").
std::string float_text(float x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  char text[32];
  for (int digits = 1; digits <= 9; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(x));
    if (std::strtof(text, nullptr) == x) break;
  }
  return text;
}

// A layer that is not a container.
std::string describe_leaf(const core::Layer& layer) {
  if (const auto* dense = dynamic_cast<const layers::DenseLayer*>(&layer)) {
    return "DenseLayer(" + std::to_string(dense->in_features()) + ", " + std::to_string(dense->out_features()) + ")";
  }
  if (const auto* leaky = dynamic_cast<const layers::LeakyReLULayer*>(&layer)) {
    return "LeakyReLULayer(alpha=" + float_text(leaky->alpha) + ")";
  }
  if (dynamic_cast<const layers::ReLULayer*>(&layer) != nullptr) return "ReLULayer()";
  return "Layer()";
}

// "[a, b, Sequential([c, …]), …]" for `list`, descending into containers with an explicit stack.
std::string describe_list(const LayerList& list) {
  struct Frame {
    const LayerList* list;
    std::size_t next;
  };
  std::string out = "[";
  std::vector<Frame> stack{{&list, 0}};
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.list->size()) {
      stack.pop_back();
      out += stack.empty() ? "]" : "])";
      continue;
    }
    if (frame.next > 0) out += ", ";
    const core::Layer* layer = (*frame.list)[frame.next++].get();
    if (const auto* nested = dynamic_cast<const layers::Sequential*>(layer)) {
      out += "Sequential([";
      stack.push_back({&nested->layers(), 0});  // `frame` is not used after this
    } else {
      out += describe_leaf(*layer);
    }
  }
  return out;
}

}  // namespace

std::string describe(const core::Layer& layer) {
  if (const auto* container = dynamic_cast<const layers::Sequential*>(&layer)) {
    return "Sequential(" + describe_list(container->layers()) + ")";
  }
  return describe_leaf(layer);
}

std::string describe(const core::Loss& loss) {
  if (dynamic_cast<const core::MSELoss*>(&loss) != nullptr) return "MSELoss()";
  if (dynamic_cast<const core::SoftmaxCrossEntropyLoss*>(&loss) != nullptr) return "SoftmaxCrossEntropyLoss()";
  return "Loss()";
}

std::string describe(const core::Regularizer& regularizer) {
  if (const auto* l2 = dynamic_cast<const core::L2Regularizer*>(&regularizer)) {
    return "L2Regularizer(l2=" + float_text(l2->l2) + ")";
  }
  return "Regularizer()";
}

std::string describe(const core::Optimizer& optimizer) {
  const std::string rate = "(learning_rate=" + float_text(optimizer.get_learning_rate()) + ")";
  if (dynamic_cast<const core::Adam*>(&optimizer) != nullptr) return "Adam" + rate;
  if (dynamic_cast<const core::SGD*>(&optimizer) != nullptr) return "SGD" + rate;
  return "Optimizer" + rate;
}

std::string describe(const core::Model& model) {
  std::string out = "Model(" + describe_list(model.network()->layers());
  if (model.compiled()) {
    out += ", optimizer=" + describe(*model.optimizer()) + ", loss_fn=" + describe(*model.loss_fn());
    if (model.regularizer()) out += ", regularizer=" + describe(*model.regularizer());
  }
  return out + ")";
}

}  // namespace talvex::bindings
