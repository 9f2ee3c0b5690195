#include "testing/process.h"

namespace quilo::testing {

Process::Process(const std::string& program, const std::vector<std::string>& args)
    : os_(OSProcess::Start(program, args)) {
  errReader_ = std::thread([this] {
    char buf[4096];
    for (size_t n; (n = os_->ReadErr(buf, sizeof buf)) > 0;) err_.append(buf, n);
  });
}

Process::~Process() {
  if (!waited_) {
    os_->Kill();
    Wait();
  }
}

std::string Process::ReadUntil(std::string_view marker) {
  char buf[4096];
  while (out_.find(marker) == std::string::npos) {
    size_t n = os_->ReadOut(buf, sizeof buf);
    if (n == 0) break;
    out_.append(buf, n);
  }
  return out_;
}

Ran Process::Wait() {
  os_->CloseIn();
  char buf[4096];
  for (size_t n; (n = os_->ReadOut(buf, sizeof buf)) > 0;) out_.append(buf, n);
  if (errReader_.joinable()) errReader_.join();
  Ran r;
  r.code = os_->Wait();
  r.out = out_;
  r.err = err_;
  waited_ = true;
  return r;
}

}  // namespace quilo::testing
