#pragma once
// The progress record of an update run and its JSON line form.

#include <cstdint>
#include <string>

namespace varnok {

struct Progress {
  std::string Phase;
  int Percent = 0;
  std::string Message;
  std::string File;
  std::int64_t Bytes = 0;
  std::int64_t Total = 0;

  bool operator==(const Progress&) const = default;
};

// One compact JSON object, keys in field order, empty fields left out, then a line feed.
std::string progressJSON(const Progress& p);

} // namespace varnok
