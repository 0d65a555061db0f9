#include "layers/sequential.hpp"

#include <stdexcept>
#include <unordered_set>

namespace talvex::layers {

Sequential::~Sequential() {
  // A container whose last reference is held here gives up its layers first, so that a
  // deep nesting unwinds in this loop instead of one destructor call per level.
  std::vector<std::shared_ptr<core::Layer>> pending = std::move(layers_);
  while (!pending.empty()) {
    std::shared_ptr<core::Layer> layer = std::move(pending.back());
    pending.pop_back();
    auto* nested = dynamic_cast<Sequential*>(layer.get());
    if (nested != nullptr && layer.use_count() == 1) {
      for (auto& inner : nested->layers_) pending.push_back(std::move(inner));
      nested->layers_.clear();
    }
  }
}

void Sequential::add(std::shared_ptr<core::Layer> layer) {
  if (!layer) throw std::invalid_argument("Sequential.add expects a layer, got None");
  const auto* nested = dynamic_cast<const Sequential*>(layer.get());
  gate_.change("Sequential.add cannot change a container while fit or predict is using it", [&] {
    if (nested != nullptr && nested->reaches(this)) {
      throw std::invalid_argument("Sequential.add would make a container contain itself");
    }
    layers_.push_back(std::move(layer));
  });
}

core::Tensor* Sequential::forward(core::Graph& graph, core::Tensor* input) {
  core::Tensor* t = input;
  for_each_leaf([&](core::Layer* layer) { t = layer->forward(graph, t); });
  return t;
}

core::ParameterList Sequential::parameters() {
  core::ParameterList list;
  list.reserve(2 * layers_.size());
  for_each_leaf([&](core::Layer* layer) {
    const core::ParameterList part = layer->parameters();
    list.insert(list.end(), part.begin(), part.end());
  });
  return list;
}

int Sequential::output_width(int input_width, core::WidthCheck& check) const {
  int width = input_width;
  for_each_leaf([&](const core::Layer* layer) { width = layer->output_width(width, check); });
  return width;
}

bool Sequential::reaches(const core::Layer* target) const {
  std::vector<const Sequential*> stack{this};
  std::unordered_set<const Sequential*> seen{this};
  while (!stack.empty()) {
    const Sequential* container = stack.back();
    stack.pop_back();
    if (container == target) return true;
    for (const auto& layer : container->layers_) {
      const auto* nested = dynamic_cast<const Sequential*>(layer.get());
      if (nested != nullptr && seen.insert(nested).second) stack.push_back(nested);
    }
  }
  return false;
}

SequentialUse::SequentialUse(const Sequential& root) {
  // Each container is marked before its list is read, so no list read here can change;
  // a container met again is already marked.
  std::unordered_set<const Sequential*> seen{&root};
  try {
    entered_.push_back(&root);
    root.gate_.enter();
    for (std::size_t i = 0; i < entered_.size(); ++i) {
      for (const auto& layer : entered_[i]->layers_) {
        const auto* nested = dynamic_cast<const Sequential*>(layer.get());
        if (nested == nullptr || !seen.insert(nested).second) continue;
        entered_.push_back(nested);
        nested->gate_.enter();
      }
    }
  } catch (...) {
    for (const Sequential* container : entered_) container->gate_.leave();
    throw;
  }
}

SequentialUse::~SequentialUse() {
  for (const Sequential* container : entered_) container->gate_.leave();
}

}  // namespace talvex::layers
