#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <unordered_set>
#include <vector>

#include "core/layer.hpp"
#include "core/use_gate.hpp"

namespace talvex::layers {

// An ordered chain of layers; itself a layer, so containers nest. Every walk through the
// nesting keeps its own stack instead of recursing, so any depth is safe, and the list
// cannot change while a fit or predict holds a SequentialUse of it.
class Sequential : public core::Layer {
 public:
  Sequential() = default;
  Sequential(const Sequential&) = delete;
  Sequential& operator=(const Sequential&) = delete;
  // Releases nested containers one by one rather than recursively.
  ~Sequential() override;

  // Appends a shared reference; throws std::invalid_argument for an empty reference or when
  // the container would come to contain itself, std::runtime_error while it is in use. A
  // container that no container holds cannot be reached from the one added, so wrapping a
  // nesting in a new outer container walks nothing.
  void add(std::shared_ptr<core::Layer> layer);

  // Feeds each layer's output to the next, a dense layer and the activation after it in one
  // pass; with no layers returns `input` itself.
  core::Tensor* forward(core::Graph& graph, core::Tensor* input) override;
  // Concatenation of the layers' lists, depth-first, in layer order.
  core::ParameterList parameters() override;
  int output_width(int input_width, core::WidthCheck& check) const override;
  bool is_container() const override { return true; }

  // Whether `target` is this container or is reachable through nested containers.
  bool reaches(const core::Layer* target) const;

  // Levels of containers from this one down: 1 for one that holds no container.
  int nesting_depth() const;

  // Calls visit(layer) for every layer that is not a container, depth-first in order.
  template <class Visit>
  void for_each_leaf(Visit&& visit) const;

  const std::vector<std::shared_ptr<core::Layer>>& layers() const { return layers_; }

 private:
  friend class SequentialUse;

  // Moves the layers out into `pending`; the containers among them are held once less.
  void release_layers(std::vector<std::shared_ptr<core::Layer>>& pending);

  std::vector<std::shared_ptr<core::Layer>> layers_;
  core::UseGate gate_;
  std::atomic<int> holders_{0};  // places in other containers' lists that hold this one
};

// Marks a container and every container nested in it as in use for its lifetime, so that
// none of their lists changes meanwhile.
class SequentialUse {
 public:
  explicit SequentialUse(const Sequential& root);
  SequentialUse(const SequentialUse&) = delete;
  SequentialUse& operator=(const SequentialUse&) = delete;
  ~SequentialUse();

 private:
  // Marks `container` and remembers it, unless it is marked already.
  void enter(const Sequential* container);
  const Sequential* entered(std::size_t i) const { return i < kInline ? inline_[i] : spill_[i - kInline]; }

  // The containers marked: a few inline, so that an ordinary call allocates nothing; past
  // kSearched of them, a set finds those met before.
  static constexpr std::size_t kInline = 8, kSearched = 32;
  const Sequential* inline_[kInline];
  std::vector<const Sequential*> spill_;
  std::size_t size_ = 0;
  std::unordered_set<const Sequential*> seen_;
};

// The walk's stack: a few frames inline, so that ordinary nesting allocates nothing.
class WalkStack {
 public:
  struct Frame {
    const Sequential* container;
    std::size_t next;
  };

  void push(const Sequential* container) {
    if (size_ < kInline) inline_[size_] = Frame{container, 0};
    else spill_.push_back(Frame{container, 0});
    ++size_;
  }
  void pop() {
    --size_;
    if (size_ >= kInline) spill_.pop_back();
  }
  bool empty() const { return size_ == 0; }
  Frame& top() { return size_ <= kInline ? inline_[size_ - 1] : spill_.back(); }

 private:
  static constexpr std::size_t kInline = 16;
  Frame inline_[kInline];
  std::vector<Frame> spill_;
  std::size_t size_ = 0;
};

template <class Visit>
void Sequential::for_each_leaf(Visit&& visit) const {
  WalkStack stack;
  stack.push(this);
  while (!stack.empty()) {
    WalkStack::Frame& frame = stack.top();
    const auto& list = frame.container->layers_;
    if (frame.next == list.size()) {
      stack.pop();
      continue;
    }
    core::Layer* layer = list[frame.next++].get();
    if (layer->is_container()) stack.push(static_cast<const Sequential*>(layer));
    else visit(layer);
  }
}

}  // namespace talvex::layers
