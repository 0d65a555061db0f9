/*
 * Turns Python arguments into the views the engine's calls read, and makes the check that lets a
 * long call answer Ctrl-C. Each converter has NumPy convert the argument, compares its shape with
 * what the call expects and throws std::invalid_argument with both in the text. The results point
 * into the arrays without copying them, so the caller keeps the returned object, or `keep`, alive
 * until its pass has ended. The converters touch Python objects and so run with the interpreter
 * lock held; the stop check runs without it and takes it when due.
 */
#include "bindings/engine/calls.hpp"
#include "bindings/main_thread.hpp"

#include <time.h>

#include <chrono>
#include <cstdint>

namespace talvex::engine_bindings {

namespace {

constexpr std::int64_t kSignalIntervalMs = 50;

// Milliseconds on the system's coarse monotonic clock, cheap enough for every stop point.
std::int64_t coarse_milliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Written as Python writes a tuple, so one dimension of 5 gives "(5,)" and two give "(5, 3)".
std::string shape_of(const py::array& a) {
  std::string out = "(";
  for (py::ssize_t i = 0; i < a.ndim(); ++i) out += (i ? ", " : "") + std::to_string(a.shape(i));
  return out + (a.ndim() == 1 ? ",)" : ")");
}

}  // namespace

core::StopCheck signal_check() {
  if (!_PyOS_IsMainThread()) return nullptr;
  // Held through a shared_ptr so that the lambda can change it from its const call operator, and
  // so that copies of the check share one deadline.
  auto next = std::make_shared<std::int64_t>(coarse_milliseconds() + kSignalIntervalMs);
  return [next] {
    const std::int64_t now = coarse_milliseconds();
    if (now < *next) return;
    *next = now + kSignalIntervalMs;
    // PyErr_CheckSignals needs the lock, and so does error_already_set, which picks up the
    // exception the handler raised.
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  };
}

Rows rows_of(const py::handle& X, long long columns, const char* what) {
  Rows rows;
  const std::string name(what);
  if (py::isinstance<Csr>(X)) {
    rows.csr = X.cast<const Csr*>();
    const Csr& c = *rows.csr;
    // indptr holds rows + 1 offsets: 4 values mean 3 rows, and an empty array gives -1, refused
    // below.
    const long long count = static_cast<long long>(c.indptr.size()) - 1;
    if (count < 0) throw std::invalid_argument(name + ": a CSR matrix's indptr needs rows + 1 values, got none");
    if (columns > 0 && c.columns != columns) {
      throw std::invalid_argument(name + ": X has " + std::to_string(c.columns) + " features, but the network takes " +
                                  std::to_string(columns));
    }
    if (c.data.ndim() != 1 || c.indices.ndim() != 1 || c.data.size() != c.indices.size()) {
      throw std::invalid_argument(name + ": a CSR matrix needs as many values as column indices, got " +
                                  std::to_string(c.data.size()) + " and " + std::to_string(c.indices.size()));
    }
    core::CsrView view{c.data.data(), c.indices.data(), c.indptr.data(), count, c.columns};
    rows.source.emplace(view);
    rows.source->check(what, static_cast<core::Index>(c.data.size()));  // checked at each use: the arrays stay the caller's
    return rows;
  }
  rows.dense = FloatArray::ensure(X);
  if (!rows.dense) throw py::error_already_set();
  const FloatArray& a = *rows.dense;
  if (a.ndim() != 2) {
    throw std::invalid_argument(name + ": X must be a 2-D array (rows × features), got shape " + shape_of(a));
  }
  if (columns > 0 && a.shape(1) != columns) {
    throw std::invalid_argument(name + ": X has " + std::to_string(a.shape(1)) + " features, but the network takes " +
                                std::to_string(columns));
  }
  // The clamp comes before the cast to int: 3000000000 rows reach check_shape as 2147483647 and do
  // not wrap to a negative number.
  core::check_shape(static_cast<int>(std::min<py::ssize_t>(a.shape(0), 2147483647)),
                    static_cast<int>(std::min<py::ssize_t>(a.shape(1), 2147483647)), what);
  rows.source.emplace(Eigen::Map<const core::Matrix>(a.data(), a.shape(0), a.shape(1)));
  return rows;
}

FloatArray matrix_of(const py::handle& array, long long rows, long long columns, const char* what) {
  FloatArray a = FloatArray::ensure(array);
  if (!a) throw py::error_already_set();
  // The callers map rows × columns floats over this data, so the shape must match exactly; (5,)
  // passes for 5 rows of one column, but not for 5 rows of three.
  const bool fits = (a.ndim() == 2 && a.shape(0) == rows && a.shape(1) == columns) ||
                    (a.ndim() == 1 && columns == 1 && a.shape(0) == rows);
  if (!fits) {
    throw std::invalid_argument(std::string(what) + " must have shape (" + std::to_string(rows) + ", " +
                                std::to_string(columns) + "), got " + shape_of(a));
  }
  return a;
}

const float* weights_of(const py::handle& weight, long long rows, const char* what, std::optional<FloatArray>& keep) {
  if (weight.is_none()) return nullptr;
  keep = FloatArray::ensure(weight);
  if (!*keep) throw py::error_already_set();
  if (keep->ndim() != 1 || keep->shape(0) != rows) {
    throw std::invalid_argument(std::string(what) + " must have shape (" + std::to_string(rows) + ",), got " +
                                shape_of(*keep));
  }
  return keep->data();
}

}  // namespace talvex::engine_bindings
