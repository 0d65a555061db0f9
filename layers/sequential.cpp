#include "layers/sequential.hpp"

#include <stdexcept>

namespace talvex::layers {

void Sequential::add(std::shared_ptr<core::Layer> layer) {
  if (!layer) throw std::invalid_argument("Sequential.add expects a layer, got None");
  const auto* nested = dynamic_cast<const Sequential*>(layer.get());
  if (nested != nullptr && nested->reaches(this)) {
    throw std::invalid_argument("Sequential.add would make a container contain itself");
  }
  layers_.push_back(std::move(layer));
}

core::Tensor* Sequential::forward(core::Graph& graph, core::Tensor* input) {
  core::Tensor* t = input;
  for (const auto& layer : layers_) t = layer->forward(graph, t);
  return t;
}

core::ParameterList Sequential::parameters() {
  core::ParameterList list;
  list.reserve(2 * layers_.size());
  for (const auto& layer : layers_) {
    const core::ParameterList part = layer->parameters();
    list.insert(list.end(), part.begin(), part.end());
  }
  return list;
}

int Sequential::output_width(int input_width, core::WidthCheck& check) const {
  int width = input_width;
  for (const auto& layer : layers_) width = layer->output_width(width, check);
  return width;
}

bool Sequential::reaches(const core::Layer* target) const {
  if (target == this) return true;
  for (const auto& layer : layers_) {
    const auto* nested = dynamic_cast<const Sequential*>(layer.get());
    if (nested != nullptr && nested->reaches(target)) return true;
  }
  return false;
}

}  // namespace talvex::layers
