// What the subcommand tests share: captured output streams, short limits, the peers check.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "runtime/runtime.hpp"
#include "subcommands/subcommands.hpp"
#include "support/paths.hpp"
#include "support/peers_installed.hpp"
#include "support/temp_dir.hpp"
#include "support/tracked_agent.hpp"

namespace tavrel::test_support {

using namespace std::chrono_literals;

// The limit a test lets run out (shown as "1s").
inline constexpr auto kShortLimit = std::chrono::seconds(1);
// The killed group's members may take a moment to be torn down by the kernel.
inline constexpr auto kGroupEndBound = 5000ms;

using test::peers_installed;

inline runtime::Runtime::Options small_runtime() {
  runtime::Runtime::Options o;
  o.worker_threads = 2;
  o.blocking_threads = 2;
  return o;
}

// The subcommand's two output streams, as temporary files read back as text.
class Streams {
 public:
  Streams() : out_(std::tmpfile()), err_(std::tmpfile()) {
    if (out_ == nullptr || err_ == nullptr) ADD_FAILURE() << "no temporary file";
  }
  ~Streams() {
    if (out_ != nullptr) std::fclose(out_);
    if (err_ != nullptr) std::fclose(err_);
  }
  Streams(const Streams&) = delete;
  Streams& operator=(const Streams&) = delete;

  // Options writing to these streams, with the limits that hold for answers that come: a bound
  // for Node's start-up on a loaded machine, never waited for in full.
  SubcommandOptions options() const {
    SubcommandOptions o;
    o.out = out_;
    o.err = err_;
    o.client.exit_wait = 5s;
    return o;
  }
  std::string out() const { return read(out_); }
  std::string err() const { return read(err_); }

 private:
  static std::string read(std::FILE* file) {
    std::fflush(file);
    std::rewind(file);
    std::string text;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) text.append(buf, n);
    return text;
  }

  std::FILE* out_;
  std::FILE* err_;
};

}  // namespace tavrel::test_support
