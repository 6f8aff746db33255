#include "runtime/stdin.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include "runtime/poll.hpp"

namespace tavrel::runtime {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::size_t kReadChunkBytes = 64 * 1024;

std::string system_text(int error) { return std::generic_category().message(error); }

}  // namespace

std::string StdinError::text() const {
  if (kind == Kind::kLineTooLong) return "line longer than " + std::to_string(limit) + " bytes";
  return "could not read standard input: " + message;
}

struct StdinReader::Impl {
  Impl(Executor ex, std::size_t max_line) : descriptor(ex), splitter(max_line) {}
  ~Impl() {
    if (restore_flags) (void)::fcntl(descriptor.native_handle(), F_SETFL, *restore_flags);
    if (direct_fd >= 0) ::close(direct_fd);
  }

  asio::posix::stream_descriptor descriptor;  // open when read through the reactor
  int direct_fd = -1;                         // a regular file, read in the task
  std::optional<int> restore_flags;           // a shared description made non-blocking
  LineSplitter splitter;
  bool at_end = false;
  std::array<char, kReadChunkBytes> chunk{};
};

StdinReader::StdinReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StdinReader::StdinReader(StdinReader&&) noexcept = default;
StdinReader& StdinReader::operator=(StdinReader&&) noexcept = default;
StdinReader::~StdinReader() = default;

expected<StdinReader, std::string> StdinReader::open(Executor ex, Options options) {
  return open_fd(std::move(ex), STDIN_FILENO, options);
}

expected<StdinReader, std::string> StdinReader::open_fd(Executor ex, int fd, Options options) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return unexpected(system_text(errno));
  auto impl = std::make_unique<Impl>(ex, options.max_line_bytes);
  if (S_ISREG(info.st_mode) || S_ISBLK(info.st_mode)) {
    // Never blocks; a duplicate keeps the shared file offset, so reading goes on where the
    // process's input stands.
    impl->direct_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (impl->direct_fd < 0) return unexpected(system_text(errno));
    return StdinReader(std::move(impl));
  }
  // A description of our own, non-blocking without touching the one the parent holds.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  int own = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (own < 0) {
    // A socket cannot be opened again: work on a duplicate, flags restored on destruction.
    own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (own < 0) return unexpected(system_text(errno));
    const int flags = ::fcntl(own, F_GETFL);
    if (flags < 0 || ::fcntl(own, F_SETFL, flags | O_NONBLOCK) != 0) {
      const int error = errno;
      ::close(own);
      return unexpected(system_text(error));
    }
    impl->restore_flags = flags;
  }
  error_code ec;
  impl->descriptor.assign(own, ec);
  if (ec) {
    ::close(own);
    impl->restore_flags.reset();
    return unexpected(ec.message());
  }
  return StdinReader(std::move(impl));
}

awaitable<expected<std::optional<std::string>, StdinError>> StdinReader::next_line() {
  using Result = expected<std::optional<std::string>, StdinError>;
  if (detail::consume_budget()) co_await detail::yield_for_budget();
  auto& self = *impl_;
  for (;;) {
    if (auto item = self.splitter.next()) {
      if (*item) co_return Result(std::optional<std::string>(std::move(**item)));
      co_return unexpected(StdinError{StdinError::Kind::kLineTooLong, item->error().limit, {}});
    }
    if (self.at_end) co_return Result(std::optional<std::string>());
    std::size_t got = 0;
    if (self.direct_fd >= 0) {
      ssize_t n = -1;
      do {
        n = ::read(self.direct_fd, self.chunk.data(), self.chunk.size());
      } while (n < 0 && errno == EINTR);
      if (n < 0) co_return unexpected(StdinError{StdinError::Kind::kRead, 0, system_text(errno)});
      got = static_cast<std::size_t>(n);
    } else {
      auto [ec, n] = co_await self.descriptor.async_read_some(asio::buffer(self.chunk),
                                                              asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) {
        throw boost::system::system_error(ec, "read standard input");
      }
      if (ec && ec != asio::error::eof) {
        co_return unexpected(StdinError{StdinError::Kind::kRead, 0, ec.message()});
      }
      got = n;
    }
    if (got == 0) {
      self.at_end = true;
      self.splitter.finish();
      continue;
    }
    self.splitter.feed(std::string_view(self.chunk.data(), got));
  }
}

}  // namespace tavrel::runtime
