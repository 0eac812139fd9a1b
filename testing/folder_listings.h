// Counts how often one folder is listed through claudecode::listFolder, for
// as long as it lives: how a test sees that a search ran, without timing it.
#pragma once

#include <string>
#include <utility>

#include "claudecode/files.h"

namespace vostrel::testing {

class CountedListings {
 public:
  explicit CountedListings(std::string dir) : dir_(std::move(dir)) {
    claudecode::listFolder = [this](const std::string& d) {
      if (d == dir_) ++count;
      return claudecode::realListFolder(d);
    };
  }
  ~CountedListings() { claudecode::listFolder = claudecode::realListFolder; }
  CountedListings(const CountedListings&) = delete;
  CountedListings& operator=(const CountedListings&) = delete;
  int count = 0;

 private:
  std::string dir_;
};

}  // namespace vostrel::testing
