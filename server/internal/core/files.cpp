#include "core/files.h"

#include <filesystem>
#include <mutex>
#include <random>

#include "core/files_os.h"
#include "core/format.h"

namespace quilo::core {
namespace {

// A random decimal for temporary names; uniqueness comes from the exclusive create, the
// randomness only keeps retries rare.
std::string randomDecimal() {
  static std::mutex mu;
  static std::mt19937 gen = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937(seq);
  }();
  std::lock_guard lock(mu);
  return std::to_string(static_cast<uint32_t>(gen()));
}

bool isDir(std::string_view path) {
  std::error_code ec;
  return std::filesystem::is_directory(ToPath(path), ec);
}

bool exists(std::string_view path) {
  std::error_code ec;
  return std::filesystem::exists(ToPath(path), ec);
}

}  // namespace

Error OSError(uint32_t code) {
  Error base = Error::Typed(fileos::errorText(code), OSErrorCode{code});
  if (fileos::isNotExist(code)) return Error::Wrapping(base.Message(), {base, ErrNotExist});
  return base;
}

Error PathError(std::string_view op, std::string_view path, uint32_t code) {
  return PathError(op, path, OSError(code));
}

Error PathError(std::string_view op, std::string_view path, const Error& cause) {
  return Errorf("%s %s: %w", op, path, cause);
}

Result<std::string> ReadFile(std::string_view path) {
  std::string p(path);
  fileos::File f;
  if (uint32_t code = fileos::openRead(p, f)) return Fail(PathError("open", p, code));
  std::string data;
  if (uint32_t code = fileos::readToEnd(f, data)) return Fail(PathError("read", p, code));
  return data;
}

Result<std::string> ReadFile(std::string_view path, FileIdentity& identity) {
  std::string p(path);
  fileos::File f;
  if (uint32_t code = fileos::openRead(p, f)) return Fail(PathError("open", p, code));
  if (uint32_t code = fileos::identify(f, identity)) return Fail(PathError("stat", p, code));
  std::string data;
  if (uint32_t code = fileos::readToEnd(f, data)) return Fail(PathError("read", p, code));
  return data;
}

Result<FileIdentity> StatFile(std::string_view path) {
  std::string p(path);
  fileos::File f;
  if (uint32_t code = fileos::openRead(p, f)) return Fail(PathError("open", p, code));
  FileIdentity id;
  if (uint32_t code = fileos::identify(f, id)) return Fail(PathError("stat", p, code));
  return id;
}

Result<std::vector<std::string>> ReadDirNames(std::string_view path) {
  std::string p(path);
  std::vector<std::string> names;
  bool openFailed = false;
  if (uint32_t code = fileos::listDir(p, names, openFailed))
    return Fail(PathError(openFailed ? "open" : "readdirent", p, code));
  return names;
}

Result<void> RemovePath(std::string_view path) {
  std::string p(path);
  if (uint32_t code = fileos::removePath(p)) return Fail(PathError("remove", p, code));
  return {};
}

Result<void> mkdirAll(std::string_view path, uint32_t mode) {
  std::string p(path);
  if (isDir(p)) return {};
  if (exists(p)) {
    if (isDir(p)) return {};  // made by another creator between the two looks
    return Fail(PathError("mkdir", p, Error("not a directory")));
  }
  // Make sure the parent exists, then create this folder.
  size_t i = p.size();
  while (i > 0 && fileos::isPathSeparator(p[i - 1])) --i;
  size_t j = i;
  while (j > 0 && !fileos::isPathSeparator(p[j - 1])) --j;
  if (j > 1) {
    if (auto r = mkdirAll(fileos::fixRootDirectory(p.substr(0, j - 1)), mode); !r) return r;
  }
  if (uint32_t code = fileos::makeDir(p, mode)) {
    // Another creator may have won the race, which is success too.
    if (isDir(p)) return {};
    return Fail(PathError("mkdir", p, code));
  }
  return {};
}

Result<void> writeFileAtomic(std::string_view path, std::string_view data, uint32_t mode) {
  auto tmp = TempFile::Create(DirName(path), ".quilo-", mode);
  if (!tmp) return Fail(tmp.error());
  if (auto r = tmp->Write(data); !r) return r;
  return tmp->Commit(path);
}

Result<TempFile> TempFile::Create(std::string_view dir, std::string_view prefix, uint32_t mode) {
  std::string base(dir);
  if (base.empty()) base = ".";
  if (!fileos::isPathSeparator(base.back())) base += fileos::separator();
  fileos::File f;
  std::string name;
  for (int attempt = 0;; ++attempt) {
    name = base + std::string(prefix) + randomDecimal();
    uint32_t code = fileos::createNew(name, f);
    if (code == 0) break;
    if (!fileos::isExist(code) || attempt >= 10000) return Fail(PathError("open", name, code));
  }
  TempFile t;
  t.path_ = name;
  t.handle_ = f.Release();
  fileos::File view;
  view.Handle() = t.handle_;
  uint32_t code = fileos::setMode(view, mode);
  view.Release();
  if (code) return Fail(PathError("chmod", name, code));
  return t;
}

TempFile::~TempFile() { discard(); }

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(other.handle_), committed_(other.committed_) {
  other.path_.clear();
  other.handle_ = -1;
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    handle_ = other.handle_;
    committed_ = other.committed_;
    other.path_.clear();
    other.handle_ = -1;
  }
  return *this;
}

void TempFile::discard() {
  (void)Close();
  if (!path_.empty() && !committed_) fileos::removeFile(path_);
  path_.clear();
}

Result<void> TempFile::Write(std::string_view data) {
  if (handle_ == -1) return Fail(PathError("write", path_, Error("file already closed")));
  fileos::File view;
  view.Handle() = handle_;
  uint32_t code = fileos::writeAll(view, data);
  view.Release();
  if (code) return Fail(PathError("write", path_, code));
  return {};
}

Result<void> TempFile::Close() {
  if (handle_ == -1) return {};
  fileos::File f;
  f.Handle() = handle_;
  handle_ = -1;
  if (uint32_t code = f.Close()) return Fail(PathError("close", path_, code));
  return {};
}

Result<void> TempFile::Commit(std::string_view dest) {
  if (auto r = Close(); !r) return r;
  std::string target(dest);
  if (uint32_t code = fileos::renameReplace(path_, target))
    return Fail(Errorf("rename %s %s: %w", path_, target, OSError(code)));
  committed_ = true;
  return {};
}

LockedFile::~LockedFile() { (void)Close(); }

LockedFile::LockedFile(LockedFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(other.handle_) {
  other.handle_ = -1;
}

LockedFile& LockedFile::operator=(LockedFile&& other) noexcept {
  if (this != &other) {
    (void)Close();
    path_ = std::move(other.path_);
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

bool LockedFile::IsOpen() const { return handle_ != -1; }

Result<std::string> LockedFile::ReadAll() {
  if (uint32_t code = fileos::seekStart(handle_)) return Fail(PathError("seek", path_, code));
  fileos::File view;
  view.Handle() = handle_;
  std::string data;
  uint32_t code = fileos::readToEnd(view, data);
  view.Release();
  if (code) return Fail(PathError("read", path_, code));
  return data;
}

Result<size_t> LockedFile::ReadAt(uint64_t offset, std::span<char> buf) {
  if (uint32_t code = fileos::seekTo(handle_, offset)) return Fail(PathError("seek", path_, code));
  size_t got = 0;
  if (uint32_t code = fileos::readSome(handle_, buf.data(), buf.size(), got))
    return Fail(PathError("read", path_, code));
  return got;
}

Result<void> LockedFile::WriteAll(std::string_view data) {
  if (uint32_t code = fileos::truncateFile(handle_))
    return Fail(PathError("truncate", path_, code));
  return Append(data);
}

Result<void> LockedFile::Append(std::string_view data) {
  if (uint32_t code = fileos::seekEnd(handle_)) return Fail(PathError("seek", path_, code));
  fileos::File view;
  view.Handle() = handle_;
  uint32_t code = fileos::writeAll(view, data);
  view.Release();
  if (code) return Fail(PathError("write", path_, code));
  return {};
}

Result<void> LockedFile::Sync() {
  if (uint32_t code = fileos::syncFile(handle_)) return Fail(PathError("sync", path_, code));
  return {};
}

Result<void> LockedFile::Close() {
  if (handle_ == -1) return {};
  fileos::File f;
  f.Handle() = handle_;
  handle_ = -1;
  fileos::unlockFirstByte(f.Handle());
  if (uint32_t code = f.Close()) return Fail(PathError("close", path_, code));
  return {};
}

Result<LockedFile> lockFile(std::string_view path) { return lockFileImpl(path, true); }
Result<LockedFile> tryLockFile(std::string_view path) { return lockFileImpl(path, false); }

}  // namespace quilo::core
