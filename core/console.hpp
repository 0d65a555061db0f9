#pragma once

#include <string>

namespace talvex::core {

// Writes all of `text` to standard output (file descriptor 1), after what C stdio still holds
// for it. A write that a signal interrupts, or that takes only part of the text, is carried
// on, so that no line is lost and nothing is left in a failed state; output that cannot be
// written at all (a closed pipe) is dropped. While standard output takes nothing (a full
// pipe), it runs stop_point every 20 ms, so that the call can be abandoned meanwhile.
void write_stdout(const std::string& text);

}  // namespace talvex::core
