#pragma once
// Diagnostic reports and the local queue they wait in until an upload delivers them.
//
// updates/diagnostics/pending/<sha256 of the JSON>.json   one queued report each
// updates/diagnostics/seen.json                           fingerprints of the last 200 accepted
// updates/diagnostics/installation.txt                    the installation id (32 hex digits)

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "game-updater/engine.hpp"

namespace varnok {

inline constexpr std::size_t kSeenLimit = 200;
inline constexpr std::size_t kPendingLimit = 20;
inline constexpr std::size_t kReportLimit = 8'388'608;
inline constexpr std::size_t kCharacterCut = 64;
inline constexpr std::size_t kStageCut = 1'024;
inline constexpr std::size_t kErrorCut = 4'096;
inline constexpr std::size_t kFingerprintLines = 20;
inline constexpr const char kReportTooLarge[] = "diagnostic exceeds size limit";
inline constexpr const char kQueueFull[] = "diagnostic queue is full";

struct Diagnostic {
  std::int64_t Schema = 1;
  std::string Installation;
  std::string Time;
  std::string Kind;
  std::string OS = "windows/386";
  std::string Channel;
  std::string Version;
  std::string Stage;
  std::string Error;
  std::string Log;
  std::string Dump; // "minidump"
  std::string Build;
  std::string Character;
};

// Compact JSON, keys in field order, the optional texts left out when empty, invalid UTF-8
// written as U+FFFD.
std::string diagnosticJSON(const Diagnostic& d);

// A report of this kind with the fields every report has: time, channel, installed version.
Diagnostic newDiagnostic(const Engine& engine, std::string_view kind);

// Deduplicates by fingerprint, redacts, cuts, bounds and writes the report into the queue.
// Success also when the fingerprint was already seen.
Result<> queueDiagnostic(const Engine& engine, Diagnostic report, const std::string& fingerprint);

// The SHA-256 of the last error line of a client log ("ERROR:" or "FATAL") and the lines that
// continue it (at most 19); empty when the log holds no error line.
std::string errorFingerprint(std::string_view log);

} // namespace varnok
