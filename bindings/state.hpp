#pragma once

#include <memory>
#include <type_traits>
#include <typeinfo>

#include "bindings/bindings.hpp"
#include "core/losses.hpp"
#include "core/model.hpp"
#include "core/optimizers.hpp"
#include "core/regularizer.hpp"
#include "core/use_gate.hpp"
#include "layers/activations.hpp"
#include "layers/dense.hpp"
#include "layers/sequential.hpp"

namespace talvex::bindings {

// read() run as a change of `gate`, so that it sees whole what a fit using the gate changes:
// refused (RuntimeError `refusal`) while a fit uses it, and a fit that starts meanwhile waits
// for read() to return (keep it short). An optimizer's gate guards its list and moments (a
// fit may swap them as it starts), a DenseLayer's training gate its weights and bias.
template <class Read>
auto read_alone(core::UseGate& gate, const char* refusal, Read&& read) {
  decltype(read()) result{};
  gate.change(refusal, [&] { result = read(); });
  return result;
}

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

// Sequential containers nested deeper than this cannot be pickled or copied: pickle and copy
// recurse once per level, and Python's recursion limits would stop them a few hundred levels down.
constexpr int kSaveDepthLimit = 100;

// (copyreg.__newobj__, (type(self),), state) as __reduce__ of the class roots: every pickle
// protocol (0 and 1 included), copy and deepcopy then rebuild an object through
// type(self).__new__ and __setstate__, never through a base that cannot make one. The state
// is self.__getstate__(), or (that state, attributes) when an instance of a Python subclass
// has attributes of its own (what object.__getstate__ gives). ValueError for a container or
// model whose containers nest deeper than kSaveDepthLimit.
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

// An object that __setstate__ is about to give its engine object, and the state split into
// the engine's part and the Python attributes.
class RestoreTarget {
 public:
  // TypeError unless `self` is an instance of the bound class `type`; RuntimeError when it
  // already holds its engine object; TypeError for attributes that are not what
  // object.__getstate__ gives, or that an object without __dict__ cannot take.
  RestoreTarget(py::handle self, const std::type_info& type, const py::object& state);

  // Makes `value`, held by `*holder` (the class's shared_ptr), self's engine object, then
  // sets the attributes.
  void install(void* value, const void* holder) const;

  const py::object& engine_state() const { return engine_state_; }

 private:
  py::handle self_;
  const py::detail::type_info* type_;
  py::object engine_state_;
  py::object instance_dict_, dict_;  // self.__dict__ and what goes into it, when anything does
  py::object slots_;                 // slot values, when there are any
};

// __setstate__ of class T: builds self's engine object from the state; see RestoreTarget.
template <class T>
void restore(py::handle self, const py::object& state) {
  const RestoreTarget target(self, typeid(T), state);
  std::shared_ptr<T> object = restored<T>(target.engine_state());
  target.install(object.get(), &object);
}

// pybind11 runs every function named __setstate__ as a constructor, and such a call on an
// object that is already initialised returns None without running it; `function` becomes
// a plain method, so that restore can refuse that call itself.
void make_plain_method(py::handle function);

// Adds __getstate__ and __setstate__ to a bound class, so that pickle, copy and deepcopy
// work, and returns the class for further definitions.
template <class Class>
Class& def_state(Class&& cls) {
  using T = typename std::remove_reference_t<Class>::type;
  cls.def("__getstate__", &saved_state<T>).def("__setstate__", &restore<T>);
  make_plain_method(cls.attr("__setstate__"));
  return cls;
}

}  // namespace talvex::bindings
