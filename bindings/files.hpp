#pragma once

#include <string>

#include "bindings/bindings.hpp"

namespace talvex::bindings {

// os.fsencode(os.fspath(path)) for a path given as str, bytes or os.PathLike; ValueError
// "`operation`: embedded null byte in the path …" when it holds a NUL byte, which the
// system's calls would take as its end.
std::string encoded_path(const py::object& path, const char* operation);

// Writes `data` to the file that `path` (encoded_path's result; `shown` is the path as given,
// for messages) names, as a careful writer does:
// - symbolic links are followed, and the file the last one names is the one written (a
//   dangling link's target is created);
// - a regular file, or a name that does not exist, gets a new file: the bytes go to a
//   temporary file with a random name created beside it (O_EXCL), which then replaces it in
//   one step (rename), keeping the old file's permission bits and, where the process may
//   set them, its owner and group; a new file gets the mode open() gives under the umask;
// - a FIFO or a character device (/dev/null, a terminal, /dev/stdout on a pipe) is written
//   through in place; a FIFO that no process reads is refused rather than waited on;
// - a block device or a socket is refused, and a directory fails as rename fails on it.
// On failure raises OSError (the subclass its errno calls for) naming `operation`, the step
// and `shown`, and leaves nothing beside the path. Releases the interpreter lock while it
// writes; a signal handler that raises meanwhile ends the write with its exception.
void write_file(const std::string& path, const py::object& shown, const py::bytes& data, const char* operation);

}  // namespace talvex::bindings
