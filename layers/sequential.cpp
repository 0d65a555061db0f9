#include "layers/sequential.hpp"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "core/parallel.hpp"

namespace talvex::layers {

Sequential::~Sequential() {
  // A container whose last reference is held here gives up its layers first, so that a
  // deep nesting unwinds in this loop instead of one destructor call per level.
  std::vector<std::shared_ptr<core::Layer>> pending;
  release_layers(pending);
  while (!pending.empty()) {
    std::shared_ptr<core::Layer> layer = std::move(pending.back());
    pending.pop_back();
    auto* nested = dynamic_cast<Sequential*>(layer.get());
    if (nested != nullptr && layer.use_count() == 1) nested->release_layers(pending);
  }
}

void Sequential::release_layers(std::vector<std::shared_ptr<core::Layer>>& pending) {
  for (auto& layer : layers_) {
    if (auto* nested = dynamic_cast<Sequential*>(layer.get())) nested->holders_.fetch_sub(1, std::memory_order_relaxed);
    pending.push_back(std::move(layer));
  }
  layers_.clear();
}

void Sequential::add(std::shared_ptr<core::Layer> layer) {
  if (!layer) throw std::invalid_argument("Sequential.add expects a layer, got None");
  auto* nested = dynamic_cast<Sequential*>(layer.get());
  gate_.change("Sequential.add cannot change a container while fit or predict is using it", [&] {
    // Only a container that some container holds can be reached from another one.
    const bool held = holders_.load(std::memory_order_relaxed) > 0;
    if (nested != nullptr && (nested == this || (held && nested->reaches(this)))) {
      throw std::invalid_argument("Sequential.add would make a container contain itself");
    }
    layers_.push_back(std::move(layer));
    if (nested != nullptr) nested->holders_.fetch_add(1, std::memory_order_relaxed);
  });
}

core::Tensor* Sequential::forward(core::Graph& graph, core::Tensor* input) {
  // Each layer waits for the next: an activation there is handed to it to apply itself.
  core::Tensor* t = input;
  core::Layer* held = nullptr;
  int leaves = 0;
  for_each_leaf([&](core::Layer* layer) {
    if (++leaves % core::kOperationsPerStopPoint == 0) core::stop_point();
    const core::Activation activation = layer->fusable_activation();
    if (held != nullptr && activation.kind != core::Activation::Kind::none) {
      t = held->forward_activated(graph, t, activation);
      held = nullptr;
      return;
    }
    if (held != nullptr) t = held->forward(graph, t);
    held = layer;
  });
  if (held != nullptr) t = held->forward(graph, t);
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

int Sequential::nesting_depth() const {
  // Each container's depth is found once, after those of the containers it holds, so a
  // container reached along many paths costs no more than one reached along one.
  std::unordered_map<const Sequential*, int> depth;
  std::vector<const Sequential*> stack{this};
  while (!stack.empty()) {
    const Sequential* container = stack.back();
    if (depth.count(container) != 0) {
      stack.pop_back();
      continue;
    }
    int deepest = 1;
    bool known = true;
    for (const auto& layer : container->layers_) {
      const auto* nested = dynamic_cast<const Sequential*>(layer.get());
      if (nested == nullptr) continue;
      const auto found = depth.find(nested);
      if (found == depth.end()) {
        stack.push_back(nested);
        known = false;
      } else {
        deepest = std::max(deepest, found->second + 1);
      }
    }
    if (known) {
      depth[container] = deepest;
      stack.pop_back();
    }
  }
  return depth[this];
}

void SequentialUse::enter(const Sequential* container) {
  if (size_ < kSearched) {
    for (std::size_t i = 0; i < size_; ++i) {
      if (entered(i) == container) return;
    }
  } else {
    if (seen_.empty()) {
      for (std::size_t i = 0; i < size_; ++i) seen_.insert(entered(i));
    }
    if (!seen_.insert(container).second) return;
  }
  if (size_ < kInline) inline_[size_] = container;
  else spill_.push_back(container);
  ++size_;
  container->gate_.enter();
}

SequentialUse::SequentialUse(const Sequential& root) {
  // Each container is marked before its list is read, so no list read here can change;
  // a container met again is already marked.
  try {
    enter(&root);
    for (std::size_t i = 0; i < size_; ++i) {
      for (const auto& layer : entered(i)->layers_) {
        const auto* nested = dynamic_cast<const Sequential*>(layer.get());
        if (nested != nullptr) enter(nested);
      }
    }
  } catch (...) {
    for (std::size_t i = 0; i < size_; ++i) entered(i)->gate_.leave();
    throw;
  }
}

SequentialUse::~SequentialUse() {
  for (std::size_t i = 0; i < size_; ++i) entered(i)->gate_.leave();
}

}  // namespace talvex::layers
