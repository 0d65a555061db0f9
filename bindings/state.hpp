#pragma once

#include <memory>

#include "bindings/bindings.hpp"
#include "core/losses.hpp"
#include "core/model.hpp"
#include "core/optimizers.hpp"
#include "core/regularizer.hpp"
#include "layers/activations.hpp"
#include "layers/dense.hpp"
#include "layers/sequential.hpp"

namespace talvex::bindings {

// Format number at the head of every saved state; a state with another is refused.
constexpr int kStateFormat = 1;

// An object's saved state: a tuple (kStateFormat, fields…). Objects it refers to (a
// container's layers, a model's optimizer) are the Python objects themselves, so pickle and
// deepcopy keep shared and repeated objects shared.
template <class T>
py::tuple saved_state(const T& object);

// A new object built from a saved state; TypeError or ValueError naming what does not fit.
template <class T>
std::shared_ptr<T> restored(const py::object& state);

// __getstate__ and __setstate__ for py::class_<T>::def, so pickle, copy and deepcopy work.
template <class T>
auto pickling() {
  return py::pickle([](const T& object) -> py::object { return saved_state<T>(object); },
                    [](const py::object& state) { return restored<T>(state); });
}

// (copyreg.__newobj__, (type(self),), self.__getstate__()) as __reduce__ of the class roots:
// every pickle protocol (0 and 1 included), copy and deepcopy then rebuild an object through
// type(self).__new__ and __setstate__, never through a base that cannot make one.
py::tuple reduce_to_state(const py::object& self);

template <> py::tuple saved_state(const layers::DenseLayer&);
template <> py::tuple saved_state(const layers::ReLULayer&);
template <> py::tuple saved_state(const layers::LeakyReLULayer&);
template <> py::tuple saved_state(const layers::Sequential&);
template <> py::tuple saved_state(const core::MSELoss&);
template <> py::tuple saved_state(const core::SoftmaxCrossEntropyLoss&);
template <> py::tuple saved_state(const core::L2Regularizer&);
template <> py::tuple saved_state(const core::SGD&);
template <> py::tuple saved_state(const core::Adam&);
template <> py::tuple saved_state(const core::Model&);

template <> std::shared_ptr<layers::DenseLayer> restored(const py::object&);
template <> std::shared_ptr<layers::ReLULayer> restored(const py::object&);
template <> std::shared_ptr<layers::LeakyReLULayer> restored(const py::object&);
template <> std::shared_ptr<layers::Sequential> restored(const py::object&);
template <> std::shared_ptr<core::MSELoss> restored(const py::object&);
template <> std::shared_ptr<core::SoftmaxCrossEntropyLoss> restored(const py::object&);
template <> std::shared_ptr<core::L2Regularizer> restored(const py::object&);
template <> std::shared_ptr<core::SGD> restored(const py::object&);
template <> std::shared_ptr<core::Adam> restored(const py::object&);
template <> std::shared_ptr<core::Model> restored(const py::object&);

}  // namespace talvex::bindings
