/*
 * Creates a uniquely named directory with g_dir_make_tmp on construction and deletes it
 * recursively on destruction, where removal errors are ignored.
 */
#include "support/temp_dir.hpp"

#include "support/glib_ptr.hpp"

#include <stdexcept>
#include <system_error>

namespace mirvo::test {

TempDir::TempDir(const std::string& prefix) {
  GError* raw_error = nullptr;
  // g_dir_make_tmp replaces the trailing XXXXXX with random characters, so each instance gets a
  // new directory.
  GCharPtr dir{g_dir_make_tmp((prefix + "-XXXXXX").c_str(), &raw_error)};
  GErrorPtr error{raw_error};
  if (!dir) throw std::runtime_error("TempDir: " + std::string(error ? error->message : "unknown error"));
  path_ = dir.get();
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace mirvo::test
