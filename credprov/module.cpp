/*
 * Keeps one atomic count that objects raise and lower as they come and go, and copies text into
 * task memory.
 */
#include "module.h"

#include <cstring>

#include "sys/sys.h"

namespace credprov {
namespace {

std::atomic<int32_t> objects{0};

}  // namespace

void ObjectCreated() { objects.fetch_add(1); }
void ObjectDestroyed() { objects.fetch_sub(1); }
int32_t ObjectCount() { return objects.load(); }

HRESULT TaskCopy(std::u16string_view text, LPWSTR* out) {
  *out = nullptr;
  // The extra unit holds the zero: 5 characters take 12 bytes.
  auto* p = static_cast<LPWSTR>(sys::TaskAlloc((text.size() + 1) * sizeof(WCHAR)));
  if (!p) return E_OUTOFMEMORY;
  std::memcpy(p, text.data(), text.size() * sizeof(WCHAR));
  p[text.size()] = u'\0';
  *out = p;
  return S_OK;
}

}  // namespace credprov
