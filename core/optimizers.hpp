#pragma once

#include <cstdint>
#include <vector>

#include "core/tensor.hpp"
#include "core/use_gate.hpp"

namespace talvex::core {

// An update rule over a parameter list; keeps its own copy of the list it was last given.
class Optimizer {
 public:
  virtual ~Optimizer() = default;

  // Replaces the list (and, for stateful rules, rebuilds the per-parameter state).
  virtual void set_parameters(const ParameterList& params);

  // Updates, in list order, the values of the listed tensors that require gradients.
  virtual void step() = 0;

  // set_parameters on behalf of the model numbered `owner`, which is remembered with the list.
  void assign(const ParameterList& list, std::uint64_t owner);
  // Whether the list last given is `list` and came from the model numbered `owner`.
  bool holds(const ParameterList& list, std::uint64_t owner) const { return owner_ == owner && params == list; }
  // Forgets the list if it came from model `owner`, whose tensors are going away.
  void release(std::uint64_t owner);

  // The list last given; its tensors are those of model owner().
  const ParameterList& parameters() const { return params; }
  std::uint64_t owner() const { return owner_; }
  float get_learning_rate() const { return learning_rate; }

  // Held by fit for its whole run, and changed by compile and add: no two fits share it at once.
  UseGate& gate() const { return gate_; }

 protected:
  explicit Optimizer(float learning_rate) : learning_rate(learning_rate) {}

  ParameterList params;
  const float learning_rate;

 private:
  std::uint64_t owner_ = 0;  // 0: no model
  mutable UseGate gate_;
};

// value = value - grad × learning_rate.
class SGD : public Optimizer {
 public:
  explicit SGD(float learning_rate) : Optimizer(learning_rate) {}
  void step() override;
};

// Adam with bias-corrected first and second moments, one pair of moment matrices per list entry.
class Adam : public Optimizer {
 public:
  explicit Adam(float learning_rate) : Optimizer(learning_rate) {}

  // Restarts from zero moments and step 0; the new state is built whole before it is installed.
  void set_parameters(const ParameterList& params) override;
  void step() override;

  std::int32_t step_count() const { return t; }
  const std::vector<Matrix>& first_moments() const { return m; }
  const std::vector<Matrix>& second_moments() const { return v; }

  const float beta1 = 0.9f;
  const float beta2 = 0.999f;
  const float epsilon = 1e-8f;

 private:
  std::vector<Matrix> m;
  std::vector<Matrix> v;
  std::int32_t t = 0;
};

}  // namespace talvex::core
