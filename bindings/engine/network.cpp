/*
 * Binds a multi-layer perceptron to Python as Network, with CSR as its sparse input: building it,
 * reading and setting its parameters, prediction, the loss with its gradients, and pickling.
 * Parameters come in as copies and go out as views of the network's own storage, while results
 * leave as arrays that own their data. A pass converts and checks its inputs with the interpreter
 * lock held, then releases the lock, takes the network's gate and computes, and builds its NumPy
 * results once it has the lock again. Setting parameters and pickling go through the same gate, so
 * that neither meets a run that is changing the weights.
 */
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "bindings/engine/calls.hpp"
#include "bindings/engine/engine.hpp"
#include "bindings/released.hpp"

namespace talvex::engine_bindings {

namespace {

using bindings::without_lock;
using core::MlpActivation;

// Calls that hold the interpreter lock do not wait for a network another thread trains.
constexpr const char* kSetBusy =
    "set_parameters: the network is in use on another thread (a Trainer.run trains it, or a pass reads it); call it "
    "when that call has returned";
constexpr const char* kPickleBusy =
    "pickling a Network: the network is being trained by a Trainer.run on another thread; pickle it when that run has "
    "returned";
using core::Matrix;

MlpActivation activation_of(const std::string& name, const char* which) {
  const auto a = core::activation_named(name);
  if (!a) throw std::invalid_argument(std::string("Network: unknown ") + which + " activation '" + name + "'");
  return *a;
}

core::LossKind loss_of(const std::string& name, const char* what) {
  const auto l = core::loss_named(name);
  if (!l) {
    throw std::invalid_argument(std::string(what) + ": loss must be squared_error, log_loss, binary_log_loss or "
                                "poisson, got '" + name + "'");
  }
  return *l;
}

// Copies of the arrays in `arrays` (each 2-D, or 1-D as one row when `vectors`).
std::vector<Matrix> matrices_of(const py::sequence& arrays, bool vectors, const char* what) {
  std::vector<Matrix> out;
  for (std::size_t i = 0; i < arrays.size(); ++i) {
    FloatArray a = FloatArray::ensure(arrays[i]);
    if (!a) throw py::error_already_set();
    if (a.ndim() != (vectors ? 1 : 2)) {
      throw std::invalid_argument(std::string("Network: ") + what + "[" + std::to_string(i) + "] must be " +
                                  (vectors ? "1-D" : "2-D") + ", got " + std::to_string(a.ndim()) + " dimensions");
    }
    // An intercept vector of shape (256,) becomes a 1 × 256 matrix, the form in which the network
    // keeps its biases.
    const auto rows = vectors ? 1 : a.shape(0), cols = vectors ? a.shape(0) : a.shape(1);
    // Building a Matrix from the map copies the values, so nothing in `out` depends on `a`, which
    // goes at the end of this turn of the loop.
    out.emplace_back(Eigen::Map<const Matrix>(a.data(), rows, cols));
  }
  return out;
}

// A writable NumPy view of m, alive as long as `owner` is (1-D for a bias row).
py::array view_of(Matrix& m, bool vector, const py::handle& owner) {
  // Passing `owner` as the base makes NumPy refer to the memory instead of copying it. Strides are
  // in bytes: for a 784 × 256 matrix, 1024 from row to row and 4 from column to column.
  if (vector) return py::array_t<float>({m.cols()}, {static_cast<py::ssize_t>(sizeof(float))}, m.data(), owner);
  return py::array_t<float>({m.rows(), m.cols()},
                            {static_cast<py::ssize_t>(sizeof(float) * m.cols()), static_cast<py::ssize_t>(sizeof(float))},
                            m.data(), owner);
}

// Casting the pointer finds the Python object that already wraps this network. As the base of each
// view, it keeps the network alive for as long as a caller holds one of the arrays, even after
// dropping the network itself.
py::list views(Network& self, std::vector<Matrix>& ms, bool vectors) {
  py::object owner = py::cast(&self, py::return_value_policy::reference);
  py::list out;
  for (Matrix& m : ms) out.append(view_of(m, vectors, owner));
  return out;
}

// NumPy's text for the shape of a weight matrix, or of a bias row as the vector it stands for.
std::string shape_of(const Matrix& m, bool vector) {
  if (vector) return "(" + std::to_string(m.cols()) + ",)";
  return "(" + std::to_string(m.rows()) + ", " + std::to_string(m.cols()) + ")";
}

// Copies w and b over net's weights and biases, whose shapes they must have.
void copy_parameters(core::Perceptron& net, const std::vector<Matrix>& w, const std::vector<Matrix>& b) {
  // The kind of array is told from its name, which is also the word the messages use, so renaming
  // "intercepts" in the call below would change how shapes are printed.
  auto check = [](const std::vector<Matrix>& given, const std::vector<Matrix>& own, const char* what) {
    const bool vectors = std::string(what) == "intercepts";
    if (given.size() != own.size()) {
      throw std::invalid_argument(std::string("set_parameters: expected ") + std::to_string(own.size()) + " " + what +
                                  ", got " + std::to_string(given.size()));
    }
    for (std::size_t i = 0; i < own.size(); ++i) {
      if (given[i].rows() != own[i].rows() || given[i].cols() != own[i].cols()) {
        throw std::invalid_argument(std::string("set_parameters: ") + what + "[" + std::to_string(i) +
                                    "] must have shape " + shape_of(own[i], vectors) + ", got " +
                                    shape_of(given[i], vectors));
      }
    }
  };
  // Both lists are checked in full before the first assignment, so a wrong shape in the last
  // intercept leaves all the parameters as they were.
  check(w, net.weights, "coefs");
  check(b, net.biases, "intercepts");
  for (std::size_t i = 0; i < w.size(); ++i) {
    // Assigning a matrix of equal shape writes into the existing buffer, so the arrays handed out
    // by `coefs` and `intercepts` stay valid and show the new values. Moving from `w` would put
    // another buffer in its place and leave those views pointing at freed memory.
    net.weights[i] = w[i];
    net.biases[i] = b[i];
  }
}

// Copies coefs and intercepts into the network's own storage, whose shapes they must have.
void set_parameters(Network& self, const py::sequence& coefs, const py::sequence& intercepts) {
  // The arrays are copied before the gate is asked for, so no Python conversion runs while the
  // network is being changed, and arguments that are views of this same network are read before
  // anything is overwritten.
  std::vector<Matrix> w = matrices_of(coefs, false, "coefs"), b = matrices_of(intercepts, true, "intercepts");
  self.gate.change(kSetBusy, [&] { copy_parameters(self.net, w, b); });
}

// Hands a result to NumPy without copying its elements: the matrix moves to the heap, and the
// capsule that is the array's base deletes it when the last array using it is gone. It makes
// Python objects, so the lock must be held.
py::array to_numpy(Matrix&& m) {
  auto* owned = new Matrix(std::move(m));
  py::capsule free_it(owned, [](void* p) { delete static_cast<Matrix*>(p); });
  return py::array_t<float>({owned->rows(), owned->cols()},
                            {static_cast<py::ssize_t>(sizeof(float) * owned->cols()),
                             static_cast<py::ssize_t>(sizeof(float))},
                            owned->data(), free_it);
}

py::array predict(const Network& self, const py::handle& X, bool raw) {
  const Rows rows = rows_of(X, static_cast<long long>(self.net.inputs()), raw ? "forward_raw" : "predict");
  const core::StopCheck stop = signal_check();
  // The gate is taken after the lock is released. A run gives the network back around its epoch
  // callback, but needs the lock to make that callback; a wait for the gate with the lock held
  // could stop both threads. The lambda returns a plain Matrix, which to_numpy wraps when the lock
  // is held again.
  return to_numpy(without_lock([&] {
    const core::GateUse use(self.gate);
    const core::StopScope stops(stop);
    return core::predict(self.net, rows.get(), raw);
  }));
}

// Returns (loss, coefficient gradients, intercept gradients), the two lists in layer order.
// `targets` and `keep` live to the end of the function because the pass reads their memory through
// a map and a bare pointer.
py::tuple loss_and_gradient(const Network& self, const py::handle& X, const py::handle& Y, const py::handle& weight,
                            float alpha, const std::string& loss_name) {
  const char* what = "loss_and_gradient";
  const core::LossKind loss = loss_of(loss_name, what);
  const Rows rows = rows_of(X, static_cast<long long>(self.net.inputs()), what);
  const long long n = rows.get().rows();
  const FloatArray targets = matrix_of(Y, n, static_cast<long long>(self.net.outputs()), "loss_and_gradient: Y");
  std::optional<FloatArray> keep;
  const float* w = weights_of(weight, n, "loss_and_gradient: sample_weight", keep);
  if (n == 0) throw std::invalid_argument("loss_and_gradient: X has no rows");
  const core::StopCheck stop = signal_check();
  // Declared outside the lambda, as it is filled without the lock and turned into NumPy arrays
  // only after the lock is back.
  core::Gradients grads;
  const double value = without_lock([&] {
    const core::GateUse use(self.gate);
    const core::StopScope stops(stop);
    return core::loss_and_gradient(self.net, rows.get(),
                                   Eigen::Map<const Matrix>(targets.data(), n, self.net.outputs()), w, alpha, loss,
                                   grads);
  });
  py::list coef_grads, intercept_grads;
  for (std::size_t i = 0; i < grads.weights.size(); ++i) {
    coef_grads.append(to_numpy(std::move(grads.weights[i])));
    py::array b = to_numpy(std::move(grads.biases[i]));
    // A bias gradient is a matrix of one row; reshaping turns (1, 256) into (256,), the shape
    // `intercepts` has.
    intercept_grads.append(b.attr("reshape")(-1));
  }
  return py::make_tuple(value, coef_grads, intercept_grads);
}

// Serves both the constructor and unpickling, so a restored network passes the same checks as a
// new one. The check of the network comes last because it needs all four parts in place; if it
// throws, the unique_ptr frees the half-built object.
std::unique_ptr<Network> make_network(const py::sequence& coefs, const py::sequence& intercepts,
                                      const std::string& hidden, const std::string& output) {
  auto self = std::make_unique<Network>();
  self->net.weights = matrices_of(coefs, false, "coefs");
  self->net.biases = matrices_of(intercepts, true, "intercepts");
  self->net.hidden = activation_of(hidden, "hidden");
  self->net.output = activation_of(output, "output");
  self->net.check();
  return self;
}

// Unlike `views`, this gives arrays with their own data: the view lasts only until NumPy's copy()
// has read it. Pickling needs that, since the arrays are written out after its hold on the gate
// has ended.
py::list copies(Network& self, std::vector<Matrix>& ms, bool vectors) {
  py::list out;
  for (Matrix& m : ms) out.append(view_of(m, vectors, py::none()).attr("copy")());
  return out;
}

}  // namespace

void bind_network(py::module_& m) {
  bindings::watch_interpreter_exit();
  py::class_<Csr>(m, "CSR", "A CSR matrix's arrays (as SciPy's csr_matrix holds them), read a block of rows at a time.")
      .def(py::init([](FloatArray data, py::array_t<std::int32_t, kReadable> indices,
                       py::array_t<std::int64_t, kReadable> indptr, long long columns) {
             // Held to the range of a positive int, the same upper bound that rows_of applies to
             // dense shapes.
             if (columns < 1 || columns > 2147483647) {
               throw std::invalid_argument("CSR: n_columns must be from 1 to 2147483647, got " + std::to_string(columns));
             }
             // What moves here are references to arrays, not their elements. An argument that
             // already had the right type and layout is still the caller's own and may change
             // later, which is why rows_of checks the matrix at each use.
             return Csr{std::move(data), std::move(indices), std::move(indptr), columns};
           }),
           py::arg("data"), py::arg("indices"), py::arg("indptr"), py::arg("n_columns"))
      .def_property_readonly("shape", [](const Csr& c) {
        return py::make_tuple(static_cast<long long>(c.indptr.size()) - 1, c.columns);
      });

  // `coefs` and `intercepts` are live: net.coefs[0][0, 0] = 1 writes into the network. The list
  // around them is new at each access, so replacing an item of that list changes nothing in the
  // network.
  py::class_<Network>(m, "Network", "A multi-layer perceptron's weights and activations, and its passes.")
      .def(py::init(&make_network), py::arg("coefs"), py::arg("intercepts"), py::arg("hidden_activation"),
           py::arg("output_activation"))
      .def_property_readonly("coefs", [](Network& self) { return views(self, self.net.weights, false); })
      .def_property_readonly("intercepts", [](Network& self) { return views(self, self.net.biases, true); })
      .def_property_readonly("layer_sizes",
                             [](const Network& self) {
                               std::vector<long long> out;
                               for (auto s : self.net.sizes()) out.push_back(static_cast<long long>(s));
                               return out;
                             })
      .def_property_readonly("hidden_activation",
                             [](const Network& self) { return std::string(core::activation_name(self.net.hidden)); })
      .def_property_readonly("output_activation",
                             [](const Network& self) { return std::string(core::activation_name(self.net.output)); })
      .def("set_parameters", &set_parameters, py::arg("coefs"), py::arg("intercepts"))
      .def("predict", [](const Network& self, const py::handle& X) { return predict(self, X, false); }, py::arg("X"))
      .def("forward_raw", [](const Network& self, const py::handle& X) { return predict(self, X, true); },
           py::arg("X"))
      .def("loss_and_gradient", &loss_and_gradient, py::arg("X"), py::arg("Y"), py::arg("sample_weight"),
           py::arg("alpha"), py::arg("loss"))
      .def(py::pickle(
          [](Network& self) {
            // Pickling runs with the interpreter lock held, so it asks for the gate without
            // waiting for a run that holds it: that run may itself need the lock for its callback
            // before it can go on.
            const core::GateUse use(self.gate, core::GateUse::UnlessHeld{}, kPickleBusy);
            return py::make_tuple(copies(self, self.net.weights, false), copies(self, self.net.biases, true),
                                  std::string(core::activation_name(self.net.hidden)),
                                  std::string(core::activation_name(self.net.output)));
          },
          [](const py::tuple& state) {
            if (state.size() != 4) throw std::invalid_argument("Network: a pickled state has 4 parts, got " +
                                                               std::to_string(state.size()));
            // The parts are read by position, in the order the function above wrote them, so the
            // two must change together.
            return make_network(state[0], state[1], state[2].cast<std::string>(), state[3].cast<std::string>());
          }));
}

}  // namespace talvex::engine_bindings
