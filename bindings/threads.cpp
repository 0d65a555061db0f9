#include <atomic>

#include "bindings/bindings.hpp"
#include "core/parallel.hpp"

namespace talvex::bindings {

// The capsule kestrix._engine holds its pool's thread-limit cell in (bindings/engine/threads.cpp).
constexpr const char* kEngineModule = "kestrix._engine";
constexpr const char* kThreadLimitCapsule = "kestrix._engine._thread_limit_cell";

void follow_package_thread_limit() {
  static bool following = false;  // read and written with the interpreter lock held
  if (following) return;
  PyObject* engine = PyImport_GetModule(py::str(kEngineModule).ptr());  // loaded already, or null
  if (engine == nullptr) {
    PyErr_Clear();
    return;
  }
  const py::object module = py::reinterpret_steal<py::object>(engine);
  if (!py::hasattr(module, "_thread_limit_cell")) return;
  const py::object capsule = module.attr("_thread_limit_cell");
  void* cell = PyCapsule_GetPointer(capsule.ptr(), kThreadLimitCapsule);
  if (cell == nullptr) {
    PyErr_Clear();
    return;
  }
  core::follow_thread_limit(static_cast<std::atomic<int>*>(cell));
  following = true;
}

}  // namespace talvex::bindings
