#pragma once

namespace talvex::core {

// Marks code that holds one of the engine's locks or leaves an object half changed while it
// runs. A fork waits until no other thread is in such a section, so that a child never finds
// a lock held, or an object half changed, by a thread it does not have. Sections nest, and
// must never wait for the interpreter lock (which the forking thread holds): stop_point does
// nothing within one.
class NoForkSection {
 public:
  NoForkSection();
  NoForkSection(const NoForkSection&) = delete;
  NoForkSection& operator=(const NoForkSection&) = delete;
  ~NoForkSection();
};

}  // namespace talvex::core
