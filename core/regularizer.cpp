/*
 * One pass over each trainable parameter both sums its L2 penalty and adds the matching gradient.
 */
#include "core/regularizer.hpp"

#include "core/graph.hpp"

namespace talvex::core {

float L2Regularizer::apply(const ParameterList& params) {
  const float half_l2 = l2 * 0.5f;
  float total = 0.0f;
  for (Tensor* p : params) {
    if (!p->requires_grad) continue;
    // Unset gradients may hold stale numbers, which the loop would add to.
    settle_gradient(*p);
    const float* x = p->value.data();
    float* g = p->grad.data();
    const Eigen::Index size = p->value.size();
    float sum = 0.0f;
    for (Eigen::Index i = 0; i < size; ++i) {
      sum = sum + x[i] * x[i];
      g[i] = x[i] * l2 + g[i];
    }
    // With l2 = 0.5, x = 2 adds 1 here, gradient 1.
    total = total + half_l2 * sum;
  }
  return total;
}

}  // namespace talvex::core
