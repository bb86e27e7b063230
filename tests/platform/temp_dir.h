// A fresh directory for one test, removed with everything in it afterwards.
// While it lives the process works inside it, so tests can use relative
// names as the programs do.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace platform::testing {

class TempDir {
 public:
  TempDir() : old_cwd_(std::filesystem::current_path()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "marlock-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
    std::filesystem::current_path(path_);
  }
  ~TempDir() {
    std::filesystem::current_path(old_cwd_);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Absolute path of `name` inside the directory ("" gives the directory).
  std::string operator/(const std::string& name) const {
    return name.empty() ? path_.string() : (path_ / name).string();
  }

 private:
  std::filesystem::path old_cwd_;
  std::filesystem::path path_;
};

}  // namespace platform::testing
