// The doctor's machine-readable report (`quilo doctor -json`): the counts of failures and
// warnings, each failure with its fixed key and its text, and the version of the program that
// wrote it. The update engine compares the reports from before and after an installation by
// the failures' keys.
//
//   {"fail":1,"warn":0,"failures":[{"key":"service","text":"служба «Quilo ID» не запущена "}],
//    "version":"0.3.0"}
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"

namespace quilo::setup {

struct Finding {
  std::string Key;  // config, service, pipe, dll, dll-file, dll-pe, bundle, bundle-age
  std::string Text;

  template <class F, class S>
  static void Fields(F& f, S& s) {
    f("key", s.Key);
    f("text", s.Text);
  }
  bool operator==(const Finding&) const = default;
};

struct Report {
  int64_t Fail = 0;
  int64_t Warn = 0;
  std::vector<Finding> Failures;  // in the order found; [] when there are none
  std::string Version;

  template <class F, class S>
  static void Fields(F& f, S& s) {
    f("fail", s.Fail);
    f("warn", s.Warn);
    f("failures", s.Failures);
    f("version", s.Version);
  }
};

}  // namespace quilo::setup
