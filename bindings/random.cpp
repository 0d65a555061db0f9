#include <cstdint>

#include "bindings/bindings.hpp"
#include "core/random.hpp"

namespace talvex::bindings {

void bind_random(py::module_& m) {
  m.def("set_seed", &core::set_seed, py::arg("seed"), "Seed Kestrix's shared random number generator.");
}

}  // namespace talvex::bindings
