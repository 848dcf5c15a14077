/*
 * Reports a fatal error on standard error and aborts the process.
 */
#include "app/fatal.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace mirvo {

void fatal(std::string_view message, std::string_view error) {
  std::string line;
  // The 3 extra bytes are the ": " separator and the newline.
  line.reserve(message.size() + error.size() + 3);
  line.append(message).append(": ").append(error).push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace mirvo
