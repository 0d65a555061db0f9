#pragma once

#include <memory>
#include <vector>

#include "core/layer.hpp"

namespace talvex::layers {

// An ordered chain of layers; itself a layer, so containers nest.
class Sequential : public core::Layer {
 public:
  // Appends a shared reference; throws std::invalid_argument for an empty reference or
  // when the container would come to contain itself.
  void add(std::shared_ptr<core::Layer> layer);

  // Feeds each layer's output to the next; with no layers returns `input` itself.
  core::Tensor* forward(core::Graph& graph, core::Tensor* input) override;
  // Concatenation of the layers' lists, depth-first, in layer order.
  core::ParameterList parameters() override;
  int output_width(int input_width, core::WidthCheck& check) const override;

  // Whether `target` is this container or is reachable through nested containers.
  bool reaches(const core::Layer* target) const;

  const std::vector<std::shared_ptr<core::Layer>>& layers() const { return layers_; }

 private:
  std::vector<std::shared_ptr<core::Layer>> layers_;
};

}  // namespace talvex::layers
