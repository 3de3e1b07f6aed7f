/*
 * Writes a progress record as one JSON line, and turns a file's byte counts into a record for the
 * engine's Report callback.
 */
#include "game-updater/progress.hpp"

#include "common/json.hpp"
#include "game-updater/engine.hpp"

namespace varnok {

std::string progressJSON(const Progress& p) {
  json::ObjectWriter w;
  w.field("phase", p.Phase).field("percent", p.Percent);
  if (!p.Message.empty()) w.field("message", p.Message);
  if (!p.File.empty()) w.field("file", p.File);
  if (p.Bytes != 0) w.field("bytes", p.Bytes);
  if (p.Total != 0) w.field("total", p.Total);
  std::string s = w.finish();
  s += '\n';
  return s;
}

void Engine::fileProgress(std::string_view phase, std::string_view file, std::int64_t bytes,
                          std::int64_t total) const {
  if (!Report) return;
  std::int64_t t = total > 0 ? total : 1;
  Progress p;
  p.Phase = phase;
  // Files fill 0 to 85 percent. For 50 of 200 bytes, 4250 / 200 gives 21. A total of zero or less
  // counts as 1, so nothing divides by zero.
  p.Percent = static_cast<int>(bytes * 85 / t);
  p.File = file;
  p.Bytes = bytes;
  p.Total = total;
  Report(p);
}

} // namespace varnok
