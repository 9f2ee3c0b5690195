/*
 * Plays the host side of the credential provider interfaces and prints each stage as text. Run
 * either calls a registration export and stops, or passes the library to Screen::Play, which
 * consults the filter, creates the provider, collects its fields in TileView and enters logon.
 * There the tile is filled in, connected and asked for its credential, in a loop while it wants
 * more input. During these calls the module changes TileView through its event methods, so the
 * drawing and the field for the next answer follow what it last set. References to module objects
 * must be gone before Play asks whether the module can unload.
 */
#include "screen.h"

#include <chrono>
#include <iostream>
#include <map>
#include <optional>
#include <vector>

#include "callbacks.h"
#include "clsid.h"
#include "com.h"
#include "core/format.h"
#include "core/utf8.h"
#include "host.h"
#include "platform/console.h"
#include "platform/os.h"

namespace logonui {
namespace {

using namespace credprov;
using quilo::core::Sprintf;
using Clock = std::chrono::steady_clock;

// The tiles of the screen besides ours: the system's password tile and a smart card's.
constexpr CLSID kPasswordTile = {
    0x60b78e88, 0xead8, 0x445c, {0x9c, 0xfd, 0x0b, 0x87, 0xf7, 0x4e, 0xa6, 0xcd}};
// Serves only as an entry in the list given to the filter; the screen never creates this provider.
constexpr CLSID kSmartCardTile = {
    0x8fd7e19c, 0x3bf7, 0x489b, {0xa7, 0x2c, 0x84, 0x6a, 0xb3, 0x67, 0x8c, 0x96}};

// Both key prefixes end in a backslash, so a CLSID text can be appended directly.
const std::string kClassesKey = "SOFTWARE\\Classes\\CLSID\\";
const std::string kFiltersKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Provider Filters\\";

// Null becomes an empty string, because the module may leave an output text unset.
std::string utf8(const char16_t* s) { return s ? quilo::core::FromUTF16(s) : std::string(); }
std::string clsidText(const char16_t* s) { return utf8(s); }

std::string hex(HRESULT hr) {
  static const char digits[] = "0123456789ABCDEF";
  // Unsigned, so the shifts bring in no sign bits. E_NOTIMPL yields its eight digits from the top
  // down and prints as 0x80004001.
  auto v = static_cast<uint32_t>(hr);
  std::string s = "0x";
  for (int shift = 28; shift >= 0; shift -= 4) s += digits[(v >> shift) & 15];
  return s;
}

// A text of several lines with every line after the first indented by `indent`.
std::string indented(const std::string& s, const std::string& indent) {
  std::string out;
  for (char c : s) out += c == '\n' ? "\n" + indent : std::string(1, c);
  return out;
}

// A COM object of the screen: its references are counted, but it lives as long as the screen.
template <class I>
class ScreenObject : public I {
 public:
  explicit ScreenObject(const IID& iid) : iid_(iid) {}
  // Answers for IUnknown and the single interface given at construction. A module that probes for
  // a newer version of an interface gets E_NOINTERFACE and a null pointer.
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (SameGuid(riid, IID_IUnknown) || SameGuid(riid, iid_)) {
      *ppv = static_cast<I*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  // Reaching zero deletes nothing: the objects are members of Screen, and the count starts at 0
  // because no reference stands for the screen itself.
  ULONG Release() override { return --refs_; }

 private:
  // Held by reference, so the IID must outlive the object. The derived classes pass interface ID
  // constants.
  const IID& iid_;
  ULONG refs_ = 0;
};

// The defaults describe a hidden field of no valid type, which is what remains when a descriptor
// cannot be read.
struct Field {
  CREDENTIAL_PROVIDER_FIELD_TYPE type = CPFT_INVALID;
  std::string label;
  CREDENTIAL_PROVIDER_FIELD_STATE state = CPFS_HIDDEN;
  CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE interactive = CPFIS_NONE;
  std::string text;
};

// What the tile shows: its fields as the tile describes and changes them.
class TileView : public ScreenObject<CredentialEventsBase> {
 public:
  TileView() : ScreenObject(IID_ICredentialProviderCredentialEvents) {}

  // The index is the field ID the module uses. Play fills the list before the tile is fetched, and
  // it does not change size afterwards.
  std::vector<Field> fields;
  DWORD submitNextTo = 0;

  // The tile argument is ignored because the screen shows one tile. An unknown ID is ignored too
  // and still answered with S_OK, here and in the two methods below.
  HRESULT SetFieldState(ICredentialProviderCredential*, DWORD id,
                        CREDENTIAL_PROVIDER_FIELD_STATE s) override {
    if (id < fields.size()) fields[id].state = s;
    return S_OK;
  }
  HRESULT SetFieldInteractiveState(ICredentialProviderCredential*, DWORD id,
                                   CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE s) override {
    if (id < fields.size()) fields[id].interactive = s;
    return S_OK;
  }
  HRESULT SetFieldString(ICredentialProviderCredential*, DWORD id, LPCWSTR text) override {
    if (id < fields.size()) fields[id].text = utf8(text);
    return S_OK;
  }
  // Decides where the next answer goes: logon types into the field that submitNextTo names.
  HRESULT SetFieldSubmitButton(ICredentialProviderCredential*, DWORD, DWORD adjacent) override {
    submitNextTo = adjacent;
    return S_OK;
  }
  // Reads the look of a freshly selected tile.
  void Load(ICredentialProviderCredential* tile) {
    for (DWORD id = 0; id < fields.size(); ++id) {
      tile->GetFieldState(id, &fields[id].state, &fields[id].interactive);
      LPWSTR text = nullptr;
      // A submit button has no text of its own; its value is the ID of the field it stands next
      // to, read in the second loop. Text that cannot be read leaves the field as it was.
      if (fields[id].type != CPFT_SUBMIT_BUTTON && Succeeded(tile->GetStringValue(id, &text))) {
        fields[id].text = utf8(text);
        FreeTaskMemory(text);
      }
    }
    DWORD next = 0;
    for (DWORD id = 0; id < fields.size(); ++id) {
      if (fields[id].type == CPFT_SUBMIT_BUTTON &&
          Succeeded(tile->GetSubmitButtonValue(id, &next))) {
        submitNextTo = next;
      }
    }
  }

  // A field shown only in the deselected tile counts as hidden, since the screen draws the tile as
  // selected. The range check lets callers pass an ID that came straight from the module.
  bool Shown(DWORD id) const {
    return id < fields.size() && (fields[id].state == CPFS_DISPLAY_IN_SELECTED_TILE ||
                                  fields[id].state == CPFS_DISPLAY_IN_BOTH);
  }
  // The first shown field of a type.
  std::optional<DWORD> FieldOf(CREDENTIAL_PROVIDER_FIELD_TYPE type) const {
    for (DWORD id = 0; id < fields.size(); ++id) {
      if (fields[id].type == type && Shown(id)) return id;
    }
    return std::nullopt;
  }

  void Draw(std::ostream& out) const {
    out << "\n";
    for (DWORD id = 0; id < fields.size(); ++id) {
      const Field& f = fields[id];
      if (!Shown(id)) continue;
      std::string cursor = f.interactive == CPFIS_FOCUSED ? "▏" : "";
      switch (f.type) {
        case CPFT_LARGE_TEXT:
          out << "┌─ " << f.text << "\n";
          break;
        case CPFT_SMALL_TEXT:
          // Further lines of a text get the frame again, so "a\nb" stays inside the box as two
          // framed lines.
          out << "│ " << indented(f.text, "│ ") << "\n";
          break;
        case CPFT_PASSWORD_TEXT:
          out << "│ " << f.label << ": " << dots(f.text) << cursor << "\n";
          break;
        case CPFT_SUBMIT_BUTTON:
          out << "│ [ " << f.label << " ]\n";
          break;
        // Edit fields land here, as do types without a drawing of their own, which appear as label
        // and text.
        default:
          out << "│ " << f.label << ": " << f.text << cursor << "\n";
      }
    }
    out << "└─\n" << std::flush;
  }

  static std::string dots(const std::string& s) {
    std::string d;
    // Counts UTF-16 units, not bytes: six Cyrillic letters give six dots, while a character
    // outside the basic plane gives two.
    for (size_t i = 0; i < quilo::core::ToUTF16(s).size(); ++i) d += "•";
    return d;
  }
};

// The status callback of Connect: prints each status text and, when the script says so,
// asks the tile to stop once a deadline has passed.
class StatusLine : public ScreenObject<IQueryContinueWithStatus> {
 public:
  explicit StatusLine(std::ostream& out) : ScreenObject(IID_IQueryContinueWithStatus), out_(out) {}
  // The time starts here, so this must be called right before Connect. Passing nullopt removes the
  // deadline of an earlier round.
  void CancelAfter(std::optional<std::chrono::milliseconds> after) {
    deadline_ = after ? std::optional(Clock::now() + *after) : std::nullopt;
    told_ = false;
  }
  // S_FALSE asks the tile to give up. A module may poll again before it stops, so told_ keeps the
  // key press from being printed twice in one round.
  HRESULT QueryContinue() override {
    if (!deadline_ || Clock::now() < *deadline_) return S_OK;
    if (!told_) out_ << "  Пользователь нажимает «Отмена».\n" << std::flush;
    told_ = true;
    return S_FALSE;
  }
  HRESULT SetStatusMessage(LPCWSTR text) override {
    out_ << "  · " << indented(utf8(text), "    ") << "\n" << std::flush;
    return S_OK;
  }

 private:
  std::ostream& out_;
  std::optional<Clock::time_point> deadline_;
  bool told_ = false;
};

// Only prints the request; the tiles are enumerated once per run.
class ProviderEvents : public ScreenObject<ICredentialProviderEvents> {
 public:
  explicit ProviderEvents(std::ostream& out)
      : ScreenObject(IID_ICredentialProviderEvents), out_(out) {}
  HRESULT CredentialsChanged(UINT_PTR) override {
    out_ << "(Модуль просит перечислить плитки заново.)\n";
    return S_OK;
  }

 private:
  std::ostream& out_;
};

// A reference the screen holds to one of the module's objects.
template <class T>
class Held {
 public:
  Held() = default;
  ~Held() { reset(); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  // For output parameters: the old reference is released first, and the one the callee stores is
  // then owned here. If the call stores nothing, the holder stays empty.
  void** put() {
    reset();
    return reinterpret_cast<void**>(&p_);
  }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

// The module's class object for a CLSID, queried for IClassFactory.
HRESULT classObject(const Library& lib, const CLSID& clsid, Held<IClassFactory>& out) {
  auto get = reinterpret_cast<DllGetClassObjectFn>(lib.Symbol("DllGetClassObject"));
  // A missing export is reported as an HRESULT, so callers have one failure path for both cases.
  if (!get) return E_NOINTERFACE;
  return get(clsid, IID_IClassFactory, out.put());
}

// A packed logon as a Remote Desktop client hands it over (password as typed).
std::vector<BYTE> remoteBlock(const std::string& qualified, const std::string& password) {
  std::u16string name = quilo::core::ToUTF16(qualified);
  // Only the first backslash splits the name. Without one, as in user@domain, the domain is empty
  // and the whole text is the user.
  size_t slash = name.find(u'\\');
  std::u16string domain = slash == std::u16string::npos ? u"" : name.substr(0, slash);
  std::u16string user = slash == std::u16string::npos ? name : name.substr(slash + 1);
  std::u16string pw = quilo::core::ToUTF16(password);
  // A 64-byte header, then the three texts without terminators. For CORP\carol with "rdp secret"
  // the domain takes 8 bytes at 64, the user 10 at 72 and the password 20 at 82, 102 bytes in all.
  std::vector<BYTE> b(64);
  // Writes the low n bytes of v, lowest byte first.
  auto put = [&](size_t at, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b[at + i] = static_cast<BYTE>(v >> (8 * i));
  };
  put(0, KerbInteractiveLogon, 4);
  uint64_t offset = 64;
  // The numbers are the header positions of three 64-bit UNICODE_STRINGs: length at +0, maximum
  // length at +2, buffer at +8. The buffer holds an offset from the start of the block instead of
  // a pointer, so the block can be moved.
  for (auto [field, text] : {std::pair{8, &domain}, std::pair{24, &user}, std::pair{40, &pw}}) {
    put(field, text->size() * 2, 2);
    put(field + 2, text->size() * 2, 2);
    put(field + 8, offset, 8);
    for (char16_t c : *text) {
      b.push_back(static_cast<BYTE>(c));
      b.push_back(static_cast<BYTE>(c >> 8));
    }
    offset += text->size() * 2;
  }
  return b;
}

// The texts of a packed logon, read as the logon machinery reads them.
struct PackedLogon {
  uint32_t type = 0;
  std::u16string domain, user, password;
};
std::optional<PackedLogon> readBlock(const BYTE* b, ULONG size) {
  if (!b || size < 64) return std::nullopt;
  auto get = [&](size_t at, int n) {
    uint64_t v = 0;
    // Goes from the last byte down, because the lowest byte is stored first.
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[at + i];
    return v;
  };
  PackedLogon p;
  p.type = static_cast<uint32_t>(get(0, 4));
  for (auto [field, text] :
       {std::pair{8, &p.domain}, std::pair{24, &p.user}, std::pair{40, &p.password}}) {
    uint64_t len = get(field, 2), off = get(field + 8, 8);
    // The offset is compared before the subtraction, so size - off cannot wrap. With size 102,
    // offset 82 and length 20 exactly 20 bytes are left and the text fits; 22 would be refused, as
    // is any odd length.
    if (len % 2 != 0 || off > size || size - off < len) return std::nullopt;
    for (uint64_t i = 0; i < len; i += 2) text->push_back(static_cast<char16_t>(get(off + i, 2)));
  }
  return p;
}

class Screen {
 public:
  Screen(const Options& o, Script& s, std::ostream& out)
      : opt_(o), script_(s), out_(out), status_(out), providerEvents_(out) {}

  int Play(const Library& lib);

 private:
  void say(const std::string& line) { out_ << line << "\n" << std::flush; }
  bool runFilter(const Library& lib, CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario,
                 CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* remote);
  int logon(ICredentialProvider* provider);
  bool typeInto(ICredentialProviderCredential* tile, DWORD field, const std::string& text);
  std::optional<std::string> ask(const std::string& what);
  void describe(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION& s);

  // Must stay ahead of typedPassword_, which is initialised from it: members are initialised in
  // the order of declaration.
  const Options& opt_;
  Script& script_;
  std::ostream& out_;
  TileView view_;
  StatusLine status_;
  ProviderEvents providerEvents_;
  // The --answer option serves the first question only; later ones go to the script or the
  // keyboard.
  bool firstAnswerUsed_ = false;
  // What the credential is checked against: the option, or what the user typed at the tile.
  std::string typedPassword_ = opt_.password;
};

// Returns false only when the filter is switched on but cannot be created. A filter that declines
// the remote credential is no failure, and then *remote keeps what the client sent.
bool Screen::runFilter(const Library& lib, CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario,
                       CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* remote) {
  if (!RegistryKeyExists(kFiltersKey + clsidText(kFilterClsidText))) {
    say("Фильтр Quilo ID не включён: экран показывает все плитки.");
    return true;
  }
  Held<IClassFactory> factory;
  Held<ICredentialProviderFilter> filter;
  HRESULT hr = classObject(lib, CLSID_QuiloFilter, factory);
  if (Succeeded(hr))
    hr = factory->CreateInstance(nullptr, IID_ICredentialProviderFilter, filter.put());
  if (Failed(hr)) {
    say("Модуль не дал фильтр: " + hex(hr));
    return false;
  }
  GUID tiles[] = {kPasswordTile, CLSID_QuiloProvider, kSmartCardTile};
  const char* names[] = {"Пароль", "Quilo ID", "Смарт-карта"};
  // All entries start as TRUE, so a filter that leaves the array alone hides nothing. The three
  // arrays share their indexes.
  BOOL allow[] = {TRUE, TRUE, TRUE};
  filter->Filter(scenario, 0, tiles, allow, 3);
  std::string shown, hidden;
  int shownCount = 0;
  for (int i = 0; i < 3; ++i) {
    std::string& list = allow[i] ? shown : hidden;
    list += (list.empty() ? "«" : ", «") + std::string(names[i]) + "»";
    shownCount += allow[i] ? 1 : 0;
  }
  if (hidden.empty()) {
    say("Фильтр Quilo ID ничего не скрыл: плитки " + shown + ".");
  } else {
    say("Фильтр Quilo ID оставил " + std::string(shownCount == 1 ? "только плитку " : "плитки ") +
        shown + " и скрыл " + hidden + ".");
  }
  if (remote) {
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION out{};
    hr = filter->UpdateRemoteCredential(remote, &out);
    // Only S_OK counts as a rewritten credential; any other code, even a successful one, leaves
    // the client's data in use.
    if (hr == S_OK) {
      say("Фильтр передал учётные данные удалённого подключения плитке Quilo ID.");
      *remote = out;  // the copy now belongs to the screen
      return true;
    }
    say("Фильтр оставил учётные данные удалённого подключения как есть (" + hex(hr) + ").");
  }
  return true;
}

std::optional<std::string> Screen::ask(const std::string& what) {
  out_ << what << ": " << std::flush;
  std::string line = quilo::platform::ReadLine();
  // An empty line is a valid answer. Only the end of the input means that there is none.
  if (line.empty() && (std::cin.eof() || std::cin.fail())) return std::nullopt;
  return line;
}

// The field must be a valid index into view_.fields; callers get it from FieldOf or after a Shown
// test. The view changes only once the module has accepted the text, and a refusal ends the logon.
bool Screen::typeInto(ICredentialProviderCredential* tile, DWORD field, const std::string& text) {
  std::u16string w = quilo::core::ToUTF16(text);
  HRESULT hr = tile->SetStringValue(field, w.c_str());
  if (Failed(hr)) {
    say("Поле «" + view_.fields[field].label + "» не приняло текст: " + hex(hr));
    return false;
  }
  view_.fields[field].text = text;
  bool secret = view_.fields[field].type == CPFT_PASSWORD_TEXT;
  say("Пользователь вводит «" + view_.fields[field].label +
      "»: " + (secret ? TileView::dots(text) : text));
  return true;
}

void Screen::describe(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION& s) {
  say("Итог: вход разрешён. Windows получает учётные данные:");
  // Looked up afresh to compare with the package number in the credential. If the lookup fails,
  // the package is printed as another one.
  std::optional<uint32_t> negotiate = NegotiatePackage();
  say(Sprintf("  пакет проверки подлинности: %s (%d)",
              negotiate && *negotiate == s.ulAuthenticationPackage ? "Negotiate" : "другой",
              s.ulAuthenticationPackage));
  say(std::string("  поставщик: ") +
      (SameGuid(s.clsidCredentialProvider, CLSID_QuiloProvider) ? "Quilo ID" : "другой"));
  std::optional<PackedLogon> p = readBlock(s.rgbSerialization, s.cbSerialization);
  if (!p) {
    say("  данные не читаются как KERB_INTERACTIVE_UNLOCK_LOGON");
    return;
  }
  const char* kind = p->type == KerbWorkstationUnlockLogon
                         ? "разблокировка (KerbWorkstationUnlockLogon)"
                     : p->type == KerbInteractiveLogon ? "вход в систему (KerbInteractiveLogon)"
                                                       : "неизвестный";
  say(Sprintf("  вид: %s", kind));
  say("  домен: " + (p->domain.empty() ? std::string("нет (имя вида user@domain или без домена)")
                                       : quilo::core::FromUTF16(p->domain)));
  say("  пользователь: " + quilo::core::FromUTF16(p->user));
  // An empty password ends the report here, before the protection check.
  if (p->password.empty()) {
    say("  пароль: пустой");
    return;
  }
  PasswordCheck c = CheckPackedPassword(p->password, typedPassword_);
  std::string line = c.isProtected ? "  пароль: защищён" : "  пароль: не защищён";
  // Nothing is said about a match when the password could not be unprotected.
  if (c.matches) line += *c.matches ? ", совпадает с введённым" : ", НЕ совпадает с введённым";
  say(line);
}

int Screen::logon(ICredentialProvider* provider) {
  DWORD count = 0, def = 0;
  BOOL autoLogon = FALSE;
  // def is the index of the tile to select, and autoLogon asks for a logon without typing.
  HRESULT hr = provider->GetCredentialCount(&count, &def, &autoLogon);
  if (Failed(hr) || count == 0) {
    say("Модуль не дал ни одной плитки: " + hex(hr));
    return kModuleFault;
  }
  Held<ICredentialProviderCredential> tile;
  hr =
      provider->GetCredentialAt(def, reinterpret_cast<ICredentialProviderCredential**>(tile.put()));
  Held<IConnectableCredentialProviderCredential> connectable;
  if (Succeeded(hr)) {
    // The tile must offer the connectable interface, because the wait for the phone takes place in
    // Connect. Without it the module counts as faulty.
    hr = tile->QueryInterface(IID_IConnectableCredentialProviderCredential, connectable.put());
  }
  if (Failed(hr)) {
    say("Плитка Quilo ID недоступна: " + hex(hr));
    return kModuleFault;
  }
  // Advise comes first so that changes made during selection reach the view. Load then reads the
  // full state, including fields for which no event was sent.
  tile->Advise(&view_);
  BOOL selectAutoLogon = FALSE;
  tile->SetSelected(&selectAutoLogon);
  view_.Load(tile.get());
  view_.Draw(out_);
  bool automatic = autoLogon || selectAutoLogon;

  // Leaving the loop without setting another result means refused: a rejected text, an unanswered
  // question or a denial.
  int result = kRefused;
  // Only the first round fills in name and password. In later rounds the answer was typed at the
  // end of the round before, so just the button is pressed.
  for (bool first = true;; first = false) {
    if (first && automatic) {
      say("Вход начинается сам: учётные данные пришли с удалённым подключением.");
    } else if (first) {
      if (auto f = view_.FieldOf(CPFT_EDIT_TEXT)) {
        // The option wins; otherwise a name already on the tile is kept, and only an empty field
        // leads to a question.
        std::optional<std::string> name = !opt_.user.empty() ? std::optional(opt_.user)
                                          : view_.fields[*f].text.empty()
                                              ? ask(view_.fields[*f].label)
                                              : std::nullopt;
        if (name && !typeInto(tile.get(), *f, *name)) break;
      }
      if (auto f = view_.FieldOf(CPFT_PASSWORD_TEXT)) {
        std::optional<std::string> pw =
            opt_.havePassword ? std::optional(opt_.password) : ask(view_.fields[*f].label);
        // Remembered so that describe can compare the packed password with what was really typed.
        if (pw) typedPassword_ = *pw;
        if (pw && !typeInto(tile.get(), *f, *pw)) break;
      }
      say("Пользователь нажимает «Войти».");
    } else {
      say("Пользователь нажимает «Войти».");
    }
    // Each Connect takes its own cancel from the script, if there is one.
    status_.CancelAfter(script_.TakeCancel());
    hr = connectable->Connect(&status_);
    // The result of Connect decides nothing here. GetSerialization is called even after a cancel
    // or an error, and its response settles the outcome.
    if (hr == HresultFromWin32(ERROR_CANCELLED)) say("  Ожидание прервано.");

    CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE response = CPGSR_NO_CREDENTIAL_NOT_FINISHED;
    // Zeroed, so the buffer pointer is null if the module fills in nothing.
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION s{};
    LPWSTR text = nullptr;
    CREDENTIAL_PROVIDER_STATUS_ICON icon = CPSI_NONE;
    hr = tile->GetSerialization(&response, &s, &text, &icon);
    std::string message = utf8(text);
    FreeTaskMemory(text);
    if (Failed(hr)) {
      say("\nИтог: модуль не ответил на GetSerialization: " + hex(hr));
      result = kModuleFault;
      break;
    }
    if (response == CPGSR_RETURN_CREDENTIAL_FINISHED) {
      out_ << "\n";
      describe(s);
      if (s.rgbSerialization) {
        // The buffer holds the packed password, so it is overwritten before it is freed, and only
        // after describe has read it.
        std::fill(s.rgbSerialization, s.rgbSerialization + s.cbSerialization, BYTE{0});
        FreeTaskMemory(s.rgbSerialization);
      }
      LPWSTR reportText = nullptr;
      CREDENTIAL_PROVIDER_STATUS_ICON reportIcon;
      tile->ReportResult(0, 0, &reportText, &reportIcon);  // Windows logged the user on
      FreeTaskMemory(reportText);
      result = kLoggedOn;
      break;
    }
    if (response == CPGSR_NO_CREDENTIAL_NOT_FINISHED) {
      // The tile asks: its status holds the question, and the answer goes into the field the
      // submit button now stands next to.
      view_.Draw(out_);
      // The ID comes from the module, so it is used only if it names a field that is visible right
      // now.
      std::optional<DWORD> field =
          view_.Shown(view_.submitNextTo) ? std::optional<DWORD>(view_.submitNextTo) : std::nullopt;
      if (!field) {
        say("\nИтог: плитка ждёт, но не показывает поля для ответа.");
        break;
      }
      std::optional<std::string> answer;
      if (!opt_.answer.empty() && !firstAnswerUsed_) {
        firstAnswerUsed_ = true;
        answer = opt_.answer;
      } else if (std::optional<Step> step = script_.TakeReply()) {
        // A step of another kind leaves the answer empty, which is treated as the user leaving the
        // tile.
        if (step->kind == Step::Answer) answer = step->text;
      } else {
        answer = ask(view_.fields[*field].label);
      }
      if (!answer) {
        say("Пользователь уходит с плитки.");
        // The tile is told first and drawn afterwards, so the output shows what it looks like once
        // deselected.
        tile->SetDeselected();
        view_.Draw(out_);
        say("\nИтог: вход не выполнен.");
        break;
      }
      if (!typeInto(tile.get(), *field, *answer)) break;
      // The next round presses the button and calls Connect again with the answer in place.
      continue;
    }
    // Every other response ends the logon as refused, with the module's message as the reason.
    out_ << "\n";
    say("Итог: вход не выполнен.");
    say(std::string("  ") + (icon == CPSI_ERROR ? "✖ " : "") + indented(message, "    "));
    break;
  }
  // All breaks meet here, so the tile is always told to drop its pointer to view_. The early
  // returns above happen before Advise.
  tile->UnAdvise();
  return result;
}

int Screen::Play(const Library& lib) {
  // The credential dialog takes precedence if both --credui and --unlock are given.
  CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario = opt_.credui   ? CPUS_CREDUI
                                                : opt_.unlock ? CPUS_UNLOCK_WORKSTATION
                                                              : CPUS_LOGON;
  say(opt_.credui   ? "Окно Windows: ввод учётных данных"
      : opt_.unlock ? "Экран Windows: разблокировка компьютера"
                    : "Экран Windows: вход в систему");

  std::optional<RemoteSession> session;
  // Backs the pointer in remote, so it must not be resized or destroyed while remote is in use.
  std::vector<BYTE> block;
  CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION remote{};
  BYTE* filtered = nullptr;
  if (!opt_.rdpFrom.empty()) {
    std::string name = opt_.user;
    size_t slash = name.find('\\');
    session.emplace(opt_.rdpFrom, slash == std::string::npos ? name : name.substr(slash + 1),
                    slash == std::string::npos ? "" : name.substr(0, slash));
    say("Удалённое подключение: " + session->Note());
    if (!session->ok()) return kModuleFault;
    block = remoteBlock(opt_.user, opt_.password);
    remote.ulAuthenticationPackage = NegotiatePackage().value_or(0);
    // Addressed to the password tile. If no filter rewrites it, the provider is offered the
    // credential in this form.
    remote.clsidCredentialProvider = kPasswordTile;
    remote.cbSerialization = static_cast<ULONG>(block.size());
    remote.rgbSerialization = block.data();
    say("Клиент удалённого рабочего стола передал учётные данные пользователя " + opt_.user + ".");
  }
  if (!runFilter(lib, scenario, opt_.rdpFrom.empty() ? nullptr : &remote)) return kModuleFault;
  // A changed pointer means the filter supplied its own buffer. Only that one goes to
  // FreeTaskMemory; the other belongs to the vector.
  if (remote.rgbSerialization && remote.rgbSerialization != block.data()) {
    filtered = remote.rgbSerialization;
  }

  int result = kModuleFault;
  {
    // The inner scope releases the factory and the provider before DllCanUnloadNow is asked below.
    // Without it the screen's own references would look like a leak in the module.
    Held<IClassFactory> factory;
    Held<ICredentialProvider> provider;
    HRESULT hr = classObject(lib, CLSID_QuiloProvider, factory);
    if (Succeeded(hr))
      hr = factory->CreateInstance(nullptr, IID_ICredentialProvider, provider.put());
    if (Succeeded(hr)) hr = provider->SetUsageScenario(scenario, 0);
    if (Failed(hr)) {
      say("Поставщик Quilo ID не показывает плитку здесь (" + hex(hr) + ").");
      // E_NOTIMPL is how a provider declines a scenario, so it counts as refused; any other
      // failure is a module fault.
      result = hr == E_NOTIMPL ? kRefused : kModuleFault;
    } else {
      if (!opt_.rdpFrom.empty()) {
        hr = provider->SetSerialization(&remote);
        say(Succeeded(hr) ? "Плитка Quilo ID приняла учётные данные удалённого подключения."
                          : "Плитка Quilo ID не приняла учётные данные удалённого подключения (" +
                                hex(hr) + "): пользователь вводит их сам.");
      }
      provider->Advise(&providerEvents_, 1);
      DWORD n = 0;
      provider->GetFieldDescriptorCount(&n);
      for (DWORD i = 0; i < n; ++i) {
        CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* d = nullptr;
        Field f;
        if (Succeeded(provider->GetFieldDescriptorAt(i, &d)) && d) {
          f.type = d->cpft;
          f.label = utf8(d->pszLabel);
          // The label is a separate allocation and must be freed before the descriptor that points
          // to it.
          FreeTaskMemory(d->pszLabel);
          FreeTaskMemory(d);
        }
        // Added even when the descriptor failed, so that index and field ID stay equal.
        view_.fields.push_back(f);
      }
      result = logon(provider.get());
      provider->UnAdvise();
    }
  }
  if (filtered) {
    // The size belongs to this buffer, because the filter's answer replaced the whole structure
    // and not just the pointer.
    std::fill(filtered, filtered + remote.cbSerialization, BYTE{0});
    FreeTaskMemory(filtered);
  }
  std::fill(block.begin(), block.end(), BYTE{0});
  auto canUnload = reinterpret_cast<DllCanUnloadNowFn>(lib.Symbol("DllCanUnloadNow"));
  // Objects still held turn even a successful logon into a module fault. A module without this
  // export is not checked.
  if (canUnload && canUnload() != S_OK) {
    say("Внимание: модуль держит объекты после конца входа (DllCanUnloadNow не S_OK).");
    result = kModuleFault;
  }
  return result;
}

// An explicit --module wins, then the registered file, then the one beside the program.
// Registration skips the registry, so an earlier entry cannot decide which file is registered.
std::string modulePath(const Options& o) {
  if (!o.module.empty()) return o.module;
  if (!o.registerModule && !o.unregisterModule) {
    if (auto registered =
            RegistryText(kClassesKey + clsidText(kProviderClsidText) + "\\InprocServer32", "")) {
      return *registered;
    }
  }
  std::string self = quilo::platform::SelfPath().value_or("");
  size_t slash = self.find_last_of("/\\");
  return (slash == std::string::npos ? std::string() : self.substr(0, slash + 1)) + kModuleFileName;
}

}  // namespace

// Also returns kModuleFault when the module does not load, after printing the path that was tried.
int Run(const Options& options, Script& script, std::ostream& out) {
  std::string path = modulePath(options);
  auto lib = Library::Load(path);
  if (!lib) {
    out << "Модуль " << path << " не загружается: " << lib.error().Message() << "\n";
    return kModuleFault;
  }
  if (options.registerModule || options.unregisterModule) {
    // Registering wins if both options are set. The two exports have the same signature, so one
    // function type serves for either.
    const char* name = options.registerModule ? "DllRegisterServer" : "DllUnregisterServer";
    auto fn = reinterpret_cast<DllRegisterServerFn>(lib->Symbol(name));
    HRESULT hr = fn ? fn() : E_NOINTERFACE;
    out << name << " (" << path << "): " << (hr == S_OK ? "готово" : "ошибка " + hex(hr)) << "\n";
    return hr == S_OK ? kLoggedOn : kModuleFault;
  }
  out << "Модуль входа: " << path << "\n";
  // Created after lib and so destroyed before it: the module stays loaded as long as the screen
  // exists.
  Screen screen(options, script, out);
  return screen.Play(*lib);
}

}  // namespace logonui
