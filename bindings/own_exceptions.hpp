#pragma once

#include <pybind11/pybind11.h>

namespace talvex::bindings {

// Makes this module translate the exceptions its own code throws with its own copy of
// pybind11's default translator. The first pybind11 module loaded creates the state all of
// them share, and its translator serves the others too; where each module carries its own
// C++ library (the portable wheels link libc++ in statically), that translator cannot match
// another module's exception types and turns a ValueError into "Caught an unknown exception!".
inline void translate_own_exceptions() {
  pybind11::register_local_exception_translator(
      [](std::exception_ptr thrown) { pybind11::detail::translate_exception(thrown); });
}

}  // namespace talvex::bindings
