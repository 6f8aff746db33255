#include "runtime/stdin.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <memory>
#include <string>

#include "runtime/process.hpp"
#include "runtime/system_error.hpp"

namespace tavrel::runtime {

namespace {

// A descriptor of our own for `fd`: a fresh description of the same pipe or terminal where the
// system allows it, else a duplicate.
expected<int, std::error_code> own_descriptor(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return unexpected(last_error());
  if (!S_ISREG(info.st_mode) && !S_ISBLK(info.st_mode)) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const int own = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (own >= 0) return own;
  }
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return unexpected(last_error());
  return copy;
}

}  // namespace

expected<StreamReader<LineResult>, std::error_code> read_fd_lines(Executor ex, int fd,
                                                                  LineReaderOptions options) {
  auto own = own_descriptor(fd);
  if (!own) return unexpected(own.error());
  auto stream = std::make_unique<boost::asio::posix::stream_descriptor>(ex);
  boost::system::error_code ec;
  // A descriptor the reactor cannot wait on (a regular file, /dev/null) is still accepted: its
  // reads never block, and Asio performs them directly.
  stream->assign(*own, ec);
  if (ec) {
    ::close(*own);
    return unexpected(system_error_code(ec));
  }
  return spawn_line_reader(ex, PipeReader(std::move(stream)), options);
}

expected<StreamReader<LineResult>, std::error_code> read_stdin_lines(Executor ex,
                                                                     LineReaderOptions options) {
  return read_fd_lines(std::move(ex), STDIN_FILENO, options);
}

}  // namespace tavrel::runtime
