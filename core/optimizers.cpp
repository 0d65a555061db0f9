#include "core/optimizers.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/kernels/cpu.hpp"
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

void Optimizer::resume(const ParameterList& list, std::uint64_t owner) {
  resume_parameters(list);
  owner_ = owner;
}

void Optimizer::resume_parameters(const ParameterList& list) { params = list; }

namespace {

// Whether a tensor stands more than once in the list (a layer used twice).
bool has_repeats(const ParameterList& params) {
  for (std::size_t i = 1; i < params.size(); ++i) {
    if (std::find(params.begin(), params.begin() + static_cast<std::ptrdiff_t>(i), params[i]) !=
        params.begin() + static_cast<std::ptrdiff_t>(i)) {
      return true;
    }
  }
  return false;
}

// Settles the gradients, then runs update(i, begin, end) over the elements of every
// parameter that requires a gradient as if they stood end to end, so that one job shared
// over the pool covers them all, each thread updating the same elements from step to step;
// [begin, end) is local to parameter i. A tensor listed twice is updated once per listing,
// one listing after the other, as a list walk would.
template <class Update>
void for_parameter_ranges(const ParameterList& params, Update&& update) {
  Eigen::Index total = 0;
  for (Tensor* p : params) {
    if (!p->requires_grad) continue;
    settle_gradient(*p);
    total += p->value.size();
  }
  // Once the values are written, copies derived from them (packed weights) are stale, also
  // those packed while the writes went on.
  struct MarkChanged {
    const ParameterList& params;
    ~MarkChanged() {
      for (Tensor* p : params) {
        if (p->requires_grad) p->changes.bump();
      }
    }
  } mark_changed{params};
  if (has_repeats(params)) {
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (!params[i]->requires_grad) continue;
      for_kept_ranges(params[i]->value.size(), [&](Eigen::Index begin, Eigen::Index end) { update(i, begin, end); });
    }
    return;
  }
  auto run = [&](Eigen::Index begin, Eigen::Index end) {
    Eigen::Index offset = 0;
    for (std::size_t i = 0; i < params.size() && offset < end; ++i) {
      if (!params[i]->requires_grad) continue;
      const Eigen::Index size = params[i]->value.size();
      const Eigen::Index first = std::max(begin, offset), last = std::min(end, offset + size);
      if (first < last) update(i, first - offset, last - offset);
      offset += size;
    }
  };
  for_kept_ranges(total, run);
}

// Whether the optimizer's state for `params` (values, gradients and both moments) takes more
// than half the last-level cache: then the values would not stay cached until the next step
// reads them anyway.
bool state_outgrows_cache(Eigen::Index floats) {
  const long cache = kernels::last_level_cache_bytes();
  if (cache <= 0) return false;
  return 4.0 * sizeof(float) * static_cast<double>(floats) > 0.5 * static_cast<double>(cache);
}

// Elements of the parameters that the step updates.
Eigen::Index trained_elements(const ParameterList& params) {
  Eigen::Index floats = 0;
  for (const Tensor* p : params) {
    if (p->requires_grad) floats += p->value.size();
  }
  return floats;
}

// How the update writes the values. With other threads, the products of a step read the
// values on other cores, and an update must take each line back from them before its stores
// land. Values too large to stay cached are streamed past the caches (wide on 8 Zen 5 cores:
// its epoch 37.3 -> 35.8 ms; on 2 and 4, 4% less too); smaller ones, which the next step
// reads from the caches, have their lines asked for ahead of the stores (mnist's step on 8
// cores 44 -> 32 µs; streamed, mnist's epoch took 1-4% longer on 2 and 4 cores).
void choose_value_stores(const ParameterList& params, kernels::AdamConstants& k) {
  const Eigen::Index floats = trained_elements(params);
  const bool shared = threads_for_pass(floats) > 1;
  k.stream_values = shared && state_outgrows_cache(floats);
  k.claim_ahead = shared && !k.stream_values && kernels::prefetches_for_writing();
}

}  // namespace

void SGD::step() {
  const float lr = learning_rate;
  for_parameter_ranges(params, [&](std::size_t i, Eigen::Index begin, Eigen::Index end) {
    kernels::sgd_update(params[i]->value.data(), params[i]->grad.data(), lr, begin, end);
  });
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

void Adam::load_state(std::int32_t steps, std::vector<Matrix> first, std::vector<Matrix> second) {
  assert(params.empty());
  if (steps < 0) throw std::invalid_argument("Adam state: step count must be non-negative, got " + std::to_string(steps));
  if (first.size() != second.size()) {
    throw std::invalid_argument("Adam state: " + std::to_string(first.size()) + " first moments but " +
                                std::to_string(second.size()) + " second moments");
  }
  for (std::size_t i = 0; i < first.size(); ++i) {
    if (first[i].rows() != second[i].rows() || first[i].cols() != second[i].cols()) {
      throw std::invalid_argument("Adam state: moment pair " + std::to_string(i) + " has shapes " +
                                  shape_text(first[i]) + " and " + shape_text(second[i]));
    }
  }
  m = std::move(first);
  v = std::move(second);
  t = steps;
}

void Adam::resume_parameters(const ParameterList& list) {
  if (m.size() != list.size()) {
    throw std::invalid_argument("Adam state has " + std::to_string(m.size()) + " moment pairs, but the model has " +
                                std::to_string(list.size()) + " parameter tensors");
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Matrix& value = list[i]->value;
    if (m[i].rows() != value.rows() || m[i].cols() != value.cols()) {
      throw std::invalid_argument("Adam state: moment pair " + std::to_string(i) + " has shape " + shape_text(m[i]) +
                                  ", but parameter tensor " + std::to_string(i) + " has shape " + shape_text(value));
    }
  }
  params = list;
}

void Adam::step() {
  // Saturates rather than overflows; the bias corrections are exactly 1 long before.
  if (t < std::numeric_limits<std::int32_t>::max()) t = t + 1;
  if (params.empty()) return;
  assert(m.size() == params.size() && v.size() == params.size());
  const float c2 = static_cast<float>(1.0 - std::pow(static_cast<double>(beta2), static_cast<double>(t)));
  const float c1 = static_cast<float>(1.0 - std::pow(static_cast<double>(beta1), static_cast<double>(t)));
  kernels::AdamConstants k{beta1, beta2, 1.0f - beta1, 1.0f - beta2, c1, c2, learning_rate, epsilon};
  choose_value_stores(params, k);
  for_parameter_ranges(params, [&](std::size_t i, Eigen::Index begin, Eigen::Index end) {
    kernels::adam_update(params[i]->value.data(), params[i]->grad.data(), m[i].data(), v[i].data(), k, begin, end);
  });
}

}  // namespace talvex::core
