#include "bindings/bindings.hpp"
#include "bindings/own_exceptions.hpp"

PYBIND11_MODULE(kestrix_core, m) {
  using namespace talvex::bindings;
  m.doc() = "Core engine of Kestrix: small fully connected networks trained natively on the CPU.";
  m.attr("__version__") = KESTRIX_VERSION;  // the package's version, set by the build
  translate_own_exceptions();  // (beside kestrix._engine, each with its own C++ library)
  bind_random(m);           // set_seed
  bind_cpu(m);              // cpu_capability (and KESTRIX_CPU_CAPABILITY, OMP_NUM_THREADS)
  bind_layer_interface(m);  // Layer
  bind_objectives(m);       // Loss, MSELoss, SoftmaxCrossEntropyLoss, Regularizer, L2Regularizer
  bind_optimizers(m);       // Optimizer, SGD, Adam
  bind_layers(m);           // DenseLayer, ReLULayer, LeakyReLULayer, Sequential
  bind_model(m);            // Model (its ONNX export in onnx.cpp)
}
