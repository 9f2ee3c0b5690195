// The signed release manifest of the agent, and the update records that travel with the
// portal's policy: the update policy, its maintenance window, and the report of an update
// attempt. A manifest is trusted only when one of the given release keys verifies it under a
// label of its own, so no other signed document can pass as a release.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "protocol/signed.h"

namespace quilo::protocol {

inline constexpr std::string_view kReleaseSignedLabel = "quilo-release/v1";
inline constexpr std::string_view kReleaseProduct = "quilo-agent";
inline constexpr std::string_view kReleaseChannel = "stable";
inline constexpr int64_t kMaxPackageSize = 268435456;  // 256 MiB

struct ReleaseFile {
  std::string OS;      // "linux" or "windows"
  std::string Arch;    // "amd64" or "arm64"
  std::string Format;  // "deb", "rpm", "tar" (linux) or "msi" (windows)
  std::string Path;    // relative to the repository base, forward slashes
  int64_t Size = 0;    // exact size in bytes
  std::string SHA256;  // 64 lower-case hexadecimal digits

  template <class F, class S>
  static void Fields(F& f, S& s) {
    f("os", s.OS);
    f("arch", s.Arch);
    f("format", s.Format);
    f("path", s.Path);
    f("size", s.Size);
    f("sha256", s.SHA256);
  }

  // Checks platform, architecture, path, size and digest, in that order.
  core::Result<> validate() const;
};

struct Release {
  std::string Product;
  std::string Channel;
  std::string Version;
  int64_t Seq = 0;
  int64_t ReleasedAt = 0;
  std::string MinVersion;  // lowest version that may update to this one automatically
  std::string Notes;
  std::vector<ReleaseFile> Files;

  template <class F, class S>
  static void Fields(F& f, S& s) {
    f("product", s.Product);
    f("channel", s.Channel);
    f("version", s.Version);
    f("seq", s.Seq);
    f("released_at", s.ReleasedAt);
    f("min_version", s.MinVersion, core::json::omitempty);
    f("notes", s.Notes, core::json::omitempty);
    f("files", s.Files);
  }

  core::Result<> Validate() const;

  // The first file for exactly this os, arch and format.
  std::optional<ReleaseFile> File(std::string_view os, std::string_view arch,
                                  std::string_view format) const;
};

// Verifies a manifest envelope under the first key of keys that accepts it (keys that are not
// 32 bytes are skipped), decodes and validates the release.
core::Result<Release> OpenRelease(const SignedDoc& envelope, const std::vector<std::string>& keys);

// A release signing key from its standard Base64 text (32 bytes).
core::Result<std::string> ParseReleaseKey(std::string_view text);

// "agent/releases/<version>/manifest.json", or the stable channel's manifest for "".
std::string ReleaseManifestPath(std::string_view version);

// A weekly maintenance window in local time.
struct UpdateWindow {
  // Any 64-bit value decodes; Open judges it (bits past Saturday name no day, minutes past the
  // day's last never come), so a strange window closes only itself, not the bundle.
  int64_t Days = 0;   // bit i: the window opens on weekday i (0 = Sunday)
  int64_t Start = 0;  // minutes after local midnight
  int64_t End = 0;    // exclusive; End <= Start runs over midnight into the next day

  template <class F, class S>
  static void Fields(F& f, S& s) {
    f("days", s.Days);
    f("start", s.Start);
    f("end", s.End);
  }

  // Whether the window is open at t (Unix seconds) in the machine's local time zone.
  bool Open(int64_t t) const;
};

// An absent window is always open.
inline bool Open(const std::optional<UpdateWindow>& window, int64_t t) {
  return !window || window->Open(t);
}

// The update section of the portal's policy.
struct UpdatePolicy {
  std::string Version;  // target version; empty: wait for the pilot servers
  int64_t NotBefore = 0;
  std::optional<UpdateWindow> Window;
  std::string Source;  // repository base URL; empty for the default

  template <class F, class S>
  static void Fields(F& f, S& s) {
    f("version", s.Version, core::json::omitempty);
    f("not_before", s.NotBefore, core::json::omitempty);
    f("window", s.Window, core::json::omitempty);
    f("source", s.Source);
  }
};

// The outcome of an update attempt, sent to the portal.
struct UpdateReport {
  std::string From;
  std::string To;
  std::string State;  // "ok", "failed" or "rolled_back"
  std::string Error;
  int64_t Time = 0;

  template <class F, class S>
  static void Fields(F& f, S& s) {
    f("from", s.From);
    f("to", s.To);
    f("state", s.State);
    f("error", s.Error, core::json::omitempty);
    f("time", s.Time);
  }
};

}  // namespace quilo::protocol
