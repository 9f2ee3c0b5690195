// The dispatcher through the real program: usage, exit codes, configuration errors.
#include <gtest/gtest.h>

#include "core/files.h"
#include "quilo/cmd_test_fixture.h"

namespace quilo::cmd {
namespace {

class Dispatch : public CommandTest {
 protected:
  std::string writeConfig(std::string_view name, std::string_view text) {
    std::string p = dir.Join(name);
    testing::WriteFile(core::ToPath(p), text);
    return p;
  }
};

TEST_F(Dispatch, VersionAndAuthNeedNoConfiguration) {
  auto v = quilo({"version"});
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.out, "quilo 0.3.0\n");
  auto a = quilo({"auth"});
  EXPECT_EQ(a.code, 2);
  EXPECT_EQ(a.err, "quilo auth — для PAM на Linux; на Windows вход проверяет служба «Quilo ID»\n");
}

TEST_F(Dispatch, UsageCases) {
  for (const Args& args : {Args{}, Args{"-config", "x.json"}, Args{"-h"}, Args{"--help"}}) {
    auto r = quilo(args);
    EXPECT_EQ(r.code, 2) << args.size();
    EXPECT_EQ(r.err, usageText());
    EXPECT_EQ(r.out, "");
  }
  auto bad = quilo({"-bogus", "version"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_TRUE(bad.err.starts_with("flag provided but not defined: -bogus\n")) << bad.err;
  EXPECT_TRUE(bad.err.ends_with(usageText()));
  auto noValue = quilo({"-config"});
  EXPECT_EQ(noValue.code, 2);
  EXPECT_TRUE(noValue.err.starts_with("flag needs an argument: -config\n")) << noValue.err;
}

TEST_F(Dispatch, UsageTextLayout) {
  const std::string& u = usageText();
  EXPECT_TRUE(u.starts_with("Использование: quilo [-config путь] <команда> [аргументы]\n\n"));
  EXPECT_NE(u.find("\n  sync                                    забрать изменения"), std::string::npos);
  EXPECT_NE(u.find("[--safe-mode-bypass=false]\n" + std::string(42, ' ') + "включить плитку"),
            std::string::npos);
  EXPECT_NE(u.find("\n  join URL --token T [--name ИМЯ]         подключить"), std::string::npos);
  EXPECT_TRUE(u.ends_with("  version                                 версия\n"));
}

TEST_F(Dispatch, ConfigurationErrorsAndUnknownWords) {
  const std::string hint = "\nСоздайте конфиг: quilo init -relay https://…\n";
  std::string missing = dir.Join("missing.json");
  auto noConfig = quilo({"-config", missing, "frobnicate"});
  EXPECT_EQ(noConfig.code, 1);
  EXPECT_TRUE(noConfig.err.starts_with("quilo: ")) << noConfig.err;
  EXPECT_NE(noConfig.err.find("missing.json"), std::string::npos);
  EXPECT_TRUE(noConfig.err.ends_with(hint)) << noConfig.err;

  std::string good = writeConfig("good.json", R"({"relay_url":"https://relay.example.com"})");
  auto unknown = quilo({"--config=" + good, "frobnicate"});
  EXPECT_EQ(unknown.code, 2);
  EXPECT_EQ(unknown.err, usageText());

  auto invalid = quilo({"-config", writeConfig("bad.json", R"({"relay_url":"https://r","offline":"x"})"), "list"});
  EXPECT_EQ(invalid.code, 1);
  EXPECT_EQ(invalid.err, "quilo: " + dir.Join("bad.json") +
                             ": offline must be challenge, deny or password" + hint);
}

TEST_F(Dispatch, PortalRefusesPairAndInvite) {
  std::string standalone = writeConfig("s.json", R"({"relay_url":"https://r"})");
  auto invite = quilo({"-config", standalone, "invite"});
  EXPECT_EQ(invite.code, 1);
  EXPECT_EQ(invite.err, "quilo: на Windows телефон привязывают в портале или командой quilo pair <user>\n");

  std::string portal = writeConfig(
      "p.json", R"({"relay_url":"https://r","portal":{"url":"https://portal.example.com"}})");
  for (const char* word : {"pair", "invite"}) {
    auto r = quilo({"-config", portal, word, "alice"});
    EXPECT_EQ(r.code, 1) << word;
    EXPECT_EQ(r.err, "quilo: сервер подключён к порталу https://portal.example.com: телефоны "
                     "привязывают по приглашению из портала, ручные привязки на сервере не действуют\n");
  }
}

TEST_F(Dispatch, ConfigPathFromEnvironmentWithLegacyFallback) {
  std::string good = writeConfig("env.json", R"({"relay_url":"https://r"})");
  {
    testing::ScopedEnv legacy("BELVORIN_CONFIG", good);
    auto r = quilo({"frobnicate"});
    EXPECT_EQ(r.code, 2) << r.err;  // the legacy variable's configuration loaded
  }
  {
    testing::ScopedEnv empty("QUILO_CONFIG", "");
    testing::ScopedEnv legacy("BELVORIN_CONFIG", good);
    auto r = quilo({"frobnicate"});
    EXPECT_EQ(r.code, 1);  // empty but defined: the default path, which has no file
    EXPECT_NE(r.err.find("config.json"), std::string::npos) << r.err;
  }
  {
    testing::ScopedEnv current("QUILO_CONFIG", good);
    EXPECT_EQ(quilo({"frobnicate"}).code, 2);
  }
}

TEST_F(Dispatch, GlobalOptionAfterCommandBelongsToCommand) {
  std::string good = writeConfig("c.json", R"({"relay_url":"https://r"})");
  // After the command word, -config is the command's own argument; without a configuration
  // the default path is tried and fails.
  auto r = quilo({"list", "-config", good});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.ends_with("\nСоздайте конфиг: quilo init -relay https://…\n")) << r.err;
}

}  // namespace
}  // namespace quilo::cmd
