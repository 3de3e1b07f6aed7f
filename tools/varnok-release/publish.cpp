/*
 * Publishes one client tree as a new version on a channel. publish checks the channel, version and
 * key, then scans and checks the tree (scanClient, checkRelease), and gathers earlier versions of
 * each file as patch bases together with the site's patch index. Worker threads run prepare on
 * each file, which stores its content object, builds patches and compresses its archive entry,
 * while the main thread writes entries to a staging archive in name order. The manifest is then
 * signed and verified, the archive is validated, and the packaged release, version list, patch
 * index and finally the channel manifest are written.
 */
#include "tools/varnok-release/publish.hpp"

#include <algorithm>
#include <deque>
#include <future>
#include <system_error>
#include <thread>
#include <vector>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/files.hpp"
#include "common/zip.hpp"
#include "game-updater/install_state.hpp"
#include "game-updater/manifest.hpp"
#include "tools/varnok-release/delta_encoder.hpp"
#include "tools/varnok-release/keys.hpp"
#include "tools/varnok-release/site.hpp"

namespace varnok::release {

namespace fs = std::filesystem;

namespace {

// What the update service hands out at most for one manifest document.
constexpr std::size_t kMaxManifestDocument = 8'388'608;

// A file found in the client tree: name is relative to the tree with '/' separators, and size is
// the size at scan time.
struct Source {
  std::string name; // manifest path
  fs::path path;
  std::int64_t size = 0;
};

// A distinct earlier published content of one file, identified by hash and size: a candidate patch
// source.
struct Base {
  std::string sha256;
  std::int64_t size = 0;
};

// One file made ready for the release: its record, its compressed archive entry, and what
// was stored on the way.
struct Prepared {
  File file;
  CompressedEntry entry;
  // objectWritten is true only when putObject stored a new object; patchesWritten counts patch
  // objects new to the site.
  bool objectWritten = false;
  std::int64_t patchesWritten = 0;
  std::vector<std::pair<std::string, PatchRecord>> learned; // new patch index records
};

// symlink_status keeps links from being followed, so any non-regular entry fails the scan. The
// result is sorted by name, which fixes the order of the archive entries.
Result<std::vector<Source>> scanClient(const fs::path& client) {
  std::error_code ec;
  if (!fs::is_directory(client, ec)) return fail(pathString(client) + ": not a directory");
  std::vector<Source> out;
  fs::recursive_directory_iterator it(client, ec);
  if (ec) return fail(pathError("open", client, ec));
  // increment(ec) is used instead of ++ so iteration errors land in ec; they are checked at the
  // top of the next pass and again after the loop.
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return fail(pathError("read", it->path(), ec));
    const fs::file_status st = it->symlink_status(ec);
    if (ec) return fail(pathError("stat", it->path(), ec));
    if (st.type() == fs::file_type::directory) continue;
    const std::string name = it->path().lexically_relative(client).generic_string();
    // The updater only ever holds regular files; a link would publish whatever it points at.
    if (st.type() != fs::file_type::regular) return fail("invalid file: " + name);
    const auto size = it->file_size(ec);
    if (ec) return fail(pathError("stat", it->path(), ec));
    out.push_back({name, it->path(), static_cast<std::int64_t>(size)});
  }
  if (ec) return fail(pathError("read", client, ec));
  std::sort(out.begin(), out.end(),
            [](const Source& a, const Source& b) { return a.name < b.name; });
  return out;
}

// The updater's rules for a release, checked on the client tree before anything is written.
Result<> checkRelease(const std::vector<Source>& files) {
  // An empty tree, or one with more than kMaxFiles files, is refused as an invalid manifest.
  if (files.empty() || static_cast<std::int64_t>(files.size()) > kMaxFiles)
    return fail(kManifestInvalid);
  std::int64_t total = 0;
  for (const Source& s : files) {
    if (!validPath(s.name) || s.size > kMaxFileSize) return fail("invalid file: " + s.name);
    total += s.size;
  }
  if (total > kMaxReleaseSize) return fail(kUpdateTooLarge);
  for (const char* req : kRequiredFiles)
    if (!std::any_of(files.begin(), files.end(), [&](const Source& s) { return s.name == req; }))
      return fail(std::string("missing required file ") + req);
  return {};
}

// The earlier versions of each file, newest release first, without repeats.
Result<std::map<std::string, std::vector<Base>>>
earlierVersions(const Site& site, const std::string& channel, const std::vector<Source>& files) {
  std::map<std::string, std::vector<Base>> out;
  auto versions = site.publishedVersions(channel);
  if (!versions) return fail(versions.error());
  // The version list grows by appending (see publish), so walking it backwards visits the newest
  // release first.
  for (auto v = versions->rbegin(); v != versions->rend(); ++v) {
    auto m = site.publishedManifest(channel, *v);
    if (!m) return fail(m.error());
    for (const Source& s : files) {
      auto f = m->Files.find(s.name);
      if (f == m->Files.end()) continue;
      auto& bases = out[s.name];
      // One more than a file can list, as one of them may be the new content itself.
      if (bases.size() > kMaxDeltas) continue;
      // Comparing hashes means a file left unchanged across several releases adds only one base.
      if (std::none_of(bases.begin(), bases.end(),
                       [&](const Base& b) { return b.sha256 == f->second.SHA256; }))
        bases.push_back({f->second.SHA256, f->second.Size});
    }
  }
  return out;
}

Result<Prepared> prepare(const Site& site, const Source& src, const std::vector<Base>& bases,
                         const PatchIndex& index) {
  auto content = readFile(src.path, kMaxFileSize);
  if (!content) return fail(content.error());
  // A size different from the scan means the file changed between scanning and reading.
  if (static_cast<std::int64_t>(content->size()) != src.size)
    return fail(pathString(src.path) + ": changed while being published");
  Prepared p;
  p.file.SHA256 = hash(*content);
  p.file.Size = src.size;
  // putObject reports whether it wrote; an object already on the site counts as not written.
  auto stored = site.putObject(p.file.SHA256, *content);
  if (!stored) return fail(stored.error());
  p.objectWritten = *stored;
  auto entry = ZipWriter::compress(src.name, asBytes(*content));
  if (!entry) return fail(wrap(src.name, entry.error()));
  p.entry = std::move(*entry);

  // At most kMaxDeltas patches are made, and a base equal to the new content is skipped.
  for (const Base& base : bases) {
    if (p.file.Deltas.size() == kMaxDeltas) break;
    if (base.sha256 == p.file.SHA256 || base.size > kMaxFileSize) continue;
    // The key "<old hash>:<new hash>" names a patch in the site's patch index.
    const std::string key = base.sha256 + ":" + p.file.SHA256;
    PatchRecord rec;
    std::error_code ec;
    // A known record is reused when it records that no patch exists (empty hash) or its patch
    // object still exists; otherwise the patch is built again.
    if (auto known = index.find(key);
        known != index.end() &&
        (known->second.sha256.empty() || fs::exists(site.object(known->second.sha256), ec))) {
      rec = known->second;
    } else {
      auto old = readFile(site.object(base.sha256), kMaxFileSize);
      // An earlier version whose object is gone or damaged simply gets no patch.
      if (!old || static_cast<std::int64_t>(old->size()) != base.size || hash(*old) != base.sha256)
        continue;
      auto patch = encodeDelta(*old, *content);
      // A patch is kept only if it is non-empty, smaller than the new file and within
      // kMaxPatchSize. Otherwise rec stays empty and is still learned, so the index remembers "no
      // patch" for this pair and the next publish does not encode it again.
      if (patch && !patch->empty() && static_cast<std::int64_t>(patch->size()) < p.file.Size &&
          static_cast<std::int64_t>(patch->size()) <= kMaxPatchSize) {
        rec.sha256 = hash(*patch);
        rec.size = static_cast<std::int64_t>(patch->size());
        auto put = site.putObject(rec.sha256, *patch);
        if (!put) return fail(put.error());
        p.patchesWritten += *put ? 1 : 0;
      }
      p.learned.emplace_back(key, rec);
    }
    // Only records that carry a patch object become manifest deltas.
    if (!rec.sha256.empty())
      p.file.Deltas.push_back(Delta{kDeltaFormat, base.sha256, base.size, rec.sha256, rec.size});
  }
  return p;
}

// One version per line, each ending in a newline, in the form Site::publishedVersions reads back.
std::string versionsText(const std::vector<std::string>& versions) {
  std::string s;
  for (const auto& v : versions) s += v + "\n";
  return s;
}

} // namespace

Result<PublishSummary> publish(const PublishOptions& opts, ProgressDisplay& progress) {
  if (!validChannel(opts.channel)) return fail("invalid update channel");
  // "." or ".." as a version would make the release directory the channel's own directory or its
  // parent.
  if (!validVersion(opts.version) || opts.version == "." || opts.version == "..")
    return fail(kManifestInvalid);
  auto seed = readPrivateKey(opts.key);
  if (!seed) return fail(seed.error());
  // The public key lets the signature be verified below, the way the updater will check it.
  auto pub = ed25519PublicKey(*seed);
  if (!pub) return fail(pub.error());

  auto files = scanClient(opts.client);
  if (!files) return fail(files.error());
  if (auto r = checkRelease(*files); !r) return fail(r.error());

  const Site site{opts.site};
  auto versions = site.publishedVersions(opts.channel);
  if (!versions) return fail(versions.error());
  if (std::find(versions->begin(), versions->end(), opts.version) != versions->end())
    return fail("version " + opts.version + " is already published on channel " + opts.channel);
  auto bases = earlierVersions(site, opts.channel, *files);
  if (!bases) return fail(bases.error());
  auto index = readPatchIndex(site);
  if (!index) return fail(index.error());

  PublishSummary sum;
  // The release directory is releases/<channel>/<version> under the site.
  sum.packaged = site.release(opts.channel, opts.version);
  std::error_code ec;
  fs::create_directories(sum.packaged, ec);
  if (ec) return fail(pathError("mkdir", sum.packaged, ec));
  const fs::path archive = sum.packaged / "data.zip";
  fs::path staging = archive;
  staging += ".tmp";
  // Removes data.zip.tmp on every way out of publish; after the rename below that path no longer
  // exists and the removal does nothing.
  struct RemoveStaging {
    fs::path p;
    ~RemoveStaging() {
      std::error_code ignored;
      fs::remove(p, ignored);
    }
  } removeStaging{staging};

  Manifest m;
  m.Schema = 1;
  m.Version = opts.version;
  m.Channel = opts.channel;
  std::int64_t total = 0;
  for (const Source& s : *files) total += s.size;

  {
    auto writer = ZipWriter::create(staging);
    if (!writer) return fail(writer.error());
    // Files are read, hashed, stored, patched and compressed ahead on worker threads; the
    // archive takes them in name order. The window bounds how many are held at once.
    const std::size_t window = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    std::deque<std::future<Result<Prepared>>> pending;
    std::size_t next = 0;
    // A static empty list gives files with no earlier versions a base list that outlives the
    // worker holding a reference to it.
    static const std::vector<Base> kNoBases;
    // The workers read the index as it was read from the site; what they learn is kept apart
    // and joins the index once they are all done.
    std::vector<std::pair<std::string, PatchRecord>> learned;
    // Each worker holds references to its Source, its base list, the site and the index. This is
    // why every failing return below first waits for the pending futures, and why learned records
    // join the index only after all workers finish.
    auto launch = [&] {
      const Source& s = (*files)[next++];
      auto b = bases->find(s.name);
      const std::vector<Base>& list = b == bases->end() ? kNoBases : b->second;
      pending.push_back(std::async(std::launch::async, [&site, &s, &list, &index] {
        return prepare(site, s, list, *index);
      }));
    };
    progress.start("publish " + opts.version, total);
    // Launches happen in index order, so the oldest pending future is always file i; each pass
    // tops the window up, then takes that future.
    for (std::size_t i = 0; i < files->size(); ++i) {
      while (next < files->size() && pending.size() < window) launch();
      Result<Prepared> p = pending.front().get();
      pending.pop_front();
      if (!p) {
        // Waiting lets the remaining workers stop using references to this function's locals
        // before it returns.
        for (auto& f : pending) f.wait();
        return fail(p.error());
      }
      if (auto r = writer->write(p->entry); !r) {
        for (auto& f : pending) f.wait();
        return fail(r.error());
      }
      const Source& s = (*files)[i];
      sum.objectsWritten += p->objectWritten ? 1 : 0;
      sum.patchesWritten += p->patchesWritten;
      sum.deltas += static_cast<std::int64_t>(p->file.Deltas.size());
      for (auto& l : p->learned) learned.push_back(std::move(l));
      m.Files.emplace(s.name, std::move(p->file));
      progress.advance(s.size, s.name);
    }
    if (auto r = writer->close(); !r) return fail(r.error());
    progress.finish();
    // Merging after all workers finish means no worker reads the index while it changes.
    for (auto& [key, rec] : learned) (*index)[key] = std::move(rec);
  }
  sum.files = static_cast<std::int64_t>(m.Files.size());
  sum.bytes = total;

  // What the updater will check, checked here first: the signed manifest and the archive.
  const std::string payload = manifestJSON(m);
  auto sig = ed25519Sign(*seed, asBytes(payload));
  if (!sig) return fail(sig.error());
  const Envelope env{base64Encode(asBytes(payload)), base64Encode(*sig)};
  // The signed payload goes through the same check the updater applies, for this channel and key.
  if (auto r = verify(env.Payload, env.Signature, *pub, opts.channel); !r) return fail(r.error());
  const std::string document = envelopeJSON(env);
  // A manifest document larger than the service serves would be unusable, so it is refused before
  // anything becomes visible.
  if (document.size() > kMaxManifestDocument) return fail("manifest is too large to be served");
  if (auto r = validateArchive(staging, m); !r) return fail(wrap("packaged release", r.error()));

  // The archive, release.json, the version list and the patch index all come before the channel
  // manifest.
  fs::rename(staging, archive, ec);
  if (ec) return fail(pathError("rename", archive, ec));
  if (auto r = writeWhole(sum.packaged / "release.json", document); !r) return fail(r.error());
  // Appending makes this version the newest for the next publish's earlierVersions.
  versions->push_back(opts.version);
  if (auto r = writeWhole(site.versions(opts.channel), versionsText(*versions)); !r)
    return fail(r.error());
  if (auto r = writePatchIndex(site, *index); !r) return fail(r.error());
  // Last: from here on the updater sees the release.
  if (auto r = writeWhole(site.manifest(opts.channel), document); !r) return fail(r.error());
  return sum;
}

} // namespace varnok::release
