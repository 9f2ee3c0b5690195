// The six fields of the Quilo ID tile: identifiers, types and labels. The provider describes
// them to the logon screen; the tile fills them.
#pragma once

#include "com.h"

namespace credprov {

enum FieldId : DWORD {
  FieldTitle = 0,
  FieldStatus = 1,
  FieldUser = 2,
  FieldPassword = 3,
  FieldAnswer = 4,
  FieldSubmit = 5,
};
inline constexpr DWORD kFieldCount = 6;

struct FieldInfo {
  CREDENTIAL_PROVIDER_FIELD_TYPE type;
  const char16_t* label;
};

// In identifier order. The answer field is a plain edit field: a number or code stays visible.
inline constexpr FieldInfo kFields[kFieldCount] = {
    {CPFT_LARGE_TEXT, u"Quilo ID"},     {CPFT_SMALL_TEXT, u"Состояние"},
    {CPFT_EDIT_TEXT, u"Пользователь"},  {CPFT_PASSWORD_TEXT, u"Пароль"},
    {CPFT_EDIT_TEXT, u"Число или код"}, {CPFT_SUBMIT_BUTTON, u"Войти"},
};

inline constexpr char16_t kTitleText[] = u"Quilo ID";

}  // namespace credprov
