#include "bindings/onnx.hpp"
#include "bindings/released.hpp"

#include <fcntl.h>
#include <pybind11/numpy.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "layers/activations.hpp"
#include "layers/dense.hpp"
#include "layers/sequential.hpp"

namespace talvex::bindings {

namespace {

using namespace pybind11::literals;

constexpr const char* kMissingOnnx = "Model.to_onnx needs the onnx package: pip install \"kestrix_core[onnx]\"";

// One layer of the flattened network, in forward order.
struct ExportStep {
  enum class Kind { dense, relu, leaky_relu };
  Kind kind;
  std::size_t dense = 0;  // dense: index into ExportPlan::dense
  float alpha = 0.0f;     // leaky_relu: slope for negative inputs
};

// Copied parameters of one dense layer: weights in × out, bias 1 × out.
struct DenseCopy {
  core::Matrix weights;
  core::Matrix bias;
};

// All the export needs from a network, read without calling into Python.
struct ExportPlan {
  std::vector<ExportStep> steps;
  std::vector<DenseCopy> dense;  // each dense layer once, in order of its first placement
  int input_width = core::kUnknownWidth;
  int output_width = core::kUnknownWidth;
};

// Flattens `network` depth-first without recursing, copies the dense layers' parameters once
// per layer and checks that the widths chain; throws std::invalid_argument otherwise.
ExportPlan plan_export(const layers::Sequential& network) {
  ExportPlan plan;
  std::unordered_map<const layers::DenseLayer*, std::size_t> dense_index;
  int width = core::kUnknownWidth;
  int placements = 0;
  network.for_each_leaf([&](const core::Layer* layer) {
    if (const auto* dense = dynamic_cast<const layers::DenseLayer*>(layer)) {
      ++placements;
      if (width == core::kUnknownWidth) {
        plan.input_width = dense->in_features();
      } else if (width != dense->in_features()) {
        throw std::invalid_argument("Model.to_onnx: DenseLayer " + std::to_string(placements) + " expects " +
                                    std::to_string(dense->in_features()) +
                                    " input features, but the layers before it produce " + std::to_string(width));
      }
      width = dense->out_features();
      const auto [entry, added] = dense_index.emplace(dense, plan.dense.size());
      if (added) plan.dense.push_back({dense->get_weights(), dense->get_bias()});
      plan.steps.push_back({ExportStep::Kind::dense, entry->second});
    } else if (const auto* leaky = dynamic_cast<const layers::LeakyReLULayer*>(layer)) {
      plan.steps.push_back({ExportStep::Kind::leaky_relu, 0, leaky->alpha});
    } else if (dynamic_cast<const layers::ReLULayer*>(layer) != nullptr) {
      plan.steps.push_back({ExportStep::Kind::relu});
    } else {
      throw std::invalid_argument("Model.to_onnx has no ONNX form for layer " + std::to_string(plan.steps.size() + 1));
    }
  });
  if (plan.steps.empty()) throw std::invalid_argument("Model.to_onnx cannot export an empty model: it has no layers");
  if (placements == 0) {
    throw std::invalid_argument(
        "Model.to_onnx needs a DenseLayer to know the input width, but the model has only activation layers");
  }
  plan.output_width = width;
  return plan;
}

// Float32 NumPy copy of `m`: rows × cols, or a vector of cols when `as_vector`.
py::array_t<float> float_array(const core::Matrix& m, bool as_vector) {
  std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(m.cols())};
  if (!as_vector) shape.insert(shape.begin(), static_cast<py::ssize_t>(m.rows()));
  py::array_t<float> array(shape);
  std::copy(m.data(), m.data() + m.size(), array.mutable_data());
  return array;
}

// The onnx package, or ImportError naming the extra that installs it.
py::module_ import_onnx() {
  try {
    return py::module_::import("onnx");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    py::raise_from(e, PyExc_ImportError, kMissingOnnx);
    throw py::error_already_set();
  }
}

// Initializer names of the k-th distinct dense layer.
std::string weight_name(std::size_t dense) { return "dense" + std::to_string(dense) + ".weight"; }
std::string bias_name(std::size_t dense) { return "dense" + std::to_string(dense) + ".bias"; }

// Two TensorProtos per dense layer: "denseK.weight" (in × out) and "denseK.bias" (out).
py::list make_initializers(const ExportPlan& plan, const py::module_& numpy_helper) {
  const py::object from_array = numpy_helper.attr("from_array");
  py::list initializers;
  for (std::size_t k = 0; k < plan.dense.size(); ++k) {
    initializers.append(from_array(float_array(plan.dense[k].weights, false), "name"_a = weight_name(k)));
    initializers.append(from_array(float_array(plan.dense[k].bias, true), "name"_a = bias_name(k)));
  }
  return initializers;
}

// One NodeProto per step, chained from "input" through "hidden1", "hidden2", … to "output".
py::list make_nodes(const ExportPlan& plan, const py::module_& helper) {
  const py::object make_node = helper.attr("make_node");
  py::list nodes;
  std::string value = "input";
  for (std::size_t i = 0; i < plan.steps.size(); ++i) {
    const ExportStep& step = plan.steps[i];
    const std::string next = i + 1 == plan.steps.size() ? "output" : "hidden" + std::to_string(i + 1);
    const std::string number = std::to_string(i + 1);
    const py::tuple in = py::make_tuple(value);
    const py::tuple out = py::make_tuple(next);
    switch (step.kind) {
      case ExportStep::Kind::dense:
        nodes.append(make_node("Gemm", py::make_tuple(value, weight_name(step.dense), bias_name(step.dense)), out,
                               "name"_a = "gemm" + number));
        break;
      case ExportStep::Kind::relu:
        nodes.append(make_node("Relu", in, out, "name"_a = "relu" + number));
        break;
      case ExportStep::Kind::leaky_relu:
        nodes.append(make_node("LeakyRelu", in, out, "name"_a = "leaky_relu" + number, "alpha"_a = step.alpha));
        break;
    }
    value = next;
  }
  return nodes;
}

// The serialized ModelProto for `plan`, assembled with onnx.helper and onnx.numpy_helper.
py::bytes build_model(const ExportPlan& plan) {
  const py::module_ onnx = import_onnx();
  const py::module_ helper = py::module_::import("onnx.helper");
  const py::module_ numpy_helper = py::module_::import("onnx.numpy_helper");
  const py::object make_value_info = helper.attr("make_tensor_value_info");
  const py::object float32 = onnx.attr("TensorProto").attr("FLOAT");
  const py::object input = make_value_info("input", float32, py::make_tuple("batch", plan.input_width));
  const py::object output = make_value_info("output", float32, py::make_tuple("batch", plan.output_width));
  const py::object graph =
      helper.attr("make_graph")(make_nodes(plan, helper), "kestrix_core_model", py::make_tuple(input),
                                py::make_tuple(output), "initializer"_a = make_initializers(plan, numpy_helper));
  const py::object model = helper.attr("make_model")(
      graph, "opset_imports"_a = py::make_tuple(helper.attr("make_opsetid")("", kOnnxOpset)),
      "ir_version"_a = kOnnxIrVersion, "producer_name"_a = "kestrix_core", "producer_version"_a = KESTRIX_VERSION);
  return model.attr("SerializeToString")();
}

// A failed step of a file write: the errno and what was being done.
struct WriteFailure {
  int error = 0;
  const char* step = nullptr;
};

constexpr const char* kCreating = "creating a temporary file beside it";
constexpr const char* kWriting = "writing the temporary file";
constexpr const char* kRenaming = "renaming the temporary file over it";

// Writes all of data[0, size) to `fd`, retrying short and interrupted writes.
WriteFailure write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return {errno, kWriting};
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return {};
}

// Creates a new file with a random name in `directory`, open for writing; fills `temp_path`.
WriteFailure create_temporary(const std::string& directory, std::string& temp_path, int& fd) {
  std::random_device source;  // not the engine's generator: its seeded sequence stays untouched
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "%08x%08x", static_cast<unsigned>(source()), static_cast<unsigned>(source()));
    temp_path = directory + ".to_onnx-" + suffix + ".tmp";
    fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return {};
    if (errno != EEXIST) return {errno, kCreating};
  }
  return {EEXIST, kCreating};
}

// Writes `data` to a new file in the directory of `target`, then renames it over `target`;
// on any failure removes the new file and leaves `target` as it was.
WriteFailure replace_file(const std::string& target, const char* data, std::size_t size) {
  const std::size_t slash = target.rfind('/');
  const std::string directory = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  std::string temp_path;
  int fd = -1;
  WriteFailure failure = create_temporary(directory, temp_path, fd);
  if (failure.error != 0) return failure;
  failure = write_all(fd, data, size);
  if (failure.error == 0 && ::fsync(fd) != 0) failure = {errno, kWriting};
  if (::close(fd) != 0 && failure.error == 0) failure = {errno, kWriting};
  if (failure.error == 0 && ::rename(temp_path.c_str(), target.c_str()) != 0) failure = {errno, kRenaming};
  if (failure.error != 0) ::unlink(temp_path.c_str());
  return failure;
}

// Writes `data` to the path `target` (os.fsencode'd) atomically; raises OSError naming `path`.
void write_atomically(const py::object& path, const std::string& target, const py::bytes& data) {
  char* buffer = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(data.ptr(), &buffer, &size) != 0) throw py::error_already_set();
  const WriteFailure failure =
      without_lock([&] { return replace_file(target, buffer, static_cast<std::size_t>(size)); });
  if (failure.error == 0) return;
  const std::string message =
      std::string("Model.to_onnx cannot write the file, ") + failure.step + ": " + std::strerror(failure.error);
  // OSError(errno, text, filename) becomes the subclass that errno calls for.
  py::object error = py::handle(PyExc_OSError)(failure.error, message, path);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

}  // namespace

py::bytes to_onnx(const core::Model& model, const py::object& path) {
  const ExportPlan plan = plan_export(*model.network());
  std::string target;
  if (!path.is_none()) {
    const py::module_ os = py::module_::import("os");
    target = os.attr("fsencode")(os.attr("fspath")(path)).cast<std::string>();
  }
  py::bytes serialized = build_model(plan);
  if (!path.is_none()) write_atomically(path, target, serialized);
  return serialized;
}

}  // namespace talvex::bindings
