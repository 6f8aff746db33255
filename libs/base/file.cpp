#include "base/file.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "base/time_text.hpp"

namespace tavrel::base {
namespace {

constexpr std::size_t kReadChunkBytes = 65536;

struct CloseOnExit {
  int fd;
  ~CloseOnExit() { ::close(fd); }
};

unexpected<FileReadError> io_error(int error) {
  return unexpected(FileReadError{
      FileReadError::Kind::kIo, std::error_code(error, std::generic_category()), 0, {}});
}

unexpected<FileReadError> too_large(std::uint64_t size) {
  return unexpected(FileReadError{FileReadError::Kind::kTooLarge, {}, size, {}});
}

// Waits until the descriptor has data or its end, at most until `deadline`. False on time-out.
expected<bool, FileReadError> wait_readable(int fd,
                                            std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{fd, POLLIN, 0};
    const int ready =
        ::poll(&entry, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return io_error(errno);
  }
}

}  // namespace

std::string FileReadError::to_string() const {
  switch (kind) {
    case Kind::kIo:
      return error.message();
    case Kind::kTooLarge:
      return "larger than the limit (" + std::to_string(size) + " bytes)";
    case Kind::kTimedOut:
      return "no data and no end of file within " + duration_text(waited);
  }
  return {};
}

expected<std::string, FileReadError> read_file_bounded(const std::filesystem::path& path,
                                                       std::size_t max_bytes,
                                                       const FileReadOptions& options) {
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return io_error(errno);
  const CloseOnExit close_on_exit{fd};
  struct stat status {};
  if (::fstat(fd, &status) != 0) return io_error(errno);
  if (S_ISDIR(status.st_mode)) return io_error(EISDIR);

  // A regular file's size is known: one above the limit is refused unread. Its size may still
  // change while it is read (and files under /proc say 0), so the read is bounded too.
  const bool regular = S_ISREG(status.st_mode);
  const auto known_size = regular ? static_cast<std::uint64_t>(status.st_size) : 0;
  if (known_size > max_bytes) return too_large(known_size);

  const auto deadline = std::chrono::steady_clock::now() + options.stream_wait;
  std::string out;
  out.reserve(std::min<std::size_t>(regular ? known_size + 1 : kReadChunkBytes, max_bytes + 1));
  char chunk[kReadChunkBytes];
  // A FIFO with no writer reads as its end at once; waiting first gives a writer the time to
  // come (the poll reports the end only once a writer has been and gone).
  bool wait_first = !regular;
  for (;;) {
    if (wait_first) {
      auto readable = wait_readable(fd, deadline);
      if (!readable) return unexpected(std::move(readable).error());
      if (!*readable) {
        return unexpected(
            FileReadError{FileReadError::Kind::kTimedOut, {}, 0, options.stream_wait});
      }
    }
    const std::size_t want = std::min(sizeof chunk, max_bytes + 1 - out.size());
    const ssize_t n = ::read(fd, chunk, want);
    if (n > 0) {
      out.append(chunk, static_cast<std::size_t>(n));
      if (out.size() > max_bytes) return too_large(std::max<std::uint64_t>(known_size, out.size()));
      continue;
    }
    if (n == 0) return out;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_first = true;
      continue;
    }
    if (errno != EINTR) return io_error(errno);
  }
}

}  // namespace tavrel::base
