// The Windows Installer as the engine's installer: msiexec installs or reinstalls a package
// silently, never restarts the machine, and keeps a verbose log beside the package, whose
// telling lines go into the error when the installation fails.
#include <chrono>

#include "core/files.h"
#include "core/format.h"
#include "core/strings.h"
#include "core/utf8.h"
#include "platform/process.h"
#include "update/internal.h"

namespace quilo::update {
namespace {

constexpr std::chrono::seconds kInstallLimit{900};
constexpr size_t kMaxExcerpt = 600;

class msiInstaller : public Installer {
 public:
  std::string Format() const override { return "msi"; }

  core::Result<> Install(const core::Context& parent, const std::string& pkg) override {
    core::Context ctx = parent.WithTimeout(kInstallLimit);
    std::string log = pkg + ".log";
    // The log of an earlier installation of this package goes first: when msiexec cannot
    // start, its lines would pass for the reasons of this failure.
    (void)core::RemovePath(log);
    platform::Command cmd;
    cmd.Program = "msiexec";
    cmd.Args = {
        "/i",   pkg, "/qn", "/norestart", "REINSTALLMODE=amus", "MSIRESTARTMANAGERCONTROL=Disable",
        "/l*v", log};
    auto ran = platform::Run(ctx, cmd);
    std::optional<core::Error> err;
    if (!ran)
      err = ran.error();
    else if (ran->Code != 0 && ran->Code != 3010)  // 3010: done, restart required
      err = ran->Err();
    if (!err) return {};
    return core::Fail(core::Errorf("msiexec: %v (журнал %s): %s", *err, log, msiLogTail(log)));
  }
};

bool telling(std::string_view line) {
  return line.find("Return value 3") != std::string_view::npos ||
         line.find("Error ") != std::string_view::npos ||
         line.find("returning ") != std::string_view::npos;
}

}  // namespace

std::shared_ptr<Installer> MSIInstaller() { return std::make_shared<msiInstaller>(); }

std::string msiLogTail(const std::string& logPath) {
  auto raw = core::ReadFile(logPath);
  if (!raw) return "";
  std::string text;
  if (raw->size() >= 2 && static_cast<unsigned char>((*raw)[0]) == 0xFF &&
      static_cast<unsigned char>((*raw)[1]) == 0xFE) {
    std::u16string units;
    for (size_t i = 2; i + 1 < raw->size(); i += 2)
      units.push_back(static_cast<char16_t>(static_cast<unsigned char>((*raw)[i]) |
                                            static_cast<unsigned char>((*raw)[i + 1]) << 8));
    text = core::FromUTF16(units);
  } else {
    text = std::move(*raw);
  }
  std::erase(text, '\r');
  std::vector<std::string> lines = core::Split(text, '\n');
  std::vector<std::string> kept;
  for (const std::string& l : lines)
    if (telling(l)) kept.emplace_back(core::TrimSpace(l));
  if (kept.empty() && lines.size() > 3) kept.assign(lines.end() - 3, lines.end());
  std::string out = join(kept, "; ");
  if (out.size() > kMaxExcerpt) out = out.substr(out.size() - kMaxExcerpt);
  return out;
}

}  // namespace quilo::update
