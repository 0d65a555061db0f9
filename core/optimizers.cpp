#include "core/optimizers.hpp"

#include <cassert>
#include <cmath>

namespace talvex::core {

void Optimizer::set_parameters(const ParameterList& list) { params = list; }

void SGD::step() {
  for (Tensor* p : params) {
    if (!p->requires_grad) continue;
    float* x = p->value.data();
    const float* g = p->grad.data();
    const Eigen::Index size = p->value.size();
    for (Eigen::Index i = 0; i < size; ++i) x[i] = x[i] - g[i] * learning_rate;
  }
}

void Adam::set_parameters(const ParameterList& list) {
  ParameterList new_params = list;
  std::vector<Matrix> new_m, new_v;
  new_m.reserve(list.size());
  new_v.reserve(list.size());
  for (const Tensor* p : list) {
    new_m.push_back(Matrix::Zero(p->value.rows(), p->value.cols()));
    new_v.push_back(Matrix::Zero(p->value.rows(), p->value.cols()));
  }
  params.swap(new_params);
  m.swap(new_m);
  v.swap(new_v);
  t = 0;
}

void Adam::step() {
  t = t + 1;
  if (params.empty()) return;
  assert(m.size() == params.size() && v.size() == params.size());
  const float c2 = static_cast<float>(1.0 - std::pow(static_cast<double>(beta2), static_cast<double>(t)));
  const float c1 = static_cast<float>(1.0 - std::pow(static_cast<double>(beta1), static_cast<double>(t)));
  const float keep1 = 1.0f - beta1, keep2 = 1.0f - beta2;
  for (std::size_t i = 0; i < params.size(); ++i) {
    Tensor* p = params[i];
    if (!p->requires_grad) continue;
    float* x = p->value.data();
    const float* g = p->grad.data();
    float* mi = m[i].data();
    float* vi = v[i].data();
    const Eigen::Index size = p->value.size();
    for (Eigen::Index j = 0; j < size; ++j) {
      mi[j] = keep1 * g[j] + beta1 * mi[j];
      vi[j] = ((g[j] * g[j]) * keep2) + beta2 * vi[j];
      const float m_hat = mi[j] / c1;
      const float v_hat = vi[j] / c2;
      const float numerator = m_hat * learning_rate;
      const float denominator = std::sqrt(v_hat) + epsilon;
      x[j] = x[j] - numerator / denominator;
    }
  }
}

}  // namespace talvex::core
