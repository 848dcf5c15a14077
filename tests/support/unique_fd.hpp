#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace mirvo::test {

// Owns a file descriptor and closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// Both ends close-on-exec, so unrelated children never inherit them.
Pipe make_pipe();

// Reads up to the first newline (excluded) within `timeout`. Empty optional on
// timeout, or on end-of-file before a newline arrived.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds timeout);

}  // namespace mirvo::test
