/*
 * Builds diagnostic reports and keeps them in a bounded on-disk queue, one JSON file per report,
 * with a list of recent fingerprints used to drop repeats. queueDiagnostic works under the queue
 * lock in a fixed order: duplicate check, installation id, redaction and cutting, size check,
 * cleanup of leftover temporaries and the count limit, then the report, and only then the updated
 * seen list. errorFingerprint and reportUpdateError produce the fingerprints that queueDiagnostic
 * compares.
 */
#include "game-updater/diagnostics_queue.hpp"

#include <system_error>
#include <vector>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "game-updater/install_state.hpp"
#include "game-updater/launcher_log.hpp"
#include "game-updater/layout.hpp"
#include "game-updater/platform.hpp"

namespace varnok {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kSeenFileLimit = 1 << 20;
constexpr std::int64_t kIdFileLimit = 4096;

// Truncates by bytes, so a cut can end inside a multi-byte UTF-8 sequence; strings of n bytes or
// fewer come back unchanged.
std::string cut(std::string s, std::size_t n) {
  if (s.size() > n) s.resize(n);
  return s;
}

// Uppercase digits or a trailing newline in installation.txt make the id invalid, and
// queueDiagnostic then writes a new one.
bool validId(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The seen list; anything unreadable or malformed counts as empty.
std::vector<std::string> readSeen(const fs::path& path) {
  std::vector<std::string> out;
  // A missing file, one over 1 MiB, invalid JSON or a non-array all yield an empty list, so
  // deduplication starts over instead of failing the report.
  auto text = readFile(path, kSeenFileLimit);
  if (!text) return out;
  auto v = json::parse(*text);
  if (!v || v->kind != json::Value::Kind::Array) return out;
  for (const auto& item : v->items) {
    // One non-string item discards the whole list, not just that item.
    if (item.kind != json::Value::Kind::String) return {};
    out.push_back(item.str);
  }
  return out;
}

std::string seenJSON(const std::vector<std::string>& seen) {
  std::string s = "[";
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (i) s += ',';
    s += json::quote(seen[i]);
  }
  return s + "]";
}

} // namespace

std::string diagnosticJSON(const Diagnostic& d) {
  json::ObjectWriter w;
  w.field("schema", d.Schema)
      .field("installation", d.Installation)
      .field("time", d.Time)
      .field("kind", d.Kind)
      .field("os", d.OS)
      .field("channel", d.Channel)
      .field("version", d.Version);
  // Only these six texts are optional; the seven fields above are written even when empty.
  auto optional = [&](std::string_view key, const std::string& value) {
    if (!value.empty()) w.field(key, value);
  };
  optional("stage", d.Stage);
  optional("error", d.Error);
  optional("log", d.Log);
  optional("minidump", d.Dump);
  optional("build", d.Build);
  optional("character", d.Character);
  return w.finish();
}

Diagnostic newDiagnostic(const Engine& engine, std::string_view kind) {
  Diagnostic d;
  d.Time = rfc3339Now();
  d.Kind = kind;
  d.Channel = engine.Channel;
  // Version stays empty when the installed manifest cannot be loaded; that error is dropped.
  if (auto m = engine.installedManifest()) d.Version = m->Version;
  return d;
}

Result<> queueDiagnostic(const Engine& engine, Diagnostic report, const std::string& fingerprint) {
  const fs::path dir = layout::at(engine.Root, layout::kDiagnosticsDir);
  const fs::path pending = dir / "pending";
  std::error_code ec;
  fs::create_directories(pending, ec);
  if (ec) return fail(pathError("mkdir", pending, ec));
  fs::permissions(pending, fs::perms::owner_all, fs::perm_options::replace, ec);

  // The duplicate check, the id and the queue count below all happen while this lock is held, so
  // two reporters cannot both pass the same checks.
  auto held = lock(layout::lockName(engine.Root, layout::kQueueLock));
  if (!held) return fail(held.error());

  std::vector<std::string> seen = readSeen(dir / "seen.json");
  // An already seen fingerprint returns success without writing anything, not even the
  // installation id.
  for (const auto& s : seen)
    if (s == fingerprint) return {};

  std::string id;
  // The id is written before the report, so every report queued afterwards carries the same value.
  if (auto text = readFile(dir / "installation.txt", kIdFileLimit); text && validId(*text)) {
    id = *text;
  } else {
    std::array<std::uint8_t, 16> bytes;
    randomBytes(bytes);
    id = hexEncode(bytes);
    if (auto r = atomicWrite(dir / "installation.txt", id); !r) return fail(r.error());
  }
  report.Installation = id;

  // Redaction runs before cutting so the limits apply to the redacted text; Log is redacted but
  // not cut and is bounded only by kReportLimit below.
  report.Error = redactLog(report.Error);
  report.Log = redactLog(report.Log);
  report.Stage = redactLog(report.Stage);
  report.Character = cut(std::move(report.Character), kCharacterCut);
  report.Error = cut(std::move(report.Error), kErrorCut);
  report.Stage = cut(std::move(report.Stage), kStageCut);

  const std::string body = diagnosticJSON(report);
  if (body.size() > kReportLimit) return fail(kReportTooLarge);
  // Every write into pending happens under the queue lock, so a temporary file found here
  // now is what a writer that died mid-write left behind: removed, and not counted, so that
  // crashes cannot fill the queue for good.
  std::size_t entries = 0;
  std::vector<fs::path> leftovers;
  for (fs::directory_iterator it(pending, ec), end; !ec && it != end; it.increment(ec)) {
    if (pathString(it->path().filename()).starts_with(layout::kPendingPrefix))
      leftovers.push_back(it->path());
    else
      ++entries;
  }
  for (const auto& p : leftovers) fs::remove(p, ec);
  ec.clear();
  // With kPendingLimit 20, nineteen queued reports still admit one more; twenty or more refuse it.
  if (entries >= kPendingLimit) return fail(kQueueFull);
  // Naming by the hash of the body makes an identical report overwrite its own file instead of
  // adding an entry.
  if (auto r = atomicWrite(pending / (hash(body) + ".json"), body); !r) return fail(r.error());

  // The fingerprint is recorded only after the report is written; if writing seen.json fails, the
  // report stays queued but its fingerprint is not remembered.
  seen.push_back(fingerprint);
  // Keeps the newest kSeenLimit entries: with 201 after the push, the oldest one is erased.
  if (seen.size() > kSeenLimit) seen.erase(seen.begin(), seen.end() - kSeenLimit);
  return atomicWrite(dir / "seen.json", seenJSON(seen));
}

// Splits at '\n' only, so a trailing newline yields a final empty line and '\r' stays part of each
// line.
std::string errorFingerprint(std::string_view log) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const std::size_t nl = log.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(log.substr(start));
      break;
    }
    lines.push_back(log.substr(start, nl - start));
    start = nl + 1;
  }
  std::size_t last = lines.size();
  for (std::size_t i = lines.size(); i-- > 0;)
    if (lines[i].find("ERROR:") != std::string_view::npos ||
        lines[i].find("FATAL") != std::string_view::npos) {
      last = i;
      break;
    }
  if (last == lines.size()) return {};
  std::string block(lines[last]);
  for (std::size_t i = last + 1; i < lines.size() && i <= last + (kFingerprintLines - 1); ++i) {
    const std::string_view l = lines[i];
    const bool continues = l.starts_with(' ') || l.starts_with('\t') ||
                           l.find("stack traceback") != std::string_view::npos ||
                           l.starts_with("/modules/");
    if (!continues) break;
    block += '\n';
    block += l;
  }
  return hash(block);
}

void Engine::reportUpdateError(const ::varnok::Error& err, const Progress& stage) const {
  Diagnostic d = newDiagnostic(*this, "updater-error");
  d.Error = err.message;
  d.Stage = stage.Phase + " " + stage.File;
  d.Log = logTail(layout::at(Root, layout::kLauncherLog));
  // Time and log are left out, so the same error at the same stage of the same version is queued
  // once while its fingerprint stays in the seen list.
  const std::string fingerprint = hash(d.Kind + d.Version + d.Stage + d.Error);
  if (auto r = queueDiagnostic(*this, std::move(d), fingerprint); !r)
    appendLog(Root, "diagnostic_queue_error " + r.error().message);
}

} // namespace varnok
