#pragma once

#include "bindings/bindings.hpp"
#include "core/model.hpp"

namespace talvex::bindings {

// Default-domain opset of exported models: the newest that onnxruntime 1.32 runs.
constexpr int kOnnxOpset = 28;
// ONNX IR version that came out with kOnnxOpset (onnx 1.23).
constexpr int kOnnxIrVersion = 14;

// Model.to_onnx: the network as a serialized ONNX model mapping "input" (batch × in, float32)
// to "output" (batch × out, predict's raw scores). With a path (str, bytes or os.PathLike)
// the same bytes are also written there (see write_file: atomically beside a regular file).
// ValueError for a path with a NUL byte, std::invalid_argument for an empty network, one
// without a DenseLayer or one whose widths do not chain, before anything is built or written;
// std::runtime_error while a fit uses the model's optimizer or trains one of its layers;
// ImportError without onnx.
py::bytes to_onnx(const core::Model& model, const py::object& path);

}  // namespace talvex::bindings
