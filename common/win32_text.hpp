#pragma once
// UTF-8 and UTF-16 at the Windows API boundary, and the environment block CreateProcessW
// takes. Included only by *_windows.cpp files.

#include <windows.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace varnok::win32 {

inline std::wstring toWide(std::string_view s) {
  if (s.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

inline std::string toUtf8(std::wstring_view w) {
  if (w.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                      nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                        nullptr);
  return s;
}

// The name of an environment entry; a leading '=' belongs to the name ("=C:=C:\games").
inline std::wstring_view entryName(std::wstring_view entry) {
  return entry.substr(0, entry.find(L'=', 1));
}

// The block CreateProcessW takes: "NAME=value" entries each ending in a zero, one more zero at
// the end, sorted by name without regard to case as Windows keeps its own.
inline std::wstring environmentBlock(const std::vector<std::string>& environment) {
  std::vector<std::wstring> entries;
  entries.reserve(environment.size());
  for (const auto& e : environment)
    if (!e.empty()) // an empty entry would end the block early
      entries.push_back(toWide(e));
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto na = entryName(a), nb = entryName(b);
    return ::CompareStringOrdinal(na.data(), static_cast<int>(na.size()), nb.data(),
                                  static_cast<int>(nb.size()), TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block += L'\0';
  }
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

} // namespace varnok::win32
