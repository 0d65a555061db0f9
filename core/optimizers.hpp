#pragma once

#include <cstdint>
#include <vector>

#include "core/tensor.hpp"

namespace talvex::core {

// An update rule over a parameter list; keeps its own copy of the list it was last given.
class Optimizer {
 public:
  virtual ~Optimizer() = default;

  // Replaces the list (and, for stateful rules, rebuilds the per-parameter state).
  virtual void set_parameters(const ParameterList& params);

  // Updates, in list order, the values of the listed tensors that require gradients.
  virtual void step() = 0;

  const ParameterList& parameter_list() const { return params; }
  float get_learning_rate() const { return learning_rate; }

 protected:
  explicit Optimizer(float learning_rate) : learning_rate(learning_rate) {}

  ParameterList params;
  const float learning_rate;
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
