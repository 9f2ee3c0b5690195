// The tile against a scripted service on the stand-in's pipe: what it sends, what it shows, and
// when it hands a credential to Windows.
#include <gtest/gtest.h>

#include <cstring>

#include "clsid.h"
#include "credential.h"
#include "fields.h"
#include "packing.h"
#include "test_fakes.h"
#include "test_service_posix.h"
#include "winsim/accounts.h"
#include "winsim/lsa.h"
#include "winsim/machine.h"

namespace credprov {
namespace {

using testing::FakeService;
using testing::HoldUntilHangUp;
using testing::Narrow;
using testing::ReadLine;
using testing::SendLine;
using testing::TakeText;

// Serves as a marker too: when no service runs, this text shows that an attempt got past the
// password check and stopped at the pipe.
constexpr char kNoService[] = "Служба Quilo ID не отвечает. Вход невозможен.";
constexpr char kModuleError[] = "Ошибка модуля входа Quilo ID.";

// What GetSerialization gave.
struct Finished {
  CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE response;
  CREDENTIAL_PROVIDER_STATUS_ICON icon;
  std::string message;
  std::vector<BYTE> block;
  // Keeps the package number, class id and size for later checks; Finish sets its byte pointer to
  // null after copying the bytes into block.
  CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION record{};
};

// One tile as the logon screen drives it.
class Tile {
 public:
  explicit Tile(CREDENTIAL_PROVIDER_USAGE_SCENARIO usage = CPUS_LOGON,
                std::u16string_view user = u"") {
    tile_ = NewObject<QuiloCredential>(usage, user);
    tile_->Advise(&events);
  }
  // UnAdvise comes first, so that the tile lets go of events while that member still exists. The
  // zero from Release proves that no other reference to the tile is left.
  ~Tile() {
    tile_->UnAdvise();
    EXPECT_EQ(tile_->Release(), 0u);
  }
  // With this operator, t->X calls the credential itself, while t.X calls a helper of this
  // wrapper.
  QuiloCredential* operator->() { return tile_; }

  // A string_view need not end in a zero, but SetStringValue takes a zero-terminated pointer,
  // hence the copy. A failing ASSERT here leaves only Type, and the test goes on.
  void Type(DWORD field, std::u16string_view text) {
    std::u16string s(text);
    ASSERT_EQ(tile_->SetStringValue(field, s.c_str()), S_OK);
  }
  // Runs one round of the conversation on the calling thread and returns when Connect does. Follow
  // it with Finish or Refusal, which ask for the outcome of that round.
  HRESULT Submit() { return tile_->Connect(&status); }
  Finished Finish() {
    Finished f;
    LPWSTR text = nullptr;
    EXPECT_EQ(tile_->GetSerialization(&f.response, &f.record, &text, &f.icon), S_OK);
    f.message = TakeText(text);
    if (f.record.rgbSerialization) {
      f.block.assign(f.record.rgbSerialization,
                     f.record.rgbSerialization + f.record.cbSerialization);
      // Plays the part of Windows, which owns the returned block and must free it. The bytes were
      // copied just above, and the null keeps record from pointing at freed memory.
      sys::TaskFree(f.record.rgbSerialization);
      f.record.rgbSerialization = nullptr;
    }
    return f;
  }
  // The message shown after a failed attempt.
  std::string Refusal() {
    // Calls GetSerialization itself, so use it in place of Finish, not after it.
    Finished f = Finish();
    EXPECT_EQ(f.response, CPGSR_NO_CREDENTIAL_FINISHED);
    EXPECT_EQ(f.icon, CPSI_ERROR);
    EXPECT_TRUE(f.block.empty());
    return f.message;
  }
  // Asks the tile for its current state, whereas events.states holds what the tile last pushed to
  // the screen. A test can check either side.
  CREDENTIAL_PROVIDER_FIELD_STATE State(DWORD field) {
    CREDENTIAL_PROVIDER_FIELD_STATE s;
    CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE i;
    EXPECT_EQ(tile_->GetFieldState(field, &s, &i), S_OK);
    return s;
  }

  // Both recorders are public because tests read the recorded calls, and set status.stop to cancel
  // a wait.
  testing::RecordingEvents events;
  testing::RecordingStatus status;

 private:
  QuiloCredential* tile_;
};

class TileTest : public testing::Sandboxed {
 protected:
  void SetUp() override {
    // These values come back in the expectations: PC01 as the domain part of "PC01\alice" in the
    // packed credential, and session 3 as the second number in "BEGIN 1 3 logon alice".
    ASSERT_TRUE(winsim::SetMachineFacts("PC01", "", 0u));
    ASSERT_TRUE(winsim::AddAccount("alice", "correct horse"));
    ::setenv("QUILO_SESSION", "3", 1);
  }
  // The environment belongs to the whole process, so the session number must not leak into later
  // tests.
  void TearDown() override { ::unsetenv("QUILO_SESSION"); }
  // A tile with alice's user name and password typed.
  void Fill(Tile& t, std::u16string_view user = u"alice") {
    t.Type(FieldUser, user);
    t.Type(FieldPassword, u"correct horse");
  }
};

// The packed credential's user, domain and password (protection undone).
struct Unpacked {
  std::string qualified, password;
  bool isProtected = false;
};
// UnpackLogon yields only the user, so the password is dug out of the raw block by hand. If the
// protection can't be undone, password stays empty and the caller's comparison fails.
Unpacked unpack(const std::vector<BYTE>& b) {
  Unpacked u;
  Text user;
  EXPECT_EQ(UnpackLogon(b.data(), static_cast<ULONG>(b.size()), user), S_OK);
  u.qualified = Narrow(user.view());
  // Both numbers are little-endian, and only their low 16 bits are read. The length counts bytes:
  // 0x1A 0x00 gives 26, so 13 UTF-16 units. The offset counts from the start of the block.
  size_t len = b[40] | (b[41] << 8), off = b[48] | (b[49] << 8);
  std::u16string pw(len / 2, u'\0');
  std::memcpy(pw.data(), b.data() + off, len);
  u.isProtected = winsim::IsCredentialProtected(pw);
  if (auto plain = winsim::UnprotectCredential(pw)) u.password = Narrow(*plain);
  return u;
}

TEST_F(TileTest, ApprovedLogonHandsTheCredentialToWindows) {
  FakeService service({ReadLine(), SendLine("INFO Запрос отправлен на телефон."),
                       SendLine("INFO Ждём ответа…"), SendLine("RESULT allow")});
  Tile t;
  Fill(t, u"  alice ");  // spaces around the name are not part of it
  ASSERT_EQ(t.Submit(), S_OK);
  Finished f = t.Finish();
  ASSERT_EQ(f.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
  EXPECT_EQ(f.icon, CPSI_NONE);
  EXPECT_TRUE(SameGuid(f.record.clsidCredentialProvider, CLSID_QuiloProvider));
  EXPECT_EQ(f.record.ulAuthenticationPackage, winsim::kNegotiatePackage);
  Unpacked u = unpack(f.block);
  EXPECT_EQ(u.qualified, "PC01\\alice");
  EXPECT_TRUE(u.isProtected);
  EXPECT_EQ(u.password, "correct horse");
  EXPECT_EQ(f.block[0], 2);  // KerbInteractiveLogon

  EXPECT_EQ(service.Received(), (std::vector<std::string>{"BEGIN 1 3 logon alice"}));
  // The first three texts are the tile's own, in the order of its steps. The last two are the
  // service's INFO lines, shown word for word.
  EXPECT_EQ(t.status.Messages(),
            (std::vector<std::string>{"Проверка пароля…", "Подключение к Quilo ID…",
                                      "Подтвердите вход в Quilo ID на телефоне…",
                                      "Запрос отправлен на телефон.", "Ждём ответа…"}));
  LPWSTR password = nullptr;
  t->GetStringValue(FieldPassword, &password);
  EXPECT_EQ(TakeText(password), "");  // not kept once handed over
}

TEST_F(TileTest, PromptShowsTheAnswerFieldAndTheNextSubmitAnswers) {
  FakeService service({ReadLine(), SendLine("INFO Откройте Quilo ID."),
                       SendLine("PROMPT Введите число с телефона:"), ReadLine(),
                       SendLine("RESULT password")});
  Tile t(CPUS_UNLOCK_WORKSTATION);
  Fill(t);
  ASSERT_EQ(t.Submit(), S_OK);

  // The tile stays up with the question and the answer field.
  Finished pending = t.Finish();
  EXPECT_EQ(pending.response, CPGSR_NO_CREDENTIAL_NOT_FINISHED);
  EXPECT_EQ(pending.message, "");
  // The question reaches the screen through the events object while Connect runs, which is why the
  // message from GetSerialization is empty above.
  EXPECT_EQ(t.events.strings[FieldStatus], "Введите число с телефона:");
  EXPECT_EQ(t.events.states[FieldAnswer], CPFS_DISPLAY_IN_SELECTED_TILE);
  EXPECT_EQ(t.events.interactive[FieldAnswer], CPFIS_FOCUSED);
  EXPECT_EQ(t.events.states[FieldUser], CPFS_HIDDEN);
  EXPECT_EQ(t.events.states[FieldPassword], CPFS_HIDDEN);
  EXPECT_EQ(t.events.submitNextTo, FieldAnswer);

  // Only the answer is typed for the second round. The name and password from the first round have
  // to survive the prompt, as the unpacked password below confirms.
  t.Type(FieldAnswer, u"42");
  ASSERT_EQ(t.Submit(), S_OK);
  // The answer is wiped in two places, checked one after the other: on the screen, by pushing an
  // empty string, and in the tile's own stored text.
  EXPECT_EQ(t.events.stringCalls.back(), (std::pair<DWORD, std::string>{FieldAnswer, ""}));
  LPWSTR answer = nullptr;
  t->GetStringValue(FieldAnswer, &answer);
  EXPECT_EQ(TakeText(answer), "");
  Finished f = t.Finish();
  ASSERT_EQ(f.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
  EXPECT_EQ(f.block[0], 7);  // KerbWorkstationUnlockLogon
  EXPECT_EQ(unpack(f.block).password, "correct horse");
  // A single BEGIN for two submits shows that the second one continued the open conversation. The
  // word "unlock" follows from the usage given to the constructor.
  EXPECT_EQ(service.Received(), (std::vector<std::string>{"BEGIN 1 3 unlock alice", "ANSWER 42"}));
}

TEST_F(TileTest, ResultsOtherThanApprovalRefuse) {
  // A deny without text, even with a trailing space, gets the stock message; otherwise the
  // service's text is shown, with the two characters \n turned into a line break. The verdict must
  // match exactly, case included, so "denied", "den" and "Allow" end as a module error and not as
  // a decision.
  struct Case {
    std::string line;
    std::string message;
  } cases[] = {
      {"RESULT deny", "Вход не подтверждён."},
      {"RESULT deny ", "Вход не подтверждён."},
      {"RESULT deny Вход отклонён на телефоне.", "Вход отклонён на телефоне."},
      {"RESULT deny Строка\\nдругая", "Строка\nдругая"},
      {"RESULT denied", kModuleError},
      {"RESULT den", kModuleError},
      {"RESULT", kModuleError},
      {"RESULT Allow", kModuleError},
      {"HELLO there", kModuleError},
  };
  for (const Case& c : cases) {
    FakeService service({ReadLine(), SendLine(c.line)});
    Tile t;
    Fill(t);
    // Connect returns S_OK for a refusal as well. The verdict appears only in GetSerialization, so
    // this line alone says nothing about the outcome.
    ASSERT_EQ(t.Submit(), S_OK) << c.line;
    EXPECT_EQ(t.Refusal(), c.message) << c.line;
    service.Received();
  }
}

TEST_F(TileTest, ServiceHangingUpMidConversation) {
  FakeService service({ReadLine(), SendLine("INFO Телефон недоступен."), testing::HangUp()});
  Tile t;
  Fill(t);
  ASSERT_EQ(t.Submit(), S_OK);
  // A pipe lost after BEGIN has its own text, distinct from kNoService, and INFO lines received
  // before the loss never count as a decision.
  EXPECT_EQ(t.Refusal(), "Нет связи со службой Quilo ID. Вход запрещён.");
}

TEST_F(TileTest, PasswordCheckDecidesBeforeThePipe) {
  // No service runs: an attempt that passes the check ends at the pipe.
  struct Case {
    // The last three statuses count as a passed check although the account is not in order, so
    // those attempts run on to the pipe and end with kNoService. The others stop at the check with
    // a text of their own.
    winsim::AccountStatus status;
    const char* password;
    const char* message;
  } cases[] = {
      {winsim::AccountStatus::kOk, "wrong", "Неверное имя пользователя или пароль."},
      {winsim::AccountStatus::kLocked, "correct horse", "Учётная запись заблокирована."},
      {winsim::AccountStatus::kDisabled, "correct horse", "Учётная запись отключена."},
      {winsim::AccountStatus::kExpired, "correct horse", "Срок действия учётной записи истёк."},
      {winsim::AccountStatus::kNoLogonServers, "x", "Нет связи с контроллером домена."},
      {winsim::AccountStatus::kPasswordExpired, "correct horse", kNoService},
      {winsim::AccountStatus::kMustChange, "correct horse", kNoService},
      {winsim::AccountStatus::kLogonTypeNotGranted, "correct horse", kNoService},
  };
  for (const Case& c : cases) {
    // The same name is added again for each case, so the new status has to replace the previous
    // one.
    ASSERT_TRUE(winsim::AddAccount("bob", "correct horse", c.status));
    Tile t;
    t.Type(FieldUser, u"bob");
    t.Type(FieldPassword, testing::Widen(c.password));
    ASSERT_EQ(t.Submit(), S_OK);
    EXPECT_EQ(t.Refusal(), c.message) << winsim::StatusWord(c.status);
  }

  // A wrong password never opens the pipe, nor does an empty name.
  FakeService service({ReadLine()});
  // Three spaces trim down to an empty name, which is refused with its own text and not as a wrong
  // password.
  for (std::u16string user : {u"alice", u"   "}) {
    Tile t;
    t.Type(FieldUser, user);
    t.Type(FieldPassword, u"wrong");
    t.Submit();
    EXPECT_EQ(t.Refusal(), user == u"alice" ? "Неверное имя пользователя или пароль."
                                            : "Введите имя пользователя.");
  }
  // Nobody is expected to connect, so the scripted read would never get its line; the service is
  // stopped by hand before the check.
  service.Stop();
  EXPECT_FALSE(service.Connected());
}

TEST_F(TileTest, CancelledWaitAndALateAnswer) {
  // After the prompt the service keeps the pipe open and sends no RESULT, which leaves the second
  // submit waiting until it is cancelled.
  FakeService service({ReadLine(), SendLine("PROMPT Число с телефона:"), HoldUntilHangUp()});
  Tile t;
  Fill(t);
  ASSERT_EQ(t.Submit(), S_OK);
  t.Type(FieldAnswer, u"17");
  // Submit blocks this thread, so the cancel has to come from another. Waiting for the first poll
  // makes it land during the wait and not before Connect has started.
  std::thread user([&] {
    while (t.status.polls < 1) std::this_thread::yield();
    t.status.stop = true;
  });
  EXPECT_EQ(t.Submit(), HresultFromWin32(ERROR_CANCELLED));
  user.join();
  EXPECT_EQ(service.Received(), (std::vector<std::string>{"BEGIN 1 3 logon alice", "ANSWER 17"}));
  // Still awaiting an answer, with the pipe gone.
  t.status.stop = false;
  // An answer can't start a new conversation: the tile refuses it, and the user has to log on from
  // the beginning.
  ASSERT_EQ(t.Submit(), S_OK);
  EXPECT_EQ(t.Refusal(), "Время ожидания истекло. Войдите снова.");
  EXPECT_EQ(t.State(FieldUser), CPFS_DISPLAY_IN_SELECTED_TILE);  // back to the first look
}

TEST_F(TileTest, LeavingTheTileWhileAskedEndsTheConversation) {
  FakeService service({ReadLine(), SendLine("PROMPT Число с телефона:"), HoldUntilHangUp()});
  Tile t;
  Fill(t);
  ASSERT_EQ(t.Submit(), S_OK);
  EXPECT_EQ(t.State(FieldUser), CPFS_HIDDEN);
  ASSERT_EQ(t->SetDeselected(), S_OK);
  // The script holds until the tile hangs up, so this also depends on SetDeselected closing the
  // pipe. No ANSWER was sent.
  EXPECT_EQ(service.Received(), (std::vector<std::string>{"BEGIN 1 3 logon alice"}));
  EXPECT_EQ(t.State(FieldUser), CPFS_DISPLAY_IN_SELECTED_TILE);
  EXPECT_EQ(t.State(FieldPassword), CPFS_DISPLAY_IN_SELECTED_TILE);
  EXPECT_EQ(t.State(FieldAnswer), CPFS_HIDDEN);
  EXPECT_EQ(t.events.strings[FieldStatus], "Вход с подтверждением на телефоне");
  LPWSTR user = nullptr;
  t->GetStringValue(FieldUser, &user);
  EXPECT_EQ(TakeText(user), "alice");  // the name stays, the password goes
}

TEST_F(TileTest, RemoteCredentialSkipsThePasswordAndComesBackUnchanged) {
  FakeService service({ReadLine(), SendLine("RESULT allow")});
  Tile t;
  // The RDP client's credential for an account the stand-in does not even know.
  auto block = testing::PackedBlock(2, u"CORP", u"carol", u"rdp-password");
  CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION s{};
  s.ulAuthenticationPackage = winsim::kNegotiatePackage;
  s.clsidCredentialProvider = CLSID_QuiloProvider;
  s.cbSerialization = static_cast<ULONG>(block.size());
  s.rgbSerialization = block.data();
  ASSERT_EQ(t->AdoptRemoteSerialization(s), S_OK);
  EXPECT_EQ(t.State(FieldUser), CPFS_HIDDEN);
  EXPECT_EQ(t.State(FieldPassword), CPFS_HIDDEN);
  BOOL autoLogon = FALSE;
  t->SetSelected(&autoLogon);
  // With the name and password fields hidden there is nothing to type, so the tile asks Windows to
  // submit at once.
  EXPECT_EQ(autoLogon, TRUE);

  ASSERT_EQ(t.Submit(), S_OK);
  Finished f = t.Finish();
  ASSERT_EQ(f.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
  // The whole block is compared, so repacking it or protecting its password again would fail here.
  EXPECT_EQ(f.block, block);
  EXPECT_TRUE(SameGuid(f.record.clsidCredentialProvider, CLSID_QuiloProvider));
  // The literal stands for two backslashes on the wire: the service is sent the single one in
  // CORP\carol escaped.
  EXPECT_EQ(service.Received(), (std::vector<std::string>{"BEGIN 1 3 logon CORP\\\\carol"}));
  // The password check announces itself first when it runs, so a connection text in front shows
  // that it was skipped.
  EXPECT_EQ(t.status.Messages().front(), "Подключение к Quilo ID…");
}

TEST_F(TileTest, NoDecisionNoCredential) {
  Tile t;
  Fill(t);
  // Nothing has been submitted yet: GetSerialization without an outcome must refuse, even with
  // both fields filled.
  EXPECT_EQ(t.Refusal(), "Quilo ID: вход без подтверждения невозможен.");
  // Windows refusing the logon after an approval resets the tile.
  FakeService service({ReadLine(), SendLine("PROMPT Число:"), HoldUntilHangUp()});
  Fill(t);
  ASSERT_EQ(t.Submit(), S_OK);
  // Both outputs start with values that ReportResult must overwrite, so the checks below can't
  // pass on leftovers.
  LPWSTR text = reinterpret_cast<LPWSTR>(1);
  CREDENTIAL_PROVIDER_STATUS_ICON icon = CPSI_ERROR;
  EXPECT_EQ(t->ReportResult(static_cast<NTSTATUS>(0xC000006D), 0, &text, &icon), S_OK);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(icon, CPSI_NONE);
  // The tile was still waiting at the prompt when the result came, so the reset has to hide the
  // answer field and drop the open conversation as well.
  EXPECT_EQ(t.State(FieldAnswer), CPFS_HIDDEN);
  EXPECT_EQ(service.Received().size(), 1u);  // the pipe was closed
}

TEST_F(TileTest, NoServiceOrAnImpostorOnThePipe) {
  Tile t;
  Fill(t);
  ASSERT_EQ(t.Submit(), S_OK);
  EXPECT_EQ(t.Refusal(), kNoService);

  testing::Impostor impostor;
  // The same tile is used again, so the earlier refusal must not block a new attempt.
  Fill(t);
  ASSERT_EQ(t.Submit(), S_OK);
  // The other end of the pipe is checked before BEGIN goes out, so the user name never reaches a
  // process that fails the check.
  EXPECT_EQ(t.Refusal(), "Канал Quilo ID подменён. Вход запрещён.");
  EXPECT_EQ(impostor.Wait(), 0);  // reached, and told nothing
}

}  // namespace
}  // namespace credprov
