#include "bindings/state.hpp"

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace talvex::bindings {

namespace {

using core::Matrix;

// Python's name for the type of `object`, for messages.
std::string type_name(py::handle object) { return Py_TYPE(object.ptr())->tp_name; }

// The class name of `object` as Python shows it ("DenseLayer", or a subclass's own name).
std::string class_name(py::handle object) { return py::type::handle_of(object).attr("__name__").cast<std::string>(); }

// Whether the Python error just raised is one that a failed conversion raises; any other
// (MemoryError first of all) is passed on as it is.
bool conversion_failed() {
  if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError)) {
    throw py::error_already_set();
  }
  PyErr_Clear();
  return true;
}

// One saved state being read: its items, and the class name that messages start with.
// Every item read is held by a reference of the reader's own, so nothing a state's objects
// do while they are read (an __array__ that empties a list, an iterator that hands out
// new objects) can free what is still to be read.
class StateReader {
 public:
  // Checks that `state` is a tuple of `size` items whose first is kStateFormat.
  StateReader(const py::object& state, const char* cls, std::size_t size) : cls_(cls) {
    if (!py::isinstance<py::tuple>(state)) fail_type("must be a tuple, got " + type_name(state));
    items_ = py::reinterpret_borrow<py::tuple>(state);
    if (items_.size() != size) {
      fail_value("must have " + std::to_string(size) + " items, got " + std::to_string(items_.size()));
    }
    const py::object format = integer(0, "format");
    if (!format.equal(py::int_(kStateFormat))) {
      fail_value("has format " + py::repr(format).cast<std::string>() + ", but this kestrix_core reads format " +
                 std::to_string(kStateFormat));
    }
  }

  // Item i as a float32: whatever the constructors take for a float (a Python or NumPy
  // number, anything with __float__ or __index__), narrowed as they narrow it.
  float real(std::size_t i, const char* field) const {
    const py::object item = items_[i];
    const double value = PyFloat_AsDouble(item.ptr());
    if (value == -1.0 && PyErr_Occurred()) {
      if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
        PyErr_Clear();  // an int too large for a double
        fail_value(std::string(field) + " is out of range: " + py::repr(item).cast<std::string>());
      }
      if (conversion_failed()) fail_type(std::string(field) + " must be a float, got " + type_name(item));
    }
    return static_cast<float>(value);
  }

  // Item i as a Python int: an int or anything with __index__ (a NumPy integer), not a bool.
  py::int_ integer(std::size_t i, const char* field) const {
    const py::object item = items_[i];
    if (PyIndex_Check(item.ptr()) && !PyBool_Check(item.ptr())) {
      if (PyObject* value = PyNumber_Index(item.ptr())) return py::reinterpret_steal<py::int_>(value);
      conversion_failed();
    }
    fail_type(std::string(field) + " must be an int, got " + type_name(item));
  }

  // Item i as a count from 0 to the largest signed 32-bit value.
  std::int32_t count(std::size_t i, const char* field) const {
    const py::int_ item = integer(i, field);
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(item.ptr(), &overflow);
    if (overflow != 0 || value < 0 || value > std::numeric_limits<std::int32_t>::max()) {
      fail_value(std::string(field) + " must be between 0 and 2147483647, got " + py::repr(item).cast<std::string>());
    }
    return static_cast<std::int32_t>(value);
  }

  // Item i as True or False (a Python or NumPy bool).
  bool flag(std::size_t i, const char* field) const {
    const py::object item = items_[i];
    py::detail::make_caster<bool> value;
    if (!value.load(item, false)) fail_type(std::string(field) + " must be a bool, got " + type_name(item));
    return static_cast<bool>(value);
  }

  // `item` as a 2-D matrix: any array NumPy can cast to float32, with 32-bit sizes. Its
  // dimensions are checked on NumPy's own view of it, before anything is cast or copied.
  Matrix matrix(py::handle item, const std::string& field) const {
    auto& numpy = py::detail::npy_api::get();
    const auto as_is = py::reinterpret_steal<py::object>(numpy.PyArray_FromAny_(item.ptr(), nullptr, 0, 0, 0, nullptr));
    if (!as_is && conversion_failed()) fail_type(field + " must be a 2-D float array, got " + type_name(item));
    const auto view = py::reinterpret_borrow<py::array>(as_is);
    if (view.ndim() == 0 && !py::isinstance<py::array>(item)) {
      fail_type(field + " must be a 2-D float array, got " + type_name(item));
    }
    if (view.ndim() != 2) fail_value(field + " must be 2-D, got " + std::to_string(view.ndim()) + "-D");
    constexpr py::ssize_t kMax = std::numeric_limits<int>::max();
    const py::ssize_t r = view.shape(0), c = view.shape(1);
    if (r > kMax || c > kMax || r * c > kMax) {
      fail_value(field + " of shape (" + std::to_string(r) + ", " + std::to_string(c) + ") is too large");
    }
    using Api = py::detail::npy_api;
    const int flags = Api::NPY_ARRAY_C_CONTIGUOUS_ | Api::NPY_ARRAY_ALIGNED_ | Api::NPY_ARRAY_FORCECAST_ |
                      Api::NPY_ARRAY_ENSUREARRAY_;
    const auto floats = py::reinterpret_steal<py::array>(
        numpy.PyArray_FromAny_(view.ptr(), py::dtype::of<float>().release().ptr(), 0, 0, flags, nullptr));
    if (!floats && conversion_failed()) fail_type(field + " must be a 2-D float array, got " + type_name(item));
    return Eigen::Map<const Matrix>(static_cast<const float*>(floats.data()), r, c);
  }
  Matrix matrix(std::size_t i, const char* field) const { return matrix(items_[i], field); }

  // The elements of item i, a list or tuple, as a tuple of its own.
  py::tuple list(std::size_t i, const char* field) const {
    const py::object item = items_[i];
    if (!py::isinstance<py::list>(item) && !py::isinstance<py::tuple>(item)) {
      fail_type(std::string(field) + " must be a list, got " + type_name(item));
    }
    return py::tuple(item);
  }

  // Matrices from the elements of list item i.
  std::vector<Matrix> matrices(std::size_t i, const char* field) const {
    std::vector<Matrix> out;
    std::size_t k = 0;
    for (py::handle element : list(i, field)) {
      out.push_back(matrix(element, std::string(field) + "[" + std::to_string(k++) + "]"));
    }
    return out;
  }

  // `item` as the engine object of a bound T; empty for None when `none_ok`.
  template <class T>
  std::shared_ptr<T> object(py::handle item, const std::string& field, const char* expected, bool none_ok) const {
    if (item.is_none() && none_ok) return nullptr;
    if (!py::isinstance<T>(item)) {
      fail_type(field + " must be " + expected + (none_ok ? " or None" : "") + ", got " + type_name(item));
    }
    if (!is_initialised(item)) {
      // Only an object whose own restore has not finished: a state that refers to itself, or a damaged one.
      fail_value(field + " is an object that is not restored yet (a state that contains itself)");
    }
    return item.cast<std::shared_ptr<T>>();
  }
  template <class T>
  std::shared_ptr<T> object(std::size_t i, const char* field, const char* expected, bool none_ok) const {
    return object<T>(items_[i], field, expected, none_ok);
  }

  // Layers from the elements of list item i, None refused.
  std::vector<std::shared_ptr<core::Layer>> layers(std::size_t i) const {
    std::vector<std::shared_ptr<core::Layer>> out;
    std::size_t k = 0;
    for (py::handle element : list(i, "layers")) {
      out.push_back(object<core::Layer>(element, "layers[" + std::to_string(k++) + "]", "a Layer", false));
    }
    return out;
  }

  [[noreturn]] void fail_type(const std::string& what) const { throw py::type_error(prefix() + what); }
  [[noreturn]] void fail_value(const std::string& what) const { throw py::value_error(prefix() + what); }

 private:
  std::string prefix() const { return std::string(cls_) + " state: "; }

  const char* cls_;
  py::tuple items_;
};

// (kStateFormat, fields…)
template <class... Fields>
py::tuple state(Fields&&... fields) {
  return py::make_tuple(kStateFormat, std::forward<Fields>(fields)...);
}

// A Python list of matrices as new arrays.
py::list array_list(const std::vector<Matrix>& matrices) {
  py::list out;
  for (const Matrix& m : matrices) out.append(py::cast(m));
  return out;
}

// A Python list of the layer objects themselves.
py::list layer_list(const std::vector<std::shared_ptr<core::Layer>>& layers) {
  py::list out;
  for (const auto& layer : layers) out.append(py::cast(layer));
  return out;
}

// A Python object for an engine object that may be empty (None).
template <class T>
py::object object_or_none(const std::shared_ptr<T>& object) {
  return object ? py::cast(object) : py::none();
}

// ValueError when the containers of `self`, a Sequential or a Model, nest deeper than
// pickle and copy can follow.
void check_save_depth(const py::object& self) {
  int depth = 0;
  if (py::isinstance<layers::Sequential>(self)) {
    depth = self.cast<const layers::Sequential&>().nesting_depth();
  } else if (py::isinstance<core::Model>(self)) {
    depth = self.cast<const core::Model&>().network()->nesting_depth() - 1;
  }
  if (depth > kSaveDepthLimit) {
    throw py::value_error(class_name(self) + " cannot be pickled or copied: its Sequential containers nest more than " +
                          std::to_string(kSaveDepthLimit) + " levels deep, the limit for saving");
  }
}

// Whether `state` is (engine state, attributes) rather than an engine state, whose first item is its format.
bool has_attributes(const py::object& state) {
  return py::isinstance<py::tuple>(state) && py::len(state) == 2 && py::isinstance<py::tuple>(state[py::int_(0)]);
}

// Whether `attributes` is what object.__getstate__ gives: a dict, or (dict or None, dict or None).
bool attributes_well_formed(const py::object& attributes) {
  const auto dict_or_none = [](py::handle h) { return h.is_none() || py::isinstance<py::dict>(h); };
  if (py::isinstance<py::dict>(attributes)) return true;
  return py::isinstance<py::tuple>(attributes) && py::len(attributes) == 2 &&
         dict_or_none(attributes[py::int_(0)]) && dict_or_none(attributes[py::int_(1)]);
}

}  // namespace

py::tuple reduce_to_state(const py::object& self) {
  check_save_depth(self);
  py::object state = self.attr("__getstate__")();
  const py::object attributes = py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type)).attr("__getstate__")(self);
  if (!attributes.is_none()) state = py::make_tuple(state, attributes);
  const py::object newobj = py::module_::import("copyreg").attr("__newobj__");
  return py::make_tuple(newobj, py::make_tuple(py::type::of(self)), state);
}

void make_plain_method(py::handle function) {
  const py::handle cfunction = py::detail::get_function(function);
  const auto record = py::reinterpret_borrow<py::capsule>(PyCFunction_GET_SELF(cfunction.ptr()));
  record.get_pointer<py::detail::function_record>()->is_constructor = false;
}

RestoreTarget::RestoreTarget(py::handle self, const std::type_info& type, const py::object& state)
    : self_(self), type_(py::detail::get_type_info(type)), engine_state_(state) {
  const auto cls = py::handle(reinterpret_cast<PyObject*>(type_->type)).attr("__name__").cast<std::string>();
  if (!PyObject_TypeCheck(self.ptr(), type_->type)) {
    throw py::type_error(cls + ".__setstate__ needs a " + cls + ", got " + type_name(self));
  }
  if (is_initialised(self)) {
    throw std::runtime_error(cls + ".__setstate__ cannot restore a " + class_name(self) +
                             " that is already initialised: only an object made by __new__ takes a state");
  }
  if (!has_attributes(state)) return;
  engine_state_ = state[py::int_(0)];
  const py::object attributes = state[py::int_(1)];
  if (!attributes_well_formed(attributes)) {
    throw py::type_error(cls + " state: attributes must be a dict or (dict, slot values), got " +
                         type_name(attributes));
  }
  const bool with_slots = py::isinstance<py::tuple>(attributes);
  const py::object dict_part = with_slots ? attributes[py::int_(0)] : attributes;
  if (!dict_part.is_none() && py::len(dict_part) > 0) {
    if (!py::hasattr(self, "__dict__")) {
      throw py::type_error(cls + " state: attributes given, but a " + class_name(self) + " has no __dict__");
    }
    instance_dict_ = self.attr("__dict__");
    dict_ = dict_part;
  }
  if (with_slots && !attributes[py::int_(1)].is_none()) slots_ = attributes[py::int_(1)];
}

void RestoreTarget::install(void* value, const void* holder) const {
  auto* instance = reinterpret_cast<py::detail::instance*>(self_.ptr());
  instance->get_value_and_holder(type_).value_ptr() = value;
  type_->init_instance(instance, holder);  // registers the instance and copies the holder in
  if (dict_) {
    for (const auto& [key, item] : dict_.cast<py::dict>()) instance_dict_[key] = item;
  }
  if (slots_) {
    for (const auto& [key, item] : slots_.cast<py::dict>()) py::setattr(self_, key, item);
  }
}

// Layers: (format, weights (in, out), bias (1, out)), (format,), (format, alpha), (format, [layers]).

template <>
py::tuple saved_state(const layers::DenseLayer& layer) {
  Matrix weights, bias;
  read_alone(layer.training_gate(), "DenseLayer state cannot be saved while fit is using the layer", [&] {
    weights = layer.get_weights();
    bias = layer.get_bias();
    return true;
  });
  return state(py::cast(std::move(weights)), py::cast(std::move(bias)));
}

template <>
std::shared_ptr<layers::DenseLayer> restored(const py::object& saved) {
  const StateReader s(saved, "DenseLayer", 3);
  Matrix weights = s.matrix(1, "weights");
  Matrix bias = s.matrix(2, "bias");
  return std::make_shared<layers::DenseLayer>(std::move(weights), std::move(bias));
}

template <>
py::tuple saved_state(const layers::ReLULayer&) {
  return state();
}

template <>
std::shared_ptr<layers::ReLULayer> restored(const py::object& saved) {
  const StateReader s(saved, "ReLULayer", 1);
  return std::make_shared<layers::ReLULayer>();
}

template <>
py::tuple saved_state(const layers::LeakyReLULayer& layer) {
  return state(layer.alpha);
}

template <>
std::shared_ptr<layers::LeakyReLULayer> restored(const py::object& saved) {
  const StateReader s(saved, "LeakyReLULayer", 2);
  return std::make_shared<layers::LeakyReLULayer>(s.real(1, "alpha"));
}

template <>
py::tuple saved_state(const layers::Sequential& container) {
  return state(layer_list(container.layers()));
}

template <>
std::shared_ptr<layers::Sequential> restored(const py::object& saved) {
  const StateReader s(saved, "Sequential", 2);
  auto container = std::make_shared<layers::Sequential>();
  for (auto& layer : s.layers(1)) container->add(std::move(layer));
  return container;
}

// Objectives: (format,) for the losses, (format, l2) for the penalty.

template <>
py::tuple saved_state(const core::MSELoss&) {
  return state();
}

template <>
std::shared_ptr<core::MSELoss> restored(const py::object& saved) {
  const StateReader s(saved, "MSELoss", 1);
  return std::make_shared<core::MSELoss>();
}

template <>
py::tuple saved_state(const core::SoftmaxCrossEntropyLoss&) {
  return state();
}

template <>
std::shared_ptr<core::SoftmaxCrossEntropyLoss> restored(const py::object& saved) {
  const StateReader s(saved, "SoftmaxCrossEntropyLoss", 1);
  return std::make_shared<core::SoftmaxCrossEntropyLoss>();
}

template <>
py::tuple saved_state(const core::L2Regularizer& regularizer) {
  return state(regularizer.l2);
}

template <>
std::shared_ptr<core::L2Regularizer> restored(const py::object& saved) {
  const StateReader s(saved, "L2Regularizer", 2);
  return std::make_shared<core::L2Regularizer>(s.real(1, "l2"));
}

// Optimizers: (format, learning_rate) for SGD; Adam adds (step count, [first moments],
// [second moments]). The parameter list is not saved: the model restored with the
// optimizer hands it back (Model::restore_compiled).

template <>
py::tuple saved_state(const core::SGD& sgd) {
  return state(sgd.get_learning_rate());
}

template <>
std::shared_ptr<core::SGD> restored(const py::object& saved) {
  const StateReader s(saved, "SGD", 2);
  return std::make_shared<core::SGD>(s.real(1, "learning_rate"));
}

template <>
py::tuple saved_state(const core::Adam& adam) {
  // Copied whole, then made Python objects outside the read: Python code run meanwhile (a
  // collection's finalizers) could let a forking thread wait for the read with the interpreter
  // lock held.
  struct Moments {
    std::int32_t steps;
    std::vector<Matrix> first, second;
  };
  Moments moments = read_alone(adam.gate(), "Adam state cannot be saved while fit is using the optimizer", [&] {
    return Moments{adam.step_count(), adam.first_moments(), adam.second_moments()};
  });
  return state(adam.get_learning_rate(), moments.steps, array_list(moments.first), array_list(moments.second));
}

template <>
std::shared_ptr<core::Adam> restored(const py::object& saved) {
  const StateReader s(saved, "Adam", 5);
  auto adam = std::make_shared<core::Adam>(s.real(1, "learning_rate"));
  const std::int32_t steps = s.count(2, "step count");
  adam->load_state(steps, s.matrices(3, "first moments"), s.matrices(4, "second moments"));
  return adam;
}

// Model: (format, [layers], optimizer, loss_fn, regularizer, keeps optimizer state); the
// three objects are None on a model that is not compiled. The flag records whether the
// model's next fit would keep the optimizer's state; only then does the restored model
// hand its list to the restored optimizer without restarting it.

template <>
py::tuple saved_state(const core::Model& model) {
  const bool keeps =
      model.optimizer() && read_alone(model.optimizer()->gate(), "Model state cannot be saved while fit is using its "
                                      "optimizer", [&] { return model.keeps_optimizer_state(); });
  return state(layer_list(model.network()->layers()), object_or_none(model.optimizer()),
               object_or_none(model.loss_fn()), object_or_none(model.regularizer()), keeps);
}

template <>
std::shared_ptr<core::Model> restored(const py::object& saved) {
  const StateReader s(saved, "Model", 6);
  auto layers = s.layers(1);
  auto optimizer = s.object<core::Optimizer>(2, "optimizer", "an Optimizer", true);
  auto loss_fn = s.object<core::Loss>(3, "loss_fn", "a Loss", true);
  auto regularizer = s.object<core::Regularizer>(4, "regularizer", "a Regularizer", true);
  const bool resume = s.flag(5, "keeps optimizer state");
  const bool compiled = optimizer && loss_fn;
  if (!compiled && (optimizer || loss_fn || regularizer || resume)) {
    s.fail_value("an optimizer, a loss and a regularizer or kept optimizer state need a compiled model (both an "
                 "optimizer and a loss)");
  }
  auto model = std::make_shared<core::Model>();
  for (auto& layer : layers) model->add(std::move(layer));
  if (compiled) model->restore_compiled(std::move(optimizer), std::move(loss_fn), std::move(regularizer), resume);
  return model;
}

}  // namespace talvex::bindings
