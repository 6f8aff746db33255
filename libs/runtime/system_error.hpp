// The system's failures as the kit reports them: `std::error_code` values in the system
// category, whether the failing call set errno or came back through Asio.
#pragma once

#include <boost/system/error_code.hpp>
#include <cerrno>
#include <system_error>

namespace tavrel::runtime {

// The calling thread's errno, right after the call that failed.
inline std::error_code last_error() { return {errno, std::system_category()}; }

// An Asio descriptor operation's error, by its number.
inline std::error_code system_error_code(const boost::system::error_code& ec) {
  return {ec.value(), std::system_category()};
}

}  // namespace tavrel::runtime
