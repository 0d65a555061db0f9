#include "core/optimizers.hpp"

#include <cassert>
#include <cmath>

#include "core/kernels/elementwise.hpp"
#include "core/parallel.hpp"

namespace talvex::core {

void Optimizer::set_parameters(const ParameterList& list) { params = list; }

void Optimizer::assign(const ParameterList& list, std::uint64_t owner) {
  owner_ = 0;  // a failed hand-over leaves no owner, so the next fit hands over again
  set_parameters(list);
  owner_ = owner;
}

void Optimizer::release(std::uint64_t owner) {
  if (owner_ != owner) return;
  owner_ = 0;
  set_parameters({});
}

void SGD::step() {
  for (Tensor* p : params) {
    if (!p->requires_grad) continue;
    float* x = p->value.data();
    const float* g = p->grad.data();
    const float lr = learning_rate;
    for_ranges(p->value.size(),
               [=](Eigen::Index begin, Eigen::Index end) { kernels::sgd_update(x, g, lr, begin, end); });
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
  const kernels::AdamConstants k{beta1, beta2, 1.0f - beta1, 1.0f - beta2, c1, c2, learning_rate, epsilon};
  for (std::size_t i = 0; i < params.size(); ++i) {
    Tensor* p = params[i];
    if (!p->requires_grad) continue;
    float* x = p->value.data();
    const float* g = p->grad.data();
    float* mi = m[i].data();
    float* vi = v[i].data();
    for_ranges(p->value.size(), [=](Eigen::Index begin, Eigen::Index end) {
      kernels::adam_update(x, g, mi, vi, k, begin, end);
    });
  }
}

}  // namespace talvex::core
