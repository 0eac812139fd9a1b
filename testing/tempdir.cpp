/*
 * Creates a uniquely named directory under the system temporary directory and removes it
 * recursively on destruction; ScopedEnv records a variable's prior value so its destructor can
 * restore or unset it.
 */
#include "testing/tempdir.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace vostrel::testing {

TempDir::TempDir() {
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/vostrel-test-XXXXXX";
  // mkdtemp fills in the XXXXXX in tmpl's own buffer, so tmpl names the created directory
  // afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // Resolve symlinks (macOS /var -> /private/var) so paths compare as the code sees them.
  path_ = std::filesystem::canonical(tmpl).string();
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  if (const char* v = std::getenv(name_.c_str())) {
    had_ = true;
    old_ = v;
  }
  if (value) {
    ::setenv(name_.c_str(), value, 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    ::setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace vostrel::testing
