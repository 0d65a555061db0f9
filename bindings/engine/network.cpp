#include "bindings/engine/engine.hpp"

namespace talvex::engine_bindings {

void bind_network(py::module_& m) { (void)m; }

}  // namespace talvex::engine_bindings
