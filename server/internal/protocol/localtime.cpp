#include "protocol/localtime.h"

#include "core/format.h"

namespace quilo::protocol {

std::string localDateTime(int64_t t, bool minutes) {
  auto c = localClock(t);
  if (!c) return "";
  std::string date = core::Sprintf("%04d-%02d-%02d", c->Year, c->Month, c->Day);
  if (!minutes) return date;
  return date + core::Sprintf(" %02d:%02d", c->Minute / 60, c->Minute % 60);
}

}  // namespace quilo::protocol
