#include "bindings/state.hpp"

#include <pybind11/eigen.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "bindings/arrays.hpp"

namespace talvex::bindings {

namespace {

using core::Matrix;

// Python's name for the type of `object`, for messages.
std::string type_name(py::handle object) { return Py_TYPE(object.ptr())->tp_name; }

// One saved state being read: its items, and the class name that messages start with.
class StateReader {
 public:
  // Checks that `state` is a tuple of `size` items whose first is kStateFormat.
  StateReader(const py::object& state, const char* cls, std::size_t size) : cls_(cls) {
    if (!py::isinstance<py::tuple>(state)) fail_type("must be a tuple, got " + type_name(state));
    items_ = py::reinterpret_borrow<py::tuple>(state);
    if (items_.size() != size) {
      fail_value("must have " + std::to_string(size) + " items, got " + std::to_string(items_.size()));
    }
    const py::handle format = items_[0];
    if (!is_int(format)) fail_type("format must be an int, got " + type_name(format));
    if (!format.equal(py::int_(kStateFormat))) {
      fail_value("has format " + py::repr(format).cast<std::string>() + ", but this kestrix_core reads format " +
                 std::to_string(kStateFormat));
    }
  }

  // Item i as a float32 (a Python float or int, narrowed as the constructors narrow).
  float real(std::size_t i, const char* field) const {
    const py::handle item = items_[i];
    if (!py::isinstance<py::float_>(item) && !is_int(item)) {
      fail_type(std::string(field) + " must be a float, got " + type_name(item));
    }
    const double value = PyFloat_AsDouble(item.ptr());
    if (value == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();  // an int too large for a double
      fail_value(std::string(field) + " is out of range: " + py::repr(item).cast<std::string>());
    }
    return static_cast<float>(value);
  }

  // Item i as a count from 0 to the largest signed 32-bit value.
  std::int32_t count(std::size_t i, const char* field) const {
    const py::handle item = items_[i];
    if (!is_int(item)) fail_type(std::string(field) + " must be an int, got " + type_name(item));
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(item.ptr(), &overflow);
    if (overflow != 0 || value < 0 || value > std::numeric_limits<std::int32_t>::max()) {
      fail_value(std::string(field) + " must be between 0 and 2147483647, got " + py::repr(item).cast<std::string>());
    }
    return static_cast<std::int32_t>(value);
  }

  // Item i as True or False.
  bool flag(std::size_t i, const char* field) const {
    const py::handle item = items_[i];
    if (!py::isinstance<py::bool_>(item)) fail_type(std::string(field) + " must be a bool, got " + type_name(item));
    return item.cast<bool>();
  }

  // Item i as a 2-D matrix: any array NumPy can cast to float32, with 32-bit sizes.
  Matrix matrix(py::handle item, const std::string& field) const {
    py::detail::make_caster<FloatRows> rows;
    if (!rows.load(item, true)) fail_type(field + " must be a 2-D float array, got " + type_name(item));
    const auto& array = static_cast<FloatRows&>(rows).array;
    if (array.ndim() != 2) fail_value(field + " must be 2-D, got " + std::to_string(array.ndim()) + "-D");
    constexpr py::ssize_t kMax = std::numeric_limits<int>::max();
    const py::ssize_t r = array.shape(0), c = array.shape(1);
    if (r > kMax || c > kMax || r * c > kMax) {
      fail_value(field + " of shape (" + std::to_string(r) + ", " + std::to_string(c) + ") is too large");
    }
    return Matrix(static_cast<const FloatRows&>(rows).matrix());
  }
  Matrix matrix(std::size_t i, const char* field) const { return matrix(items_[i], field); }

  // The elements of item i, a list or tuple.
  std::vector<py::handle> list(std::size_t i, const char* field) const {
    const py::handle item = items_[i];
    if (!py::isinstance<py::list>(item) && !py::isinstance<py::tuple>(item)) {
      fail_type(std::string(field) + " must be a list, got " + type_name(item));
    }
    std::vector<py::handle> out;
    for (py::handle element : item) out.push_back(element);
    return out;
  }

  // Matrices from the elements of list item i.
  std::vector<Matrix> matrices(std::size_t i, const char* field) const {
    std::vector<Matrix> out;
    std::size_t k = 0;
    for (py::handle element : list(i, field)) out.push_back(matrix(element, std::string(field) + "[" + std::to_string(k++) + "]"));
    return out;
  }

  // `item` as the engine object of a bound T; empty for None when `none_ok`.
  template <class T>
  std::shared_ptr<T> object(py::handle item, const std::string& field, const char* expected, bool none_ok) const {
    if (item.is_none() && none_ok) return nullptr;
    if (!py::isinstance<T>(item)) {
      fail_type(field + " must be " + expected + (none_ok ? " or None" : "") + ", got " + type_name(item));
    }
    try {
      return item.cast<std::shared_ptr<T>>();
    } catch (const py::cast_error&) {
      // Only an object whose own restore has not finished: a state that refers to itself.
      fail_value(field + " is an object that is not restored yet (a state that contains itself)");
    }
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
  static bool is_int(py::handle item) { return py::isinstance<py::int_>(item) && !py::isinstance<py::bool_>(item); }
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

// read() while no fit uses `optimizer`: a fit may swap its list and moments as it starts, so
// reading refuses (RuntimeError) while one runs, and a fit that starts meanwhile waits.
template <class Read>
auto read_alone(const core::Optimizer& optimizer, const char* refusal, Read&& read) {
  decltype(read()) result{};
  optimizer.gate().change(refusal, [&] { result = read(); });
  return result;
}

// A Python object for an engine object that may be empty (None).
template <class T>
py::object object_or_none(const std::shared_ptr<T>& object) {
  return object ? py::cast(object) : py::none();
}

}  // namespace

py::tuple reduce_to_state(const py::object& self) {
  const py::object newobj = py::module_::import("copyreg").attr("__newobj__");
  return py::make_tuple(newobj, py::make_tuple(py::type::of(self)), self.attr("__getstate__")());
}

// Layers: (format, weights (in, out), bias (1, out)), (format,), (format, alpha), (format, [layers]).

template <>
py::tuple saved_state(const layers::DenseLayer& layer) {
  return state(py::cast(layer.get_weights()), py::cast(layer.get_bias()));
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
  return read_alone(adam, "Adam state cannot be saved while fit is using the optimizer", [&] {
    return state(adam.get_learning_rate(), adam.step_count(), array_list(adam.first_moments()),
                 array_list(adam.second_moments()));
  });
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
  const bool keeps = model.optimizer() && read_alone(*model.optimizer(), "Model state cannot be saved while fit is "
                                                     "using its optimizer", [&] { return model.keeps_optimizer_state(); });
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
