#include "bindings/initialised.hpp"

#include <string>

namespace talvex::bindings {

bool is_initialised(py::handle object) {
  if (py::detail::get_type_info(Py_TYPE(object.ptr())) == nullptr) return true;  // not an instance of a bound class
  auto* instance = reinterpret_cast<py::detail::instance*>(object.ptr());
  for (const auto& part : py::detail::values_and_holders(instance)) {
    if (!part.holder_constructed()) return false;
  }
  return true;
}

void require_initialised(py::handle object) {
  if (is_initialised(object)) return;
  const std::string name = py::type::handle_of(object).attr("__name__").cast<std::string>();
  throw py::type_error(name + " is not initialised: an object made by " + name + ".__new__ needs __setstate__ first");
}

}  // namespace talvex::bindings
