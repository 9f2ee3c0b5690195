/*
 * Runs the logon attempts of the tile. Connect checks the typed password, opens the channel, sends
 * BEGIN and reads lines until the service prompts or decides; it leaves the verdict in outcome_
 * and message_, and GetSerialization turns that into a packed credential, another input round or
 * an error. A prompt sets awaitingAnswer_ and keeps the channel open, so the next Connect sends
 * the answer on the same connection. A serialization adopted from the host replaces the typed name
 * and password. resetTile brings the tile back to idle after a failure, a refusal by Windows or
 * deselection.
 */
#include "credential.h"

#include <cstring>

#include "clsid.h"
#include "fields.h"
#include "packing.h"
#include "sys/sys.h"

namespace credprov {
namespace {

constexpr char16_t kIdleStatus[] = u"Вход с подтверждением на телефоне";
constexpr char16_t kNoUserName[] = u"Введите имя пользователя.";
constexpr char16_t kImpostor[] = u"Канал Quilo ID подменён. Вход запрещён.";
constexpr char16_t kNoService[] = u"Служба Quilo ID не отвечает. Вход невозможен.";
constexpr char16_t kTimedOut[] = u"Время ожидания истекло. Войдите снова.";
constexpr char16_t kBrokenChannel[] = u"Нет связи со службой Quilo ID. Вход запрещён.";
constexpr char16_t kCancelled[] = u"Вход отменён.";
constexpr char16_t kNotConfirmed[] = u"Вход не подтверждён.";
constexpr char16_t kModuleError[] = u"Ошибка модуля входа Quilo ID.";
constexpr char16_t kCannotPack[] = u"Не удалось передать пароль Windows.";
constexpr char16_t kNoDecision[] = u"Quilo ID: вход без подтверждения невозможен.";

constexpr char16_t kCheckingPassword[] = u"Проверка пароля…";
constexpr char16_t kConnecting[] = u"Подключение к Quilo ID…";
constexpr char16_t kConfirmOnPhone[] = u"Подтвердите вход в Quilo ID на телефоне…";

void show(IQueryContinueWithStatus* status, const char16_t* text) {
  if (status) status->SetStatusMessage(text);
}

// Spaces (U+0020 only) removed from the end, then from the start.
std::u16string_view trimSpaces(std::u16string_view s) {
  while (!s.empty() && s.back() == u' ') s.remove_suffix(1);
  while (!s.empty() && s.front() == u' ') s.remove_prefix(1);
  return s;
}

// "1 <session> logon|unlock <name>", the text of BEGIN.
bool beginText(Text& out, uint32_t session, bool unlock, std::u16string_view name) {
  // Ten digits hold the largest session number, 4294967295. They come out lowest first, so 42 is
  // stored as 2, 4 and appended from the end; the do loop lets session 0 yield one digit.
  char16_t digits[10];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char16_t>(u'0' + session % 10);
    session /= 10;
  } while (session != 0);
  if (!out.Assign(u"1 ", 2)) return false;
  while (n > 0) {
    if (!out.Append(digits[--n])) return false;
  }
  // The name goes last because it may contain spaces, as in 1 42 unlock alice smith; SendLine
  // escapes it.
  return out.Append(unlock ? std::u16string_view(u" unlock ") : std::u16string_view(u" logon ")) &&
         out.Append(name);
}

}  // namespace

QuiloCredential::QuiloCredential(CREDENTIAL_PROVIDER_USAGE_SCENARIO usage,
                                 std::u16string_view initialUser)
    : usage_(usage) {
  userName_.Assign(initialUser);  // out of memory: the user types the name
  status_.Assign(std::u16string_view(kIdleStatus));
}

QuiloCredential::~QuiloCredential() {
  // Runs before events_ is dropped, so a host still listening gets its password and answer fields
  // blanked too.
  resetTile();
  events_.Reset();
  channel_.Close();
}

HRESULT QuiloCredential::Advise(ICredentialProviderCredentialEvents* events) {
  events_.Reset(events);
  return S_OK;
}

HRESULT QuiloCredential::UnAdvise() {
  events_.Reset();
  return S_OK;
}

HRESULT QuiloCredential::SetSelected(BOOL* autoLogon) {
  // An adopted serialization needs no typing, so the host is asked to submit at once.
  if (autoLogon) *autoLogon = hasRemote_ ? TRUE : FALSE;
  return S_OK;
}

HRESULT QuiloCredential::SetDeselected() {
  resetTile();
  return S_OK;
}

void QuiloCredential::fieldState(DWORD field, CREDENTIAL_PROVIDER_FIELD_STATE* state,
                                 CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE* interactive) const {
  // Name and password are shown only in the first round of a typed logon; a prompt or an adopted
  // serialization hides both.
  bool credentialsShown = !awaitingAnswer_ && !hasRemote_;
  *state = CPFS_DISPLAY_IN_SELECTED_TILE;
  *interactive = CPFIS_NONE;
  switch (field) {
    case FieldTitle:
      *state = CPFS_DISPLAY_IN_BOTH;
      break;
    case FieldUser:
    case FieldPassword:
      // One of the two fields gets the focus: with an empty name the comparison below is true for
      // FieldUser, otherwise for FieldPassword.
      if (!credentialsShown) {
        *state = CPFS_HIDDEN;
      } else if ((field == FieldUser) == userName_.empty()) {
        *interactive = CPFIS_FOCUSED;
      }
      break;
    case FieldAnswer:
      *state = awaitingAnswer_ ? CPFS_DISPLAY_IN_SELECTED_TILE : CPFS_HIDDEN;
      *interactive = awaitingAnswer_ ? CPFIS_FOCUSED : CPFIS_NONE;
      break;
    default:  // FieldStatus, FieldSubmit
      break;
  }
}

HRESULT QuiloCredential::GetFieldState(DWORD field, CREDENTIAL_PROVIDER_FIELD_STATE* state,
                                       CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE* interactive) {
  if (!state || !interactive) return E_POINTER;
  if (field >= kFieldCount) return E_INVALIDARG;
  fieldState(field, state, interactive);
  return S_OK;
}

HRESULT QuiloCredential::GetStringValue(DWORD field, LPWSTR* text) {
  if (!text) return E_POINTER;
  *text = nullptr;
  switch (field) {
    case FieldTitle:
      return TaskCopy(kTitleText, text);
    case FieldStatus:
      return TaskCopy(status_.view(), text);
    case FieldUser:
      return TaskCopy(userName_.view(), text);
    case FieldPassword:
      return TaskCopy(password_.view(), text);
    case FieldAnswer:
      return TaskCopy(answer_.view(), text);
    default:
      return E_INVALIDARG;
  }
}

HRESULT QuiloCredential::GetSubmitButtonValue(DWORD field, DWORD* adjacentTo) {
  if (field != FieldSubmit || !adjacentTo) return E_INVALIDARG;
  *adjacentTo = awaitingAnswer_ ? FieldAnswer : FieldPassword;
  return S_OK;
}

HRESULT QuiloCredential::SetStringValue(DWORD field, LPCWSTR text) {
  std::u16string_view value = text ? std::u16string_view(text) : std::u16string_view();
  Text* target = nullptr;
  switch (field) {
    case FieldUser:
      target = &userName_;
      break;
    case FieldPassword:
      target = &password_;
      break;
    case FieldAnswer:
      target = &answer_;
      break;
    default:
      return E_INVALIDARG;
  }
  return target->Assign(value) ? S_OK : E_OUTOFMEMORY;  // the old value is zero-filled first
}

HRESULT QuiloCredential::ReportResult(NTSTATUS status, NTSTATUS, LPWSTR* statusText,
                                      CREDENTIAL_PROVIDER_STATUS_ICON* icon) {
  if (statusText) *statusText = nullptr;
  if (icon) *icon = CPSI_NONE;
  // NTSTATUS errors have the top bit set, so 0xC000006D is negative here. After a success the tile
  // keeps its state.
  if (status < 0) resetTile();  // Windows refused the logon
  return S_OK;
}

void QuiloCredential::refreshFields() {
  // With no events interface there is nobody to push to; the host can still pull the same states
  // through GetFieldState.
  if (!events_) return;
  for (DWORD field = 0; field < kFieldCount; ++field) {
    CREDENTIAL_PROVIDER_FIELD_STATE state;
    CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE interactive;
    fieldState(field, &state, &interactive);
    events_->SetFieldState(this, field, state);
    events_->SetFieldInteractiveState(this, field, interactive);
  }
  events_->SetFieldString(this, FieldStatus, status_.c_str());
  events_->SetFieldSubmitButton(this, FieldSubmit, awaitingAnswer_ ? FieldAnswer : FieldPassword);
}

// userName_ stays, so a retry needs only the password, and message_ stays too. Once the adopted
// serialization is dropped here, the tile asks for a typed logon. The members change before
// refreshFields, which reads them.
void QuiloCredential::resetTile() {
  channel_.Close();
  password_.Clear();
  answer_.Clear();
  awaitingAnswer_ = false;
  outcome_ = Outcome::None;
  status_.Assign(std::u16string_view(kIdleStatus));
  if (hasRemote_) {
    remote_.Release();
    hasRemote_ = false;
    remotePackage_ = 0;
    remoteUser_.Clear();
  }
  attemptUser_.Clear();
  if (events_) {
    events_->SetFieldString(this, FieldPassword, u"");
    events_->SetFieldString(this, FieldAnswer, u"");
  }
  refreshFields();
}

HRESULT QuiloCredential::AdoptRemoteSerialization(
    const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION& s) {
  Text name;
  // Parsed and copied into locals first, so a block that UnpackLogon rejects leaves the tile as it
  // was.
  if (HRESULT hr = UnpackLogon(s.rgbSerialization, s.cbSerialization, name); Failed(hr)) {
    return hr;
  }
  Bytes copy;
  if (!copy.Assign(reinterpret_cast<const char*>(s.rgbSerialization), s.cbSerialization) ||
      !userName_.Assign(name.view())) {
    return E_OUTOFMEMORY;
  }
  // Has to come before the remote_ members are set, because it clears them; userName_ survives it.
  resetTile();
  remote_ = static_cast<Bytes&&>(copy);
  remotePackage_ = s.ulAuthenticationPackage;
  remoteUser_ = static_cast<Text&&>(name);
  hasRemote_ = true;
  refreshFields();
  return S_OK;
}

// Closing the channel ends the attempt for the service as well. The outcome stays Fail until
// resetTile or the next Connect.
void QuiloCredential::fail(std::u16string_view message) {
  channel_.Close();
  outcome_ = Outcome::Fail;
  message_.Assign(message);
}

// Failures are returned as S_OK with outcome_ set to Fail, so that the host goes on to
// GetSerialization, which shows the message; cancellation alone comes back as an error code.
HRESULT QuiloCredential::Connect(IQueryContinueWithStatus* status) {
  outcome_ = Outcome::None;
  message_.Clear();
  HRESULT sent;
  if (!awaitingAnswer_) {
    bool done = false;
    sent = beginAttempt(status, &done);
    if (done) return S_OK;
  } else {
    // The answer belongs to the conversation that asked for it, so a closed channel ends the
    // attempt instead of being reopened.
    if (!channel_.IsOpen()) {
      fail(kTimedOut);
      return S_OK;
    }
    sent = channel_.SendLine("ANSWER", answer_.view());
    // Cleared whether or not the write succeeded, in memory and on the screen.
    answer_.Clear();
    if (events_) events_->SetFieldString(this, FieldAnswer, u"");
  }
  if (Failed(sent)) {
    fail(kBrokenChannel);
    return S_OK;
  }
  show(status, kConfirmOnPhone);
  return readReplies(status);
}

// Checks the password, opens the channel and sends BEGIN; *done when the attempt already ended
// (the tile then holds its failure), else the result of the write.
HRESULT QuiloCredential::beginAttempt(IQueryContinueWithStatus* status, bool* done) {
  *done = true;
  std::u16string_view name = trimSpaces(hasRemote_ ? remoteUser_.view() : userName_.view());
  if (name.empty()) {
    fail(kNoUserName);
    return S_OK;
  }
  // For a typed logon GetSerialization packs this copy, so the name sent to the service is the
  // name logged on, even if the user field changes meanwhile.
  if (!attemptUser_.Assign(name)) {
    fail(kModuleError);
    return S_OK;
  }
  if (!hasRemote_) {
    show(status, kCheckingPassword);
    Text domain, user;
    if (!SplitUserName(attemptUser_.view(), domain, user)) {
      fail(kModuleError);
      return S_OK;
    }
    const char16_t* refusal = nullptr;
    // Done before the channel opens, so a wrong password ends the attempt without a request to the
    // service.
    if (Failed(CheckPassword(domain, user, password_, &refusal))) {
      fail(refusal);
      return S_OK;
    }
  }
  show(status, kConnecting);
  if (HRESULT hr = channel_.Open(); Failed(hr)) {
    fail(hr == E_ACCESSDENIED ? kImpostor : kNoService);
    return S_OK;
  }
  Text begin;
  if (!beginText(begin, sys::ProcessSessionId(), usage_ == CPUS_UNLOCK_WORKSTATION,
                 attemptUser_.view())) {
    fail(kModuleError);
    return S_OK;
  }
  *done = false;
  return channel_.SendLine("BEGIN", begin.view());
}

// Reads the service's lines until PROMPT or RESULT.
HRESULT QuiloCredential::readReplies(IQueryContinueWithStatus* status) {
  for (;;) {
    Bytes line;
    HRESULT hr = channel_.ReadLine(status, line);
    if (hr == HresultFromWin32(ERROR_CANCELLED)) {
      fail(kCancelled);
      return hr;
    }
    if (Failed(hr)) {
      fail(kBrokenChannel);
      return S_OK;
    }
    std::string_view text = line.view();
    // INFO one splits into the keyword INFO and the argument one. Only the first space counts, and
    // the split precedes unescaping; a line without a space leaves argument empty.
    size_t space = text.find(' ');
    std::string_view keyword = Head(text, space);
    Bytes raw;
    Text argument;
    if (space != std::string_view::npos &&
        (!UnescapeText(From(text, space + 1), raw) || !ToUtf16(raw.view(), argument))) {
      fail(kModuleError);
      return S_OK;
    }
    std::u16string_view arg = argument.view();

    if (keyword == "PROMPT") {
      // The channel stays open and the prompt becomes the status text; the fields change when
      // GetSerialization handles Outcome::Prompt.
      status_ = static_cast<Text&&>(argument);
      awaitingAnswer_ = true;
      outcome_ = Outcome::Prompt;
      return S_OK;
    }
    if (keyword == "INFO") {
      // Shown before the move, which takes the text out of argument.
      show(status, argument.c_str());
      message_ = static_cast<Text&&>(argument);
      continue;
    }
    if (keyword == "RESULT") {
      channel_.Close();
      // The match is exact, so any other text, an empty one included, ends in refusal.
      if (arg == u"allow" || arg == u"password") {
        outcome_ = Outcome::Allow;
      } else if (arg.size() >= 4 && Head(arg, 4) == u"deny") {
        // deny alone, or with just the space, gets the stock message; deny too late shows too
        // late.
        fail(arg.size() <= 5 ? std::u16string_view(kNotConfirmed) : From(arg, 5));
      } else {
        fail(kModuleError);
      }
      return S_OK;
    }
    // An unknown keyword ends the attempt rather than being skipped.
    fail(kModuleError);
    return S_OK;
  }
}

HRESULT QuiloCredential::GetSerialization(
    CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* response,
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization, LPWSTR* statusText,
    CREDENTIAL_PROVIDER_STATUS_ICON* icon) {
  if (!response || !serialization || !statusText || !icon) return E_POINTER;
  *response = CPGSR_NO_CREDENTIAL_NOT_FINISHED;
  *statusText = nullptr;
  *icon = CPSI_NONE;
  *serialization = {};

  switch (outcome_) {
    case Outcome::Allow:
      // Used up before packing, so one decision yields at most one credential.
      outcome_ = Outcome::None;
      if (hasRemote_) {
        // remote_ stays with the tile; the host gets its own block from the task allocator and
        // frees it.
        auto* copy = static_cast<BYTE*>(sys::TaskAlloc(remote_.size()));
        if (copy) {
          std::memcpy(copy, remote_.c_str(), remote_.size());
          serialization->ulAuthenticationPackage = remotePackage_;
          serialization->clsidCredentialProvider = CLSID_QuiloProvider;
          serialization->cbSerialization = static_cast<ULONG>(remote_.size());
          serialization->rgbSerialization = copy;
          *response = CPGSR_RETURN_CREDENTIAL_FINISHED;
          password_.Clear();
          return S_OK;
        }
      } else {
        Text domain, user;
        if (SplitUserName(attemptUser_.view(), domain, user) &&
            Succeeded(PackLogon(usage_, domain, user, password_, serialization))) {
          *response = CPGSR_RETURN_CREDENTIAL_FINISHED;
          password_.Clear();
          return S_OK;
        }
      }
      // Reached when allocating or packing failed: the decision was allow, yet no credential
      // leaves.
      message_.Assign(std::u16string_view(kCannotPack));
      break;
    case Outcome::Prompt:
      outcome_ = Outcome::None;
      refreshFields();
      return S_OK;  // the tile stays up with the answer field
    case Outcome::None:
      // No decision is waiting, so submitting yields an error and not a credential.
      if (message_.empty()) message_.Assign(std::u16string_view(kNoDecision));
      break;
    case Outcome::Fail:
      break;
  }

  Text shown;
  if (!shown.Assign(message_.empty() ? std::u16string_view(kNotConfirmed) : message_.view())) {
    shown.Assign(std::u16string_view(kNotConfirmed));
  }
  resetTile();
  *response = CPGSR_NO_CREDENTIAL_FINISHED;
  *icon = CPSI_ERROR;
  return TaskCopy(shown.view(), statusText);
}

}  // namespace credprov
