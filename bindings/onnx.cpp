#include "bindings/onnx.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "bindings/files.hpp"
#include "bindings/state.hpp"
#include "layers/activations.hpp"
#include "layers/dense.hpp"
#include "layers/sequential.hpp"

namespace talvex::bindings {

namespace {

using namespace pybind11::literals;

constexpr const char* kMissingOnnx = "Model.to_onnx needs the onnx package: pip install \"kestrix[onnx]\"";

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

// The parameters of `dense`, refused (RuntimeError) while a fit trains the layer.
DenseCopy copy_whole(const layers::DenseLayer& dense) {
  return read_alone(dense.training_gate(), "Model.to_onnx cannot export a DenseLayer while fit is using the layer",
                    [&] { return DenseCopy{dense.get_weights(), dense.get_bias()}; });
}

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
      if (added) plan.dense.push_back(copy_whole(*dense));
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

// The plan of `model`'s network, read whole: refused (RuntimeError) while a fit uses the
// model's optimizer or trains one of its layers, and a fit that starts meanwhile waits.
ExportPlan read_plan(const core::Model& model) {
  if (!model.optimizer()) return plan_export(*model.network());
  return read_alone(model.optimizer()->gate(), "Model.to_onnx cannot export a model while fit is using its optimizer",
                    [&] { return plan_export(*model.network()); });
}

}  // namespace

py::bytes to_onnx(const core::Model& model, const py::object& path) {
  const std::string target = path.is_none() ? std::string() : encoded_path(path, "Model.to_onnx");
  const ExportPlan plan = read_plan(model);
  py::bytes serialized = build_model(plan);
  if (!path.is_none()) write_file(target, path, serialized, "Model.to_onnx");
  return serialized;
}

}  // namespace talvex::bindings
