/*
 * Lays out a site on disk and reads and writes its shared lists. Site maps its root to fixed
 * paths: content objects named by hash under downloads/updates/objects, one manifest per channel,
 * per-channel release directories with a versions.txt, and one patch index for all channels. The
 * list readers treat a missing file as empty, and each write here goes through writeWhole, which
 * writes a temporary file beside the target and renames it over the target.
 */
#include "tools/varnok-release/site.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <sstream>
#include <system_error>

#include "common/encoding.hpp"
#include "common/file_platform.hpp"
#include "common/files.hpp"

namespace varnok::release {

namespace fs = std::filesystem;

namespace {

// Caps reads of versions.txt and patches.txt at 64 MiB.
constexpr std::int64_t kListLimit = 64 << 20;

Result<> makeDirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(pathError("mkdir", dir, ec));
  return {};
}

} // namespace

// Only these two channel names are accepted.
bool validChannel(std::string_view channel) {
  return channel == "stable" || channel == "stable-full";
}

fs::path Site::objects() const { return root / "downloads" / "updates" / "objects"; }
fs::path Site::object(std::string_view sha256) const { return objects() / std::string(sha256); }
fs::path Site::manifest(std::string_view channel) const {
  return root / "downloads" / "updates" / (std::string(channel) + ".json");
}
fs::path Site::releases(std::string_view channel) const {
  return root / "releases" / std::string(channel);
}
fs::path Site::release(std::string_view channel, std::string_view version) const {
  return releases(channel) / std::string(version);
}
fs::path Site::versions(std::string_view channel) const {
  return releases(channel) / "versions.txt";
}
fs::path Site::patchIndex() const { return root / "releases" / "patches.txt"; }

// Keeps the file's line order and skips blank lines.
Result<std::vector<std::string>> Site::publishedVersions(std::string_view channel) const {
  std::vector<std::string> out;
  const fs::path list = versions(channel);
  std::error_code ec;
  if (!fs::exists(list, ec)) return out;
  auto text = readFile(list, kListLimit);
  if (!text) return fail(text.error());
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

Result<Manifest> Site::publishedManifest(std::string_view channel, std::string_view version) const {
  const fs::path path = release(channel, version) / "release.json";
  auto env = readEnvelope(path);
  if (!env) return fail(env.error());
  auto payload = base64Decode(env->Payload);
  if (!payload) return fail(wrap(pathString(path), payload.error()));
  auto m = decodeManifest(asText(*payload));
  if (!m) return fail(wrap(pathString(path), m.error()));
  return m;
}

// Returns false without writing when a regular file of the same size already holds that name; only
// type and size are checked, and a link at the path does not count.
Result<bool> Site::putObject(std::string_view sha256, std::string_view content) const {
  const fs::path path = object(sha256);
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  if (!ec && st.type() == fs::file_type::regular && fs::file_size(path, ec) == content.size() &&
      !ec)
    return false;
  if (auto r = makeDirs(objects()); !r) return fail(r.error());
  if (auto r = writeWhole(path, content); !r) return fail(r.error());
  return true;
}

// Each line is "<key> <hash> <size>", where "-" stands for an empty hash: "a:b - 0" records that
// pair as having no patch. Lines that do not parse are skipped, and a repeated key keeps its last
// line.
Result<PatchIndex> readPatchIndex(const Site& site) {
  PatchIndex index;
  std::error_code ec;
  if (!fs::exists(site.patchIndex(), ec)) return index;
  auto text = readFile(site.patchIndex(), kListLimit);
  if (!text) return fail(text.error());
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string key, sha;
    std::int64_t size = 0;
    if (!(fields >> key >> sha >> size)) continue;
    index[key] = PatchRecord{sha == "-" ? std::string() : sha, size};
  }
  return index;
}

// The map is written in key order, one line per record, with an empty hash written as "-".
Result<> writePatchIndex(const Site& site, const PatchIndex& index) {
  std::string text;
  for (const auto& [key, rec] : index)
    text += key + " " + (rec.sha256.empty() ? std::string("-") : rec.sha256) + " " +
            std::to_string(rec.size) + "\n";
  if (auto r = makeDirs(site.patchIndex().parent_path()); !r) return r;
  return writeWhole(site.patchIndex(), text);
}

Result<> writeWhole(const fs::path& path, std::string_view bytes) {
  fs::path tmp = path;
  // A random suffix keeps two writers of the same target from sharing a temporary file.
  tmp += ".tmp-" + std::to_string(randomUint64());
  // errno is cleared so a failed open reports its own error.
  errno = 0;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(platform::openFile(tmp, "wb"), &std::fclose);
  if (!f) return fail(pathError("create", tmp, lastErrno()));
  const bool wrote = std::fwrite(bytes.data(), 1, bytes.size(), f.get()) == bytes.size() &&
                     std::fflush(f.get()) == 0;
  // The error is taken before fclose, which could change errno.
  const auto err = lastErrno();
  // release() hands the stream to fclose here so the unique_ptr does not close it again.
  const bool closed = std::fclose(f.release()) == 0;
  std::error_code ec;
  if (!wrote || !closed) {
    fs::remove(tmp, ec);
    return fail(pathError("write", tmp, err));
  }
  // The rename replaces any existing target as a whole; a failure leaves the old file and removes
  // the temporary one.
  fs::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return fail(pathError("rename", path, ec));
  }
  return {};
}

} // namespace varnok::release
