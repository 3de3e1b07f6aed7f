#include "cam-helper/sessions.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>

#include "cam-helper/platform.hpp"
#include "cam-helper/record.hpp"

namespace varnok::cam {

namespace fs = std::filesystem;

namespace {

// Far above any metadata this program writes (a request body is at most 8 KiB); a larger file
// of such a name is not one of ours and is passed over like one that does not parse.
constexpr std::int64_t kMaxMetadata = 1 << 20;

constexpr std::string_view kMetadataSuffix = ".json";

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The session id a directory entry's name stands for: the name without one trailing ".json",
// when that is 32 hexadecimal digits.
std::optional<std::string> stemOf(const fs::path& name) {
  std::string stem = pathString(name);
  if (stem.ends_with(kMetadataSuffix)) stem.resize(stem.size() - kMetadataSuffix.size());
  if (stem.size() != 32 || !std::all_of(stem.begin(), stem.end(), isHex)) return std::nullopt;
  return stem;
}

// The file's content, or nothing when it is too large to be metadata of ours.
Result<std::optional<std::string>> readMetadata(const fs::path& path) {
  auto f = File::open(path, false);
  if (!f) return fail(f.error());
  auto size = f->size();
  if (!size) return fail(size.error());
  if (*size > kMaxMetadata) return std::optional<std::string>();
  std::string text(static_cast<std::size_t>(*size), '\0');
  auto got = f->readAt(text.data(), text.size(), 0);
  if (!got) return fail(got.error());
  text.resize(*got);
  return std::optional<std::string>(std::move(text));
}

// The session in a metadata file, when it parses and names the file it is in.
std::optional<Session> parseMetadata(std::string_view text, std::string_view stem) {
  auto v = json::parse(text);
  if (!v) return std::nullopt;
  Session s;
  if (!decodeSession(*v, s) || s.ID != stem) return std::nullopt;
  return s;
}

struct Listed {
  Session session;
  fs::path metadata; // the file it was read from
};

Result<std::vector<Listed>> listSessions(const fs::path& root) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return fail(pathError("open", root, ec));
  std::vector<Listed> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const auto& entry = *it;
    auto stem = stemOf(entry.path().filename());
    std::error_code dec;
    if (!stem || entry.is_directory(dec)) continue;
    auto text = readMetadata(entry.path());
    if (!text) return fail(text.error());
    if (!*text) continue;
    auto s = parseMetadata(**text, *stem);
    if (!s) continue;
    const fs::path rec = recordingPath(root, *stem);
    std::error_code sec;
    const auto st = fs::symlink_status(rec, sec);
    if (sec || !fs::is_regular_file(st)) continue;
    const auto size = fs::file_size(rec, sec);
    if (sec) continue;
    s->Bytes = static_cast<std::int64_t>(size);
    out.push_back({std::move(*s), entry.path()});
  }
  if (ec) return fail(pathError("read directory", root, ec));
  std::sort(out.begin(), out.end(), [](const Listed& a, const Listed& b) {
    if (a.session.Started != b.session.Started) return a.session.Started > b.session.Started;
    return a.session.ID > b.session.ID;
  });
  return out;
}

// Removing what is already gone counts as done.
Result<> removeFile(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
  if (ec) return fail(pathError("remove", p, ec));
  return {};
}

void removeQuietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Where a recording that ends in a partial line must be cut so that it ends with its last line
// feed: just after it, or 0 when the file holds none.
Result<std::int64_t> lastCompleteLine(const File& f, std::int64_t size) {
  std::string window(kMaxRecordingLine, '\0');
  // The last window is what a valid line can span; a longer partial line is followed back to
  // the line feed before it, so that every complete line stays.
  for (std::int64_t end = size; end > 0;) {
    const std::int64_t n = std::min<std::int64_t>(end, kMaxRecordingLine);
    auto got = f.readAt(window.data(), static_cast<std::size_t>(n), end - n);
    if (!got) return fail(got.error());
    const auto lf = std::string_view(window.data(), *got).rfind('\n');
    if (lf != std::string_view::npos) return end - n + static_cast<std::int64_t>(lf) + 1;
    end -= n;
  }
  return 0;
}

// Cuts an open session's recording back to its last complete line; returns the size found.
Result<std::optional<std::int64_t>> cutRecording(const fs::path& rec) {
  auto f = File::open(rec, true);
  if (!f) {
    if (f.error().notFound()) return std::optional<std::int64_t>();
    return fail(f.error());
  }
  auto size = f->size();
  if (!size) return fail(size.error());
  if (*size > 0) {
    auto keep = lastCompleteLine(*f, *size);
    if (!keep) return fail(keep.error());
    if (*keep != *size)
      if (auto r = f->truncate(*keep); !r) return fail(r.error());
  }
  return std::optional<std::int64_t>(*size);
}

} // namespace

fs::path metadataPath(const fs::path& root, std::string_view id) {
  return root / pathFromUtf8(std::string(id) + ".json");
}

fs::path recordingPath(const fs::path& root, std::string_view id) {
  return root / pathFromUtf8(std::string(id) + ".rec");
}

std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string sessionJSON(const Session& s) {
  std::string features = "null";
  if (s.Features) {
    features = "[";
    for (std::size_t i = 0; i < s.Features->size(); ++i) {
      if (i > 0) features += ',';
      features += std::to_string((*s.Features)[i]);
    }
    features += ']';
  }
  return json::ObjectWriter()
      .field("id", s.ID)
      .field("character", s.Character)
      .field("world", s.World)
      .field("host", s.Host)
      .field("version", static_cast<std::int64_t>(s.Version))
      .raw("features", features)
      .field("started", s.Started)
      .field("duration", s.Duration)
      .field("open", s.Open)
      .field("confirmed", s.Confirmed)
      .field("interrupted", s.Interrupted)
      .field("bytes", s.Bytes)
      .finish();
}

Result<> decodeSession(const json::Value& v, Session& s) {
  int version = s.Version;
  json::Binder b("Session");
  b.field("id", s.ID)
      .field("character", s.Character)
      .field("world", s.World)
      .field("host", s.Host)
      .field("version", version)
      .custom("features",
              [&s](const json::Value& list) -> Result<> {
                if (list.kind != json::Value::Kind::Array)
                  return fail(json::typeError(list, "Session.features", "[]int32"));
                std::vector<std::int32_t> out;
                out.reserve(list.items.size());
                for (const auto& item : list.items) {
                  if (item.kind == json::Value::Kind::Null) { // null leaves the element zero
                    out.push_back(0);
                    continue;
                  }
                  if (item.kind != json::Value::Kind::Int ||
                      item.i < std::numeric_limits<std::int32_t>::min() ||
                      item.i > std::numeric_limits<std::int32_t>::max())
                    return fail(json::typeError(item, "Session.features", "int32"));
                  out.push_back(static_cast<std::int32_t>(item.i));
                }
                s.Features = std::move(out);
                return {};
              })
      .field("started", s.Started)
      .field("duration", s.Duration)
      .field("open", s.Open)
      .field("confirmed", s.Confirmed)
      .field("interrupted", s.Interrupted)
      .field("bytes", s.Bytes);
  if (auto r = b.decode(v); !r) return r;
  s.Version = version;
  return {};
}

Result<> saveSession(const fs::path& root, const Session& s) {
  return writeWhole(metadataPath(root, s.ID), sessionJSON(s));
}

Result<std::vector<Session>> loadSessions(const fs::path& root) {
  auto listed = listSessions(root);
  if (!listed) return fail(listed.error());
  std::vector<Session> out;
  out.reserve(listed->size());
  for (auto& l : *listed) out.push_back(std::move(l.session));
  return out;
}

KeepSet retained(const std::vector<Session>& sessions) {
  KeepSet keep;
  std::size_t finished = 0;
  std::map<std::string, std::size_t> perOwner;
  for (const auto& s : sessions) {
    if (s.Confirmed || s.Interrupted) {
      std::string owner = s.Host;
      owner += '\0';
      owner += s.World;
      owner += '\0';
      owner += s.Character;
      std::size_t& mine = perOwner[owner];
      if (finished < kKeepFinished || mine < kKeepPerOwner || s.Open) keep.insert(s.ID);
      ++mine;
      ++finished;
    } else if (s.Open) {
      keep.insert(s.ID);
    }
  }
  return keep;
}

Result<> prune(const fs::path& root, const std::vector<KeepSet>& keep) {
  auto listed = listSessions(root);
  if (!listed) return fail(listed.error());
  std::vector<Session> sessions;
  sessions.reserve(listed->size());
  for (const auto& l : *listed) sessions.push_back(l.session);
  KeepSet kept = retained(sessions);
  for (const auto& set : keep) kept.insert(set.begin(), set.end());
  for (const auto& l : *listed) {
    if (kept.contains(l.session.ID)) continue;
    if (auto r = removeFile(recordingPath(root, l.session.ID)); !r) return r;
    if (auto r = removeFile(l.metadata); !r) return r;
  }
  return {};
}

Result<> finishSession(const fs::path& root, Session& s, bool interrupted,
                       const std::vector<KeepSet>& keep) {
  s.Open = false;
  s.Interrupted = interrupted;
  s.Duration = nowMillis() - s.Started;
  auto rec = openRecord(recordingPath(root, s.ID));
  if (!rec) {
    s.Interrupted = true;
    if (auto r = saveSession(root, s); !r) return r;
    return fail(rec.error());
  }
  s.Duration = std::max(s.Duration, rec->Duration);
  rec->close();
  if (auto r = saveSession(root, s); !r) return r;
  return prune(root, keep);
}

Result<> recoverSessions(const fs::path& root) {
  // Names first: saving adds and replaces entries, which a running listing may or may not see.
  std::vector<std::pair<fs::path, std::string>> candidates;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return fail(pathError("open", root, ec));
  for (; it != fs::directory_iterator(); it.increment(ec))
    if (auto stem = stemOf(it->path().filename())) candidates.emplace_back(it->path(), *stem);
  if (ec) return fail(pathError("read directory", root, ec));

  for (const auto& [metadata, stem] : candidates) {
    auto text = readMetadata(metadata);
    if (!text) return fail(text.error());
    if (!*text) continue;
    auto s = parseMetadata(**text, stem);
    if (!s || !s->Open) continue;

    const fs::path rec = recordingPath(root, stem);
    auto found = cutRecording(rec);
    if (!found) return fail(found.error());
    if (!*found) { // never written: nothing to keep
      removeQuietly(metadata);
      continue;
    }
    s->Open = false;
    s->Interrupted = true;
    if (auto opened = openRecord(rec)) {
      s->Duration = opened->Duration;
      s->Bytes = **found;
    }
    if (auto r = saveSession(root, *s); !r) return r;
  }
  return prune(root, {});
}

} // namespace varnok::cam
