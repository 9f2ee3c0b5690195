// The fixture of the standalone-command tests: a configuration pointing at the relay peer,
// the program run with it, and what the peer and the pairing files show afterwards.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/files.h"
#include "core/json.h"
#include "testing/peer.h"
#include "testing/process.h"
#include "testing/testing.h"

namespace quilo::cmd {

inline const std::string kWaiting = "Ожидание телефона…\n";

class Standalone : public ::testing::Test {
 protected:
  Standalone() {
    peer.control("POST", "config",
                 {{"pairing_ttl", 300}, {"pairing_codes", core::json::Value::array()}});
    writeConfig(peer.url());
  }

  // A configuration with the relay URL, server name SRV and the pairing files in dir/users.
  void writeConfig(const std::string& relay, const std::string& extra = "") {
    testing::WriteFile(core::ToPath(configPath),
                       "{\"relay_url\": \"" + relay + "\", \"server_name\": \"SRV\", " +
                           "\"state_dir\": " + core::json::Dump(usersDir) + extra + "}");
  }

  std::vector<std::string> withConfig(const std::vector<std::string>& args) const {
    std::vector<std::string> all = {"-config", configPath};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
  // Runs the program to its end with standard input closed. The arguments reach it as
  // Unicode on Windows too (a shell command line would pass them in the ANSI code page).
  testing::Ran quilo(const std::vector<std::string>& args) const { return start(args)->Wait(); }
  std::unique_ptr<testing::Process> start(const std::vector<std::string>& args) const {
    return std::make_unique<testing::Process>(testing::BinPath("quilo"), withConfig(args));
  }

  core::json::Value control(const std::string& method, const std::string& path,
                            const core::json::Value& body = nullptr) const {
    return peer.control(method, path, body);
  }
  size_t requests(const std::string& endpoint) const {
    return control("GET", "requests?endpoint=" + endpoint)["requests"].size();
  }
  bool linkDeleted(const std::string& id) const {
    return control("GET", "links/" + id)["deleted"].get<bool>();
  }

  std::string userPath(const std::string& user) const { return usersDir + "/" + user + ".json"; }
  // The user's pairing file, or null when there is none.
  core::json::Value userFile(const std::string& user) const {
    auto text = core::ReadFile(userPath(user));
    if (!text) return nullptr;
    return *core::json::Parse(*text);
  }
  // A phone linked on the peer and written into the user's pairing file.
  core::json::Value addPhone(const std::string& user, const std::string& device) {
    auto link = control("POST", "links", {{"user", user}, {"device_name", device}});
    auto file = userFile(user);
    if (file.is_null()) file = {{"user", user}, {"devices", core::json::Value::array()}};
    file["devices"].push_back(link["enrollment"]);
    core::mkdirAll(usersDir);
    testing::WriteFile(core::ToPath(userPath(user)), core::json::Dump(file));
    return link;
  }

  testing::TempDir dir;
  testing::ScopedEnv sysroot{"QUILO_SYSROOT", dir.Join("sys")};
  testing::Peer peer{"relay"};
  std::string configPath = dir.Join("config.json");
  std::string usersDir = dir.Join("users");
};

}  // namespace quilo::cmd
