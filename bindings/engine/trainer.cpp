/*
 * Binds the core's stochastic training loop to a Python Network and lets Python configure it, run
 * it, read and set its state, and pickle it. Keywords become core options in with_options; a run
 * then converts its arrays, releases the interpreter lock, takes the network and trains, reporting
 * each epoch through an optional callback. Two gates order this: the trainer's own, in use from
 * the start of a run to its return, guards options and state, and the network's guards the weights
 * and is let go around each callback. The pairs with_options and options_dict, and get_state and
 * set_state, mirror each other and must change together.
 */
#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

#include "bindings/engine/calls.hpp"
#include "bindings/engine/engine.hpp"
#include "bindings/released.hpp"
#include "core/mlp/trainer.hpp"
#include "core/use_gate.hpp"

namespace talvex::engine_bindings {

namespace {

using bindings::without_lock;
using core::Matrix;

// A trainer bound to the network it trains (kept alive with it).
struct Trainer {
  // `net` must be the Network inside `object`: the bare pointer stays valid only because the
  // Python reference stored beside it keeps that Network alive.
  Trainer(py::object object, Network* net, const core::TrainerOptions& options)
      : network_object(std::move(object)), network(net), trainer(options) {}
  py::object network_object;
  Network* network;
  core::Trainer trainer;
  core::UseGate running;  // a run uses it alone; pickling reads the state as a change
};

// A run's hold of its network, let go while the epoch callback runs (which may use the network).
class NetworkHold {
 public:
  explicit NetworkHold(const core::UseGate& gate) : gate_(gate) {}
  NetworkHold(const NetworkHold&) = delete;
  NetworkHold& operator=(const NetworkHold&) = delete;
  // Covers a run that ends by an exception. When the callback raised it, the network had already
  // been let go and `held_` is false, so the gate is not left a second time.
  ~NetworkHold() {
    if (held_) let_go();
  }
  void take() {
    // The flag is set after hold() has returned; if hold() throws, the destructor has nothing to
    // leave.
    gate_.hold();
    held_ = true;
  }
  void let_go() {
    // Cleared before leaving, so that the destructor cannot repeat the call.
    held_ = false;
    gate_.leave();
  }

 private:
  const core::UseGate& gate_;
  bool held_ = false;
};

// Runs `work` on the trainer's options or state, which a run under way reads and writes:
// refused (RuntimeError naming `what`) until that run has returned.
template <class Work>
void while_idle(const Trainer& self, const char* what, Work&& work) {
  // The getters pass a const Trainer although the gate has to be changed, hence the cast. A false
  // result means `work` was not run. It does not wait, as the caller has the interpreter lock,
  // which the run may need in order to finish.
  if (!const_cast<core::UseGate&>(self.running).try_change(std::forward<Work>(work))) {
    throw std::runtime_error(std::string(what) + ": a run of this trainer is under way; call it once run has returned");
  }
}

// A state property whose value a run may change meanwhile: read and written while no run is.
template <class T>
auto state_property(T core::TrainerState::*field, const char* what) {
  // The value is copied out inside the gate and converted to Python after it, so the conversion
  // never reads a field that a run is changing.
  auto get = [field, what](const Trainer& self) {
    T value{};
    while_idle(self, what, [&] { value = self.trainer.state.*field; });
    return value;
  };
  // The new value is converted before the gate is entered, so only a move happens inside it.
  auto set = [field, what](Trainer& self, T value) {
    while_idle(self, what, [&] { self.trainer.state.*field = std::move(value); });
  };
  return std::make_pair(get, set);
}

// Matches the text of `value` against the names in order. `known` grows with each miss, so by the
// time the error is thrown it lists them all: "learning_rate must be one of constant, invscaling,
// adaptive, got 'step'".
template <class Enum>
Enum choice(const py::handle& value, const char* option, std::initializer_list<std::pair<const char*, Enum>> names) {
  const std::string given = py::str(value);
  std::string known;
  for (const auto& [name, e] : names) {
    if (given == name) return e;
    known += (known.empty() ? "" : ", ") + std::string(name);
  }
  throw std::invalid_argument(std::string("Trainer: ") + option + " must be one of " + known + ", got '" + given + "'");
}

// These names go into pickles through options_dict and come back through with_options, so each
// must be spelled exactly as with_options accepts it.
const char* solver_name(core::Solver s) { return s == core::Solver::sgd ? "sgd" : "adam"; }
const char* schedule_name(core::Schedule s) {
  return s == core::Schedule::constant ? "constant" : s == core::Schedule::invscaling ? "invscaling" : "adaptive";
}
const char* score_name(core::Score s) {
  return s == core::Score::accuracy ? "accuracy" : s == core::Score::multilabel_accuracy ? "multilabel_accuracy" : "r2";
}
// There is no default case, so a compiler that warns about unhandled enumerators will point here
// when a loss is added. The return after the switch gives every path a value.
const char* loss_name(core::LossKind l) {
  switch (l) {
    case core::LossKind::squared_error: return "squared_error";
    case core::LossKind::log_loss: return "log_loss";
    case core::LossKind::binary_log_loss: return "binary_log_loss";
    case core::LossKind::poisson: break;
  }
  return "poisson";
}

// The options with the keywords given in `given` changed; an unknown keyword is a TypeError.
core::TrainerOptions with_options(core::TrainerOptions o, const py::dict& given) {
  // `o` is the function's own copy: if a later keyword is unknown or does not convert, the
  // exception leaves the caller's options as they were, even though earlier keywords had been
  // applied. Options that are not named keep the value they came with.
  for (const auto& [key, value] : given) {
    const std::string k = py::str(key);
    if (k == "solver") o.solver = choice<core::Solver>(value, "solver", {{"sgd", core::Solver::sgd}, {"adam", core::Solver::adam}});
    else if (k == "loss") {
      const auto l = core::loss_named(py::str(value));
      if (!l) throw std::invalid_argument("Trainer: loss must be one of squared_error, log_loss, binary_log_loss, poisson, got '" +
                                          std::string(py::str(value)) + "'");
      o.loss = *l;
    } else if (k == "learning_rate_init") o.learning_rate_init = value.cast<double>();
    else if (k == "learning_rate") {
      o.schedule = choice<core::Schedule>(value, "learning_rate",
                                          {{"constant", core::Schedule::constant},
                                           {"invscaling", core::Schedule::invscaling},
                                           {"adaptive", core::Schedule::adaptive}});
    } else if (k == "power_t") o.power_t = value.cast<double>();
    else if (k == "momentum") o.momentum = value.cast<double>();
    else if (k == "nesterovs_momentum") o.nesterov = value.cast<bool>();
    else if (k == "beta_1") o.beta1 = value.cast<double>();
    else if (k == "beta_2") o.beta2 = value.cast<double>();
    else if (k == "epsilon") o.epsilon = value.cast<double>();
    else if (k == "alpha") o.alpha = value.cast<double>();
    else if (k == "batch_size") o.batch_size = value.cast<int>();
    else if (k == "shuffle") o.shuffle = value.cast<bool>();
    else if (k == "seed") o.seed = value.cast<std::uint64_t>();
    else if (k == "tol") o.tol = value.cast<double>();
    else if (k == "n_iter_no_change") o.n_iter_no_change = value.cast<int>();
    else if (k == "score") {
      o.score = choice<core::Score>(value, "score",
                                    {{"accuracy", core::Score::accuracy},
                                     {"multilabel_accuracy", core::Score::multilabel_accuracy},
                                     {"r2", core::Score::r2}});
    } else {
      // Reached for a misspelt keyword too, so learning_rte=0.1 fails aloud and does not train
      // with the default.
      throw py::type_error("Trainer: unknown option '" + k + "'");
    }
  }
  return o;
}

// Uses the keywords of the constructor as its keys, because set_state passes this dict back
// through with_options. An option added to only one of the two would be lost in a pickle or
// refused on loading.
py::dict options_dict(const core::TrainerOptions& o) {
  py::dict d;
  d["solver"] = solver_name(o.solver);
  d["loss"] = loss_name(o.loss);
  d["learning_rate_init"] = o.learning_rate_init;
  d["learning_rate"] = schedule_name(o.schedule);
  d["power_t"] = o.power_t;
  d["momentum"] = o.momentum;
  d["nesterovs_momentum"] = o.nesterov;
  d["beta_1"] = o.beta1;
  d["beta_2"] = o.beta2;
  d["epsilon"] = o.epsilon;
  d["alpha"] = o.alpha;
  d["batch_size"] = o.batch_size;
  d["shuffle"] = o.shuffle;
  d["seed"] = o.seed;
  d["tol"] = o.tol;
  d["n_iter_no_change"] = o.n_iter_no_change;
  d["score"] = score_name(o.score);
  return d;
}

// Keywords are applied over the core's default options. The object and the pointer into it are
// handed on together, as Trainer requires.
std::unique_ptr<Trainer> make_trainer(py::object network, const py::dict& options) {
  Network* net = network.cast<Network*>();
  return std::make_unique<Trainer>(network, net, with_options(core::TrainerOptions{}, options));
}

py::dict epoch_dict(const core::EpochReport& r) {
  py::dict d;
  d["epoch"] = r.epoch;
  d["loss"] = r.loss;
  // Both arms are made py::object because the conditional operator needs one common type. Python
  // sees None when the epoch had no validation score, and likewise for an empty message.
  d["validation_score"] = r.validation_score ? py::object(py::float_(*r.validation_score)) : py::object(py::none());
  d["message"] = r.message.empty() ? py::object(py::none()) : py::object(py::str(r.message));
  d["lines"] = r.lines;
  return d;
}

py::dict run(Trainer& self, const py::handle& X, const py::handle& Y, const py::handle& weight, const py::handle& X_val,
             const py::handle& Y_val, const py::handle& weight_val, int max_epochs, bool incremental,
             const py::object& on_epoch) {
  // Taken before anything is read and kept until the function returns, so option and state access
  // through while_idle is refused for the whole run, the callbacks included.
  const core::GateUse busy(self.running, "Trainer.run: another run of this trainer is under way");
  const core::Perceptron& net = self.network->net;
  // Read before the run holds the network: set_parameters accepts only equal shapes, so these
  // sizes still hold once training starts.
  const long long inputs = static_cast<long long>(net.inputs()), outputs = static_cast<long long>(net.outputs());
  if (max_epochs < 1) throw std::invalid_argument("Trainer.run: max_epochs must be at least 1, got " + std::to_string(max_epochs));
  const Rows rows = rows_of(X, inputs, "Trainer.run");
  const long long n = rows.get().rows();
  if (n < 1) throw std::invalid_argument("Trainer.run: X has no rows");
  const FloatArray targets = matrix_of(Y, n, outputs, "Trainer.run: Y");
  // `w` and `wv` point into these arrays, so they are declared at function level to outlive the
  // run.
  std::optional<FloatArray> keep_weight, keep_weight_val;
  const float* w = weights_of(weight, n, "Trainer.run: sample_weight", keep_weight);
  std::optional<Rows> val_rows;
  std::optional<FloatArray> val_targets;
  std::optional<core::Validation> validation;
  // Without X_val there is no validation, and Y_val and sample_weight_val are not looked at.
  if (!X_val.is_none()) {
    val_rows.emplace(rows_of(X_val, inputs, "Trainer.run: X_val"));
    const long long nv = val_rows->get().rows();
    if (nv < 1) throw std::invalid_argument("Trainer.run: X_val has no rows");
    val_targets.emplace(matrix_of(Y_val, nv, outputs, "Trainer.run: Y_val"));
    const float* wv = weights_of(weight_val, nv, "Trainer.run: sample_weight_val", keep_weight_val);
    // Keeps the address of the RowSource inside `val_rows`, which must therefore not be reset or
    // moved until the run has ended.
    validation.emplace(core::Validation{&val_rows->get(), Eigen::Map<const Matrix>(val_targets->data(), nv, outputs), wv});
  }
  // The network is the run's from here to its end but for the callback, which may use it.
  NetworkHold network_hold(self.network->gate);
  std::function<void(const core::EpochReport&)> report;
  if (!on_epoch.is_none()) {
    report = [&on_epoch, &network_hold](const core::EpochReport& r) {
      // The network is let go before the lock is taken, so a callback that calls predict on it
      // does not wait for its own run.
      network_hold.let_go();
      {
        // The inner block gives the lock back before take(), which may have to wait for a pass on
        // another thread; that pass may need the lock to finish. If the callback raises, take() is
        // skipped and the exception ends the run.
        py::gil_scoped_acquire gil;
        on_epoch(epoch_dict(r));
      }
      network_hold.take();
    };
  }
  const core::StopCheck stop = signal_check();
  core::RunResult result;
  bool interrupted = false;
  try {
    result = without_lock([&] {
      // Taken inside without_lock for the same reason: a wait for other users of the network must
      // not keep the interpreter from them.
      network_hold.take();
      const core::StopScope stops(stop);
      return self.trainer.run(self.network->net, rows.get(), Eigen::Map<const Matrix>(targets.data(), n, outputs), w,
                              validation, max_epochs, incremental, report);
    });
  } catch (py::error_already_set& e) {
    // Ctrl-C ends the run with an ordinary result, whether the stop check or the callback raised
    // it. Every other Python exception goes on to the caller.
    if (!e.matches(PyExc_KeyboardInterrupt)) throw;
    interrupted = true;
  }
  py::dict out;
  // After an interrupt nothing was assigned to `result`, so the epoch count comes from the
  // trainer's state. That read is still covered by `busy`.
  out["n_epochs"] = interrupted ? self.trainer.state.n_iter : result.epochs;
  out["converged"] = result.converged;
  out["interrupted"] = interrupted;
  return out;
}

// Makes copies that NumPy owns. Both sides are row by row without gaps, so one run of m.size()
// floats moves the whole matrix.
py::list arrays_of(const std::vector<Matrix>& ms) {
  py::list out;
  for (const Matrix& m : ms) {
    py::array_t<float> a({m.rows(), m.cols()});
    std::copy(m.data(), m.data() + m.size(), a.mutable_data());
    out.append(a);
  }
  return out;
}

// The way back from arrays_of: each matrix copies its values, so the unpickled arrays may go
// afterwards.
std::vector<Matrix> matrices_from(const py::handle& arrays) {
  std::vector<Matrix> out;
  for (const py::handle& item : arrays) {
    FloatArray a = FloatArray::ensure(item);
    if (!a || a.ndim() != 2) throw std::invalid_argument("Trainer: a pickled moment must be a 2-D float32 array");
    out.emplace_back(Eigen::Map<const Matrix>(a.data(), a.shape(0), a.shape(1)));
  }
  return out;
}

py::tuple get_state(Trainer& self) {
  // The state is copied whole inside the gate, and the Python objects are built from that copy, so
  // all 13 parts come from one moment.
  core::TrainerState s;
  self.running.change("pickling a Trainer: it is running on another thread; pickle it once run has returned",
                      [&] { s = self.trainer.state; });
  std::vector<std::uint64_t> generator(s.generator.state.begin(), s.generator.state.end());
  // The order here is the pickle's format: set_state reads the parts by index, from 0 for n_iter
  // to 12 for the generator's words.
  py::tuple state = py::make_tuple(s.n_iter, s.t, s.loss_curve, s.validation_scores, s.best_loss,
                                   s.best_validation_score, s.no_improvement_count, s.learning_rate, s.adam_steps,
                                   arrays_of(s.first_moments), arrays_of(s.second_moments),
                                   arrays_of(s.best_parameters), generator);
  // The network goes in as the Python object, so its own pickling applies, and a network pickled
  // together with its trainer is still the one it trains after loading.
  return py::make_tuple(self.network_object, options_dict(self.trainer.options), state);
}

std::unique_ptr<Trainer> set_state(const py::tuple& pickled) {
  if (pickled.size() != 3) throw std::invalid_argument("Trainer: a pickled state has 3 parts");
  // Rebuilding goes through the keyword path, which gives names and values the same checks as the
  // constructor. The state is filled in afterwards, over what a new trainer starts with.
  auto self = make_trainer(pickled[0], pickled[1].cast<py::dict>());
  const py::tuple st = pickled[2].cast<py::tuple>();
  if (st.size() != 13) throw std::invalid_argument("Trainer: a pickled trainer state has 13 parts");
  core::TrainerState& s = self->trainer.state;
  s.n_iter = st[0].cast<int>();
  s.t = st[1].cast<std::int64_t>();
  s.loss_curve = st[2].cast<std::vector<double>>();
  s.validation_scores = st[3].cast<std::vector<double>>();
  s.best_loss = st[4].cast<double>();
  s.best_validation_score = st[5].cast<double>();
  s.no_improvement_count = st[6].cast<int>();
  s.learning_rate = st[7].cast<double>();
  s.adam_steps = st[8].cast<std::int64_t>();
  s.first_moments = matrices_from(st[9]);
  s.second_moments = matrices_from(st[10]);
  s.best_parameters = matrices_from(st[11]);
  const auto generator = st[12].cast<std::vector<std::uint64_t>>();
  // The copy writes as many words as the pickle holds, so the count is checked before it.
  if (generator.size() != 4) throw std::invalid_argument("Trainer: a pickled generator has 4 words");
  std::copy(generator.begin(), generator.end(), s.generator.state.begin());
  return self;
}

// Adds the read-write property `name` over a field of the trainer's state (see state_property).
template <class T>
void add_state_property(py::class_<Trainer>& cls, const char* name, T core::TrainerState::*field, const char* what) {
  // Both functions keep `what` as a bare pointer for as long as the class exists, so callers must
  // pass a string literal.
  auto [get, set] = state_property(field, what);
  cls.def_property(name, get, set);
}

}  // namespace

void bind_trainer(py::module_& m) {
  using State = core::TrainerState;
  py::class_<Trainer> cls(m, "Trainer", "The stochastic fit loop of a scikit-learn MLP, run natively on a Network.");
  cls.def(py::init([](py::object network, const py::kwargs& options) {
             // Checked before the cast so that a wrong argument gives a TypeError that names the
             // expected class.
             if (!py::isinstance<Network>(network)) throw py::type_error("Trainer: network must be a kestrix._engine.Network");
             return make_trainer(network, options);
           }),
           py::arg("network"))
      .def("set_options",
           [](Trainer& self, const py::kwargs& options) {
             core::TrainerOptions next;
             // Two short entries to the gate, with the conversion of the keywords between them.
             // That conversion calls into Python and may throw, and until the second entry nothing
             // of the trainer has changed.
             while_idle(self, "Trainer.set_options", [&] { next = self.trainer.options; });
             next = with_options(next, options);
             // Depends on the keyword being given, not on its value: set_options(alpha=0.01)
             // passes false, while naming `seed` passes true even when the number is the same as
             // before.
             const bool reseed = options.contains("seed");
             while_idle(self, "Trainer.set_options", [&] { self.trainer.set_options(next, reseed); });
           })
      .def_property_readonly("options", [](const Trainer& self) { return options_dict(self.trainer.options); })
      .def_property_readonly("network", [](const Trainer& self) { return self.network_object; })
      .def("reset_optimizer",
           [](Trainer& self) { while_idle(self, "Trainer.reset_optimizer", [&] { self.trainer.reset_optimizer(); }); })
      .def("run", &run, py::arg("X"), py::arg("Y"), py::arg("sample_weight") = py::none(),
           py::arg("X_val") = py::none(), py::arg("Y_val") = py::none(), py::arg("sample_weight_val") = py::none(),
           py::arg("max_epochs") = 200, py::arg("incremental") = false, py::arg("on_epoch") = py::none());
  add_state_property(cls, "n_iter", &State::n_iter, "Trainer.n_iter");
  add_state_property(cls, "t", &State::t, "Trainer.t");
  // The two curves reach Python as new lists, so appending to trainer.loss_curve leaves the state
  // alone; assign a whole list to change it.
  add_state_property(cls, "loss_curve", &State::loss_curve, "Trainer.loss_curve");
  add_state_property(cls, "validation_scores", &State::validation_scores, "Trainer.validation_scores");
  add_state_property(cls, "best_loss", &State::best_loss, "Trainer.best_loss");
  add_state_property(cls, "best_validation_score", &State::best_validation_score, "Trainer.best_validation_score");
  add_state_property(cls, "no_improvement_count", &State::no_improvement_count, "Trainer.no_improvement_count");
  // Named apart from the `learning_rate` option, which holds the name of the schedule, while this
  // is the rate as a number.
  add_state_property(cls, "current_learning_rate", &State::learning_rate, "Trainer.current_learning_rate");
  cls      .def(py::pickle(&get_state, &set_state));
}

}  // namespace talvex::engine_bindings
