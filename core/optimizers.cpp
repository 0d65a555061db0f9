#include "core/optimizers.hpp"

#include <cassert>
#include <cmath>

#include "core/parallel.hpp"

namespace talvex::core {

void Optimizer::set_parameters(const ParameterList& list) { params = list; }

void SGD::step() {
  for (Tensor* p : params) {
    if (!p->requires_grad) continue;
    float* __restrict x = p->value.data();
    const float* __restrict g = p->grad.data();
    const float lr = learning_rate;
    for_ranges(p->value.size(), [=](Eigen::Index begin, Eigen::Index end) {
      for (Eigen::Index i = begin; i < end; ++i) x[i] = x[i] - g[i] * lr;
    });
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
    float* __restrict x = p->value.data();
    const float* __restrict g = p->grad.data();
    float* __restrict mi = m[i].data();
    float* __restrict vi = v[i].data();
    const float b1 = beta1, b2 = beta2, eps = epsilon, lr = learning_rate;
    for_ranges(p->value.size(), [=](Eigen::Index begin, Eigen::Index end) {
      for (Eigen::Index j = begin; j < end; ++j) {
        mi[j] = keep1 * g[j] + b1 * mi[j];
        vi[j] = ((g[j] * g[j]) * keep2) + b2 * vi[j];
        const float m_hat = mi[j] / c1;
        const float v_hat = vi[j] / c2;
        const float numerator = m_hat * lr;
        const float denominator = std::sqrt(v_hat) + eps;
        x[j] = x[j] - numerator / denominator;
      }
    });
  }
}

}  // namespace talvex::core
