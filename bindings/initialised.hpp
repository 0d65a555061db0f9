#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <type_traits>

#include "core/layer.hpp"
#include "core/losses.hpp"
#include "core/model.hpp"
#include "core/optimizers.hpp"
#include "core/regularizer.hpp"

namespace talvex::bindings {

namespace py = pybind11;

// Pickle and copy make each object with cls.__new__(cls) and only then call __setstate__, so
// an object of a bound class can exist without its engine object. Every bound method and
// every argument of an engine class is read through the casters below, which refuse such
// an object before anything touches it.

// Whether T is an engine class bound to Python.
template <class T>
constexpr bool is_engine_class = std::is_base_of_v<core::Layer, T> || std::is_base_of_v<core::Loss, T> ||
                                 std::is_base_of_v<core::Regularizer, T> || std::is_base_of_v<core::Optimizer, T> ||
                                 std::is_base_of_v<core::Model, T>;

// False only for an instance of a bound class that holds no engine object yet.
bool is_initialised(py::handle object);

// TypeError "DenseLayer is not initialised: …" for an object that holds no engine object.
void require_initialised(py::handle object);

// The shared_ptr caster of an engine class, refusing an object that holds no engine object.
template <class T>
class InitialisedHolderCaster : public py::detail::copyable_holder_caster<T, std::shared_ptr<T>> {
 public:
  bool load(py::handle src, bool convert) {
    require_initialised(src);
    return py::detail::copyable_holder_caster<T, std::shared_ptr<T>>::load(src, convert);
  }
};

}  // namespace talvex::bindings

namespace pybind11::detail {

// `self` of every bound method, and every engine object taken by reference.
template <class T>
class type_caster<T, std::enable_if_t<talvex::bindings::is_engine_class<T>>> : public type_caster_base<T> {
 public:
  bool load(handle src, bool convert) {
    talvex::bindings::require_initialised(src);
    return type_caster_base<T>::load(src, convert);
  }
};

// The engine objects that add and compile take over.
template <>
class type_caster<std::shared_ptr<talvex::core::Layer>>
    : public talvex::bindings::InitialisedHolderCaster<talvex::core::Layer> {};
template <>
class type_caster<std::shared_ptr<talvex::core::Optimizer>>
    : public talvex::bindings::InitialisedHolderCaster<talvex::core::Optimizer> {};
template <>
class type_caster<std::shared_ptr<talvex::core::Loss>>
    : public talvex::bindings::InitialisedHolderCaster<talvex::core::Loss> {};
template <>
class type_caster<std::shared_ptr<talvex::core::Regularizer>>
    : public talvex::bindings::InitialisedHolderCaster<talvex::core::Regularizer> {};

}  // namespace pybind11::detail
