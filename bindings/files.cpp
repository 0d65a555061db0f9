#include "bindings/files.hpp"
#include "bindings/bindings.hpp"
#include "bindings/released.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace talvex::bindings {

namespace {

// Links followed before a path counts as a loop, as the kernel counts them (MAXSYMLINKS).
constexpr int kMaxLinks = 40;

// A failed step of a file write: the errno, what was being done, and whether the errno's own
// text says more (a refusal's step says all). `interrupted`: a signal handler raised, and its
// exception is pending.
struct WriteFailure {
  int error = 0;
  std::string step;
  bool with_errno_text = true;
  bool interrupted = false;
};

WriteFailure failed(const char* step) { return {errno, step}; }

constexpr const char* kLookingUp = "looking the path up";
constexpr const char* kFollowing = "following its symbolic links";
constexpr const char* kCreating = "creating a temporary file beside it";
constexpr const char* kPermissions = "giving the temporary file the permissions of the file it replaces";
constexpr const char* kWriting = "writing the temporary file";
constexpr const char* kRenaming = "renaming the temporary file over it";
constexpr const char* kOpening = "opening it to write through";
constexpr const char* kWritingThrough = "writing through to it";

// Whether the thread writing runs Python's signal handlers (the main thread does), as asked
// while it held the interpreter lock: the question needs the lock, and the write does not hold it.
thread_local bool writer_runs_signal_handlers = false;

// Asked when a system call was interrupted by a signal or a write was cut short: runs Python's
// signal handlers and says whether one raised (its exception is then pending). Only the main
// thread runs them, so another thread never asks for the lock here.
bool signal_handler_raised() {
  if (!writer_runs_signal_handlers) return false;
  py::gil_scoped_acquire gil;
  return PyErr_CheckSignals() != 0;
}

// Writes all of data[0, size) to `fd`, carrying on after short and interrupted writes unless
// a signal handler raises (a signal that stops a write part way makes it short).
WriteFailure write_all(int fd, const char* data, std::size_t size, const char* step) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno != EINTR) return failed(step);
    if (written >= 0) {
      data += written;
      size -= static_cast<std::size_t>(written);
    }
    if (size > 0 && signal_handler_raised()) return {EINTR, step, true, true};
  }
  return {};
}

// The part of `path` up to and including its last '/': "" for a bare name.
std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The target of the symbolic link `link`, as stored.
bool read_link(const std::string& link, std::string& target) {
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (length < 0) return false;
    if (static_cast<std::size_t>(length) < buffer.size()) {
      target.assign(buffer.data(), static_cast<std::size_t>(length));
      return true;
    }
    buffer.resize(buffer.size() * 2);  // possibly cut short: read again with room to spare
  }
}

// A name that no symbolic link holds, and lstat's result for it.
struct Resolved {
  std::string name;
  bool exists = false;  // false: nothing has that name
  struct stat status {};
};

// Where the name `path` leads: the name itself, or the name its chain of symbolic links ends
// at (a relative target counts from its link's directory); ELOOP after kMaxLinks links.
WriteFailure resolve_links(const std::string& path, Resolved& out) {
  std::string name = path;
  for (int links = 0; links <= kMaxLinks; ++links) {
    if (::lstat(name.c_str(), &out.status) != 0) {
      if (errno != ENOENT) return failed(kFollowing);
      out = {name, false, {}};
      return {};
    }
    if (!S_ISLNK(out.status.st_mode)) {
      out.name = name;
      out.exists = true;
      return {};
    }
    std::string target;
    if (!read_link(name, target)) return failed(kFollowing);
    name = !target.empty() && target[0] == '/' ? target : directory_of(name) + target;
  }
  return {ELOOP, kFollowing};
}

// Creates a new file with a random name in `directory`, open for writing with `mode` (under
// the umask); fills `temp_path` and `fd`.
WriteFailure create_temporary(const std::string& directory, mode_t mode, std::string& temp_path, int& fd) {
  std::random_device source;  // not the engine's generator: its seeded sequence stays untouched
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "%08x%08x", static_cast<unsigned>(source()), static_cast<unsigned>(source()));
    temp_path = directory + ".to_onnx-" + suffix + ".tmp";
    fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return {};
    if (errno == EINTR) {
      if (signal_handler_raised()) return {EINTR, kCreating, true, true};
      continue;
    }
    if (errno != EEXIST) return failed(kCreating);
  }
  return {EEXIST, kCreating};
}

// Gives the new file `fd` the owner and group of `old` where the process may (a process that
// may not keeps its own), then old's permission bits (after the owner: a change of owner
// clears the set-user-ID and set-group-ID bits).
WriteFailure keep_identity(int fd, const struct stat& old) {
  struct stat now {};
  if (::fstat(fd, &now) == 0 && (now.st_uid != old.st_uid || now.st_gid != old.st_gid)) {
    if (::fchown(fd, old.st_uid, old.st_gid) != 0 && now.st_gid != old.st_gid) {
      (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);  // the group alone, when the process is in it
    }
  }
  if (::fchmod(fd, old.st_mode & 07777) != 0) return failed(kPermissions);
  return {};
}

// Writes `data` to a new file beside `target` (a regular file when `old` is given, else a name
// that does not exist yet, or a directory, which rename then refuses), then renames it over
// `target`; on any failure removes the new file and leaves `target` as it was.
WriteFailure replace_file(const std::string& target, const struct stat* old, const char* data, std::size_t size) {
  std::string temp_path;
  int fd = -1;
  // Created private when it will take an existing file's bits, so no one reads it meanwhile.
  WriteFailure failure = create_temporary(directory_of(target), old != nullptr ? 0600 : 0666, temp_path, fd);
  if (failure.error != 0) return failure;
  if (old != nullptr) failure = keep_identity(fd, *old);
  if (failure.error == 0) failure = write_all(fd, data, size, kWriting);
  if (failure.error == 0 && ::fsync(fd) != 0) failure = failed(kWriting);
  if (::close(fd) != 0 && failure.error == 0) failure = failed(kWriting);
  if (failure.error == 0 && ::rename(temp_path.c_str(), target.c_str()) != 0) failure = failed(kRenaming);
  if (failure.error != 0) ::unlink(temp_path.c_str());
  return failure;
}

// Writes `data` in place to the FIFO or character device `path` names. A FIFO is opened
// without waiting: ENXIO when no process has it open for reading.
WriteFailure write_through(const std::string& path, bool fifo, const char* data, std::size_t size) {
  int fd = -1;
  for (;;) {
    fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | (fifo ? O_NONBLOCK : 0));
    if (fd >= 0) break;
    if (errno == ENXIO && fifo) return {ENXIO, "it is a FIFO that no process has open for reading", false};
    if (errno != EINTR) return failed(kOpening);
    if (signal_handler_raised()) return {EINTR, kOpening, true, true};
  }
  WriteFailure failure;
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) {
    failure = failed(kOpening);
  } else if (!S_ISFIFO(opened.st_mode) && !S_ISCHR(opened.st_mode)) {
    failure = {EEXIST, "it was replaced by another kind of file while it was opened", false};
  } else if (fifo && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    failure = failed(kOpening);  // from here on, writes wait for the reader as any writer's do
  }
  if (failure.error == 0) failure = write_all(fd, data, size, kWritingThrough);
  if (::close(fd) != 0 && failure.error == 0) failure = failed(kWritingThrough);
  return failure;
}

// What kind of file a refused path is.
const char* refused_kind(mode_t mode) {
  if (S_ISBLK(mode)) return "it is a block device, which is never written to";
  if (S_ISSOCK(mode)) return "it is a socket, which is never written to";
  return "it is neither a regular file, a FIFO nor a character device";
}

// Writes `data` to what `path` names; see write_file.
WriteFailure write_path(const std::string& path, const char* data, std::size_t size) {
  struct stat followed {};
  const bool found = ::stat(path.c_str(), &followed) == 0;
  if (!found && errno != ENOENT) return failed(kLookingUp);  // a loop, a file used as a directory, no access
  if (found && (S_ISFIFO(followed.st_mode) || S_ISCHR(followed.st_mode))) {
    return write_through(path, S_ISFIFO(followed.st_mode), data, size);  // the kernel follows the links
  }
  if (found && !S_ISREG(followed.st_mode) && !S_ISDIR(followed.st_mode)) {
    return {EINVAL, refused_kind(followed.st_mode), false};
  }
  Resolved resolved;
  WriteFailure failure = resolve_links(path, resolved);
  if (failure.error != 0) return failure;
  if (found != resolved.exists ||
      (found && (followed.st_dev != resolved.status.st_dev || followed.st_ino != resolved.status.st_ino))) {
    // A link that names no file in a directory (/proc/self/fd/N of a deleted file), or a path
    // changed while it was followed.
    return {ENOENT, std::string(kFollowing) + ": they end at no name that can be replaced", false};
  }
  return replace_file(resolved.name, found && S_ISREG(followed.st_mode) ? &followed : nullptr, data, size);
}

// Raises what `failure` describes as the OSError subclass its errno calls for.
[[noreturn]] void raise_write_failure(const WriteFailure& failure, const py::object& shown, const char* operation) {
  if (failure.interrupted) throw py::error_already_set();
  std::string message = std::string(operation) + " cannot write the file, " + failure.step;
  if (failure.with_errno_text) message += std::string(": ") + std::strerror(failure.error);
  // OSError(errno, text, filename) becomes the subclass that errno calls for.
  py::object error = py::handle(PyExc_OSError)(failure.error, message, shown);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

}  // namespace

std::string encoded_path(const py::object& path, const char* operation) {
  const py::module_ os = py::module_::import("os");
  const auto encoded = os.attr("fsencode")(os.attr("fspath")(path)).cast<std::string>();
  if (encoded.find('\0') != std::string::npos) {
    throw py::value_error(std::string(operation) + ": embedded null byte in the path " +
                          py::repr(path).cast<std::string>());
  }
  return encoded;
}

void write_file(const std::string& path, const py::object& shown, const py::bytes& data, const char* operation) {
  char* buffer = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(data.ptr(), &buffer, &size) != 0) throw py::error_already_set();
  writer_runs_signal_handlers = _PyOS_IsMainThread() != 0;
  const WriteFailure failure = without_lock([&] { return write_path(path, buffer, static_cast<std::size_t>(size)); });
  if (failure.error != 0) raise_write_failure(failure, shown, operation);
}

}  // namespace talvex::bindings
