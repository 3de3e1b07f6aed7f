/*
 * Turns the release service's JSON into Envelope and Manifest values, checks them, and writes them
 * back as JSON. An envelope is read from a size-capped file or text through readEnvelope,
 * parseEnvelope and decodeEnvelope; verify then base64-decodes its payload, checks the Ed25519
 * signature over those raw bytes, and only then parses the manifest and enforces schema, channel,
 * version, path, hash, size and patch limits. envelopeJSON and manifestJSON produce the JSON form
 * these decoders read.
 */
#include "game-updater/manifest.hpp"

#include <set>

#include "common/encoding.hpp"
#include "common/files.hpp"

namespace varnok {

namespace {
// Larger than any envelope the service may send (8 MiB); guards against reading a huge file.
constexpr std::int64_t kEnvelopeFileLimit = 64 * 1024 * 1024;

// Binds the five delta fields; any Binder error is returned unchanged and leaves d partly filled.
Result<> decodeDelta(const json::Value& v, Delta& d) {
  json::Binder b("Delta");
  b.field("format", d.Format)
      .field("baseSha256", d.BaseSHA256)
      .field("baseSize", d.BaseSize)
      .field("sha256", d.SHA256)
      .field("size", d.Size);
  return b.decode(v);
}

// The deltas field is decoded by hand so that each element goes through decodeDelta; the first bad
// element aborts the whole file.
Result<> decodeFile(const json::Value& v, File& f) {
  json::Binder b("File");
  b.field("sha256", f.SHA256)
      .field("size", f.Size)
      .custom("deltas", [&f](const json::Value& a) -> Result<> {
        if (a.kind != json::Value::Kind::Array)
          return std::unexpected(json::typeError(a, "field File.deltas", "[]Delta"));
        // Clearing before resizing means a repeated deltas key replaces the earlier list rather
        // than extending it.
        f.Deltas.clear();
        f.Deltas.resize(a.items.size());
        for (std::size_t i = 0; i < a.items.size(); ++i)
          if (auto r = decodeDelta(a.items[i], f.Deltas[i]); !r) return r;
        return {};
      });
  return b.decode(v);
}
} // namespace

// Exactly 64 lowercase hex digits; an uppercase digit such as 'A' is rejected.
bool validHash(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// One to 80 characters, each a letter, digit, '.', '_' or '-'.
bool validVersion(std::string_view s) {
  if (s.empty() || s.size() > 80) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
          c == '_' || c == '-'))
      return false;
  return true;
}

// Only init.lua may sit at the top level; everything else must lie under data/, modules/ or
// layouts/.
bool validPath(std::string_view name) {
  if (name == "init.lua") return true;
  // Backslashes and colons are refused outright, which rules out Windows separators and drive or
  // stream names.
  if (name.find('\\') != std::string_view::npos || name.find(':') != std::string_view::npos)
    return false;
  if (!(name.starts_with("data/") || name.starts_with("modules/") || name.starts_with("layouts/")))
    return false;
  // Canonical form: no empty, "." or ".." element (which also rules out a leading or
  // trailing "/" and doubled separators).
  std::size_t start = 0;
  for (;;) {
    std::size_t end = name.find('/', start);
    std::string_view elem =
        name.substr(start, end == std::string_view::npos ? name.npos : end - start);
    // For example, "data//x" yields an empty element and fails, while "data/a.png" passes after
    // its two elements.
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

Result<Envelope> decodeEnvelope(const json::Value& v) {
  Envelope e;
  json::Binder b("Envelope");
  b.field("payload", e.Payload).field("signature", e.Signature);
  if (auto r = b.decode(v); !r) return std::unexpected(r.error());
  return e;
}

Result<Envelope> parseEnvelope(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  return decodeEnvelope(*v);
}

// Reads at most kEnvelopeFileLimit bytes before parsing.
Result<Envelope> readEnvelope(const std::filesystem::path& path) {
  auto text = readFile(path, kEnvelopeFileLimit);
  if (!text) return std::unexpected(text.error());
  return parseEnvelope(*text);
}

Result<Manifest> decodeManifest(std::string_view jsonText) {
  auto v = json::parse(jsonText);
  if (!v) return std::unexpected(v.error());
  Manifest m;
  json::Binder b("Manifest");
  b.field("schema", m.Schema)
      .field("version", m.Version)
      .field("channel", m.Channel)
      .custom("files", [&m](const json::Value& o) -> Result<> {
        if (o.kind != json::Value::Kind::Object)
          return std::unexpected(json::typeError(o, "field Manifest.files", "map[string]File"));
        m.Files.clear();
        // A repeated name: the later entry replaces the earlier one whole.
        for (const auto& [name, fv] : o.members) {
          File f; // a repeated name: the later entry replaces the earlier one whole
          if (auto r = decodeFile(fv, f); !r) return r;
          m.Files.insert_or_assign(name, std::move(f));
        }
        return {};
      });
  if (auto r = b.decode(*v); !r) return std::unexpected(r.error());
  return m;
}

// The payload's own base64 error is returned as is, whereas an undecodable or mismatching
// signature both become kSignatureInvalid.
Result<Manifest> verify(std::string_view payload, std::string_view signature, const PublicKey& key,
                        std::string_view channel) {
  auto body = base64Decode(payload);
  if (!body) return std::unexpected(body.error());

  auto sig = base64Decode(signature);
  if (!sig || !ed25519Verify(key, *body, *sig)) return fail(kSignatureInvalid);

  // Parsing happens only after the signature matched, so unsigned bytes never reach the JSON
  // decoder.
  auto decoded = decodeManifest(asText(*body));
  if (!decoded) return std::unexpected(decoded.error());
  Manifest& m = *decoded;

  // "." and ".." pass the character rule but would name a directory outside the releases.
  if (m.Schema != 1 || m.Channel != channel || !validVersion(m.Version) || m.Version == "." ||
      m.Version == "..")
    return fail(kManifestInvalid);
  if (m.Files.empty() || static_cast<std::int64_t>(m.Files.size()) > kMaxFiles)
    return fail(kManifestInvalid);

  std::int64_t total = 0;
  std::set<std::string_view> seenBases;
  for (const auto& [name, f] : m.Files) {
    if (!validPath(name) || !validHash(f.SHA256)) return fail("invalid file: " + name);
    if (f.Size < 0 || f.Size > kMaxFileSize) return fail("invalid file: " + name);
    if (f.Deltas.size() > kMaxDeltas) return fail("too many patches: " + name);
    // Base hashes need only be unique within one file's deltas; two files may share a base.
    seenBases.clear();
    for (const auto& d : f.Deltas) {
      // A patch must be strictly smaller than its target: with a file Size of 1000, a delta Size
      // of 1000 is rejected. Its base hash must also differ from the target's own hash.
      bool ok = d.Format == kDeltaFormat && validHash(d.BaseSHA256) && d.BaseSHA256 != f.SHA256 &&
                !seenBases.contains(d.BaseSHA256) && d.BaseSize >= 0 &&
                d.BaseSize <= kMaxFileSize && validHash(d.SHA256) && d.Size >= 1 &&
                d.Size <= kMaxPatchSize && d.Size < f.Size;
      if (!ok) return fail("invalid patch: " + name);
      seenBases.insert(d.BaseSHA256);
    }
    total += f.Size; // at most 20,000 x 256 MiB: no overflow
  }
  if (total > kMaxReleaseSize) return fail(kUpdateTooLarge);
  // Every name in kRequiredFiles must be present, checked after all per-file rules.
  for (const char* req : kRequiredFiles)
    if (!m.Files.contains(req)) return fail(std::string("missing required file ") + req);
  return std::move(m);
}

std::string envelopeJSON(const Envelope& e) {
  return json::ObjectWriter().field("payload", e.Payload).field("signature", e.Signature).finish();
}

// The files object is assembled by hand in m.Files's iteration order, each value built with its
// own writer and spliced in raw.
std::string manifestJSON(const Manifest& m) {
  std::string files = "{";
  bool first = true;
  for (const auto& [name, f] : m.Files) {
    if (!first) files += ',';
    first = false;
    files += json::quote(name);
    files += ':';
    json::ObjectWriter w;
    w.field("sha256", f.SHA256).field("size", f.Size);
    // An empty delta list is left out entirely, which decodeFile reads back as empty.
    if (!f.Deltas.empty()) {
      std::string arr = "[";
      for (std::size_t i = 0; i < f.Deltas.size(); ++i) {
        const Delta& d = f.Deltas[i];
        if (i) arr += ',';
        arr += json::ObjectWriter()
                   .field("format", d.Format)
                   .field("baseSha256", d.BaseSHA256)
                   .field("baseSize", d.BaseSize)
                   .field("sha256", d.SHA256)
                   .field("size", d.Size)
                   .finish();
      }
      arr += ']';
      w.raw("deltas", arr);
    }
    files += w.finish();
  }
  files += '}';
  return json::ObjectWriter()
      .field("schema", m.Schema)
      .field("version", m.Version)
      .field("channel", m.Channel)
      .raw("files", files)
      .finish();
}

} // namespace varnok
