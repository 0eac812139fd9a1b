// Benchmark texts made of pieces.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

// The pieces in turn, again and again, cut to size bytes.
inline std::string repeatedPieces(std::initializer_list<std::string_view> pieces, std::size_t size) {
  std::string s;
  for (std::size_t i = 0; s.size() < size; ++i) s += pieces.begin()[i % pieces.size()];
  s.resize(size);
  return s;
}
