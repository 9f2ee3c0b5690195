#include <filesystem>
#include <fstream>

#include "core/encoding.h"
#include "core/files.h"
#include "core/format.h"
#include "core/json.h"
#include "core/path.h"
#include "core/strings.h"
#include "protocol/crypto.h"
#include "protocol/transport.h"
#include "release/release.h"

namespace quilo::release {
namespace {

const char* const kMismatch = "файл не совпадает с манифестом выпуска";

// Writes the body of a package into a temporary file and its digest at the same time. The
// stated length is checked against the manifest before anything is written; the first
// failure is kept, so that the download reports it rather than the transport's wrapping.
class packageSink : public platform::BodySink {
 public:
  packageSink(const protocol::ReleaseFile& file, std::string dir)
      : file_(file), dir_(std::move(dir)) {}

  bool Accept(const platform::HttpResponse& head) override {
    if (head.StatusCode != 200) return false;
    accepted_ = true;
    int64_t length = statedLength(head.Headers.Get("Content-Length"));
    if (length >= 1 && length != file_.Size)
      failure_ = core::Errorf("%s: размер %d, в манифесте %d", file_.Path, length, file_.Size);
    return true;
  }

  core::Result<> Write(std::string_view data) override {
    if (!failure_ && tmp_.Path().empty()) {
      if (auto r = open(); !r) failure_ = r.error();
    }
    if (!failure_) {
      hash_.Write(data);
      count_ += static_cast<int64_t>(data.size());
      if (auto r = tmp_.Write(data); !r) failure_ = core::Errorf("%s: %w", file_.Path, r.error());
    }
    if (failure_) return core::Fail(*failure_);
    return {};
  }

  // The destination folder and the temporary file in it.
  core::Result<> open() {
    if (auto r = core::mkdirAll(dir_, 0700); !r) return r;
    auto t = core::TempFile::Create(dir_, ".dl-", 0600);
    if (!t) return core::Fail(t.error());
    tmp_ = std::move(*t);
    return {};
  }

  // What a failed request means: the sink's own failure; a transport error while the body
  // was being copied, after the path; anything else as it is.
  core::Error explain(const core::Error& err) const {
    if (failure_) return *failure_;
    if (accepted_) return core::Errorf("%s: %w", file_.Path, err);
    return err;
  }

  core::TempFile& tmp() { return tmp_; }
  int64_t count() const { return count_; }
  std::string digest() const { return core::HexEncode(hash_.Sum()); }

 private:
  // A decimal Content-Length; 0 when absent or not a number.
  static int64_t statedLength(std::string_view text) {
    if (text.empty() || text.size() > 18) return 0;
    int64_t n = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return 0;
      n = n * 10 + (c - '0');
    }
    return n;
  }

  const protocol::ReleaseFile& file_;
  std::string dir_;
  bool accepted_ = false;
  std::optional<core::Error> failure_;
  core::TempFile tmp_;
  protocol::Sha256Stream hash_;
  int64_t count_ = 0;
};

}  // namespace

std::vector<std::string> Keys() {
  std::vector<std::string> keys;
  for (const char* text : {kBuiltinKeyText, kSecondKeyText}) {
    if (!text || !*text) continue;
    if (auto k = protocol::ParseReleaseKey(text)) keys.push_back(std::move(*k));
  }
  return keys;
}

core::Result<Source> NewSource(std::string_view base) {
  std::string raw(base.empty() ? kDefaultRepository : base);
  if (auto ok = protocol::CheckSecureURL(raw); !ok)
    return core::Fail(core::Errorf("источник обновлений: %w", ok.error()));
  return Source(std::string(core::TrimRight(raw, '/')),
                protocol::SecureClient(protocol::kReleaseTimeout));
}

std::string Source::url(std::string_view path) const { return Base + "/" + std::string(path); }

std::vector<std::string> Source::keys() const { return Keys ? *Keys : release::Keys(); }

core::Result<platform::HttpResponse> Source::get(const core::Context& ctx, std::string_view path,
                                                 size_t maxBody,
                                                 std::shared_ptr<platform::BodySink> sink) const {
  std::string u = url(path);
  auto req = platform::NewRequest("GET", u);
  if (!req) return core::Fail(req.error());
  req->Headers.Set("Cache-Control", "no-cache");
  req->MaxBody = maxBody;
  req->Sink = std::move(sink);
  auto resp = Client.Do(ctx, std::move(*req));
  if (!resp) return core::Fail(resp.error());
  if (resp->StatusCode != 200) return core::Fail(core::Errorf("%s: %s", u, resp->Status));
  return resp;
}

core::Result<Manifest> Source::Manifest(const core::Context& ctx, std::string_view version) const {
  auto resp = get(ctx, protocol::ReleaseManifestPath(version), kMaxManifest, nullptr);
  if (!resp) return core::Fail(resp.error());
  protocol::SignedDoc env;
  if (auto r = core::json::DecodeFirstInto(resp->Body, env); !r)
    return core::Fail(core::Errorf("манифест: %w", r.error()));
  auto rel = protocol::OpenRelease(env, keys());
  if (!rel) return core::Fail(rel.error());
  if (!version.empty() && rel->Version != version)
    return core::Fail(core::Errorf("манифест версии %s содержит выпуск %s", version, rel->Version));
  return release::Manifest{std::move(*rel), std::move(env)};
}

core::Result<> VerifyFile(const std::string& path, const protocol::ReleaseFile& file) {
  std::error_code ec;
  auto st = std::filesystem::status(core::ToPath(path), ec);
  if (ec) return core::Fail(core::PathError("stat", path, core::Error(ec.message())));
  if (!std::filesystem::is_regular_file(st) ||
      std::filesystem::file_size(core::ToPath(path), ec) != static_cast<uintmax_t>(file.Size) || ec)
    return core::Fail(kMismatch);
  std::ifstream in(core::ToPath(path), std::ios::binary);
  if (!in) return core::Fail(core::PathError("open", path, core::Error("cannot be read")));
  protocol::Sha256Stream hash;
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    hash.Write(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
  }
  if (in.bad()) return core::Fail(core::PathError("read", path, core::Error("I/O error")));
  if (core::HexEncode(hash.Sum()) != file.SHA256) return core::Fail(kMismatch);
  return {};
}

core::Result<> Source::Download(const core::Context& ctx, const std::string& dest,
                                const protocol::ReleaseFile& file) const {
  if (VerifyFile(dest, file)) return {};
  auto sink = std::make_shared<packageSink>(file, core::DirName(dest));
  auto resp = get(ctx, file.Path, static_cast<size_t>(file.Size) + 1, sink);
  if (!resp) return core::Fail(sink->explain(resp.error()));
  if (!resp->Sunk) {
    if (auto r = sink->open(); !r) return r;
  }
  if (auto r = sink->tmp().Close(); !r)
    return core::Fail(core::Errorf("%s: %w", file.Path, r.error()));
  if (sink->count() != file.Size)
    return core::Fail(
        core::Errorf("%s: получено %d байт, в манифесте %d", file.Path, sink->count(), file.Size));
  if (std::string d = sink->digest(); d != file.SHA256)
    return core::Fail(
        core::Errorf("%s: SHA-256 %s не совпадает с манифестом выпуска", file.Path, d));
  return sink->tmp().Commit(dest);
}

}  // namespace quilo::release
