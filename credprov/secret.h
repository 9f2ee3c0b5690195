// The one owning buffer of the module. Texts, passwords, answers, credential blocks and pipe
// data all live in it: memory comes from malloc with every failure reported (the module uses
// no allocation that throws), and every element is overwritten with zeros, by a write the
// compiler may not remove, before its memory is reused or given back. The content is always
// followed by one zero element, so a UTF-16 text can be handed out as a C string.
//
//   Text password;
//   if (!password.Assign(typed)) return E_OUTOFMEMORY;  // the old password is zero-filled
//   password.Clear();                                    // zero-filled, empty
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace credprov {

// Overwrites n bytes at p with zeros; the write is never optimised away.
void SecureZero(void* p, size_t n);

template <class T>
class SecureBuffer {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  SecureBuffer() = default;
  ~SecureBuffer() { Release(); }
  SecureBuffer(const SecureBuffer&) = delete;
  SecureBuffer& operator=(const SecureBuffer&) = delete;
  SecureBuffer(SecureBuffer&& o) noexcept : data_(o.data_), size_(o.size_), cap_(o.cap_) {
    o.data_ = nullptr;
    o.size_ = o.cap_ = 0;
  }
  SecureBuffer& operator=(SecureBuffer&& o) noexcept {
    if (this != &o) {
      Release();
      data_ = o.data_;
      size_ = o.size_;
      cap_ = o.cap_;
      o.data_ = nullptr;
      o.size_ = o.cap_ = 0;
    }
    return *this;
  }

  // Replaces the content (the old one zero-filled first). False when memory ran out; the
  // buffer is then empty.
  bool Assign(const T* p, size_t n) {
    Clear();
    return Append(p, n);
  }
  bool Assign(std::basic_string_view<T> s) { return Assign(s.data(), s.size()); }

  bool Append(const T* p, size_t n) {
    if (n == 0) return true;
    if (!reserve(size_ + n)) return false;
    std::memcpy(data_ + size_, p, n * sizeof(T));
    size_ += n;
    data_[size_] = T{};
    return true;
  }
  bool Append(std::basic_string_view<T> s) { return Append(s.data(), s.size()); }
  bool Append(T c) { return Append(&c, 1); }

  // Sets the size to n: new elements are zero, dropped ones zero-filled.
  bool Resize(size_t n) {
    if (n <= size_) {
      if (data_) SecureZero(data_ + n, (size_ - n) * sizeof(T));
      size_ = n;
      return true;
    }
    if (!reserve(n)) return false;
    size_ = n;
    return true;
  }

  // Removes the first n elements; the vacated tail is zero-filled.
  void Consume(size_t n) {
    if (n >= size_) {
      Clear();
      return;
    }
    std::memmove(data_, data_ + n, (size_ - n) * sizeof(T));
    SecureZero(data_ + size_ - n, n * sizeof(T));
    size_ -= n;
  }

  // Zero-fills the content; the buffer becomes empty and keeps its memory.
  void Clear() {
    if (data_) SecureZero(data_, (cap_ + 1) * sizeof(T));
    size_ = 0;
  }

  // Zero-fills and frees the memory.
  void Release();

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* data() { return data_; }
  // Never null: an empty buffer gives a zero element.
  const T* c_str() const { return data_ ? data_ : &kEmpty; }
  std::basic_string_view<T> view() const { return {c_str(), size_}; }
  T operator[](size_t i) const { return data_[i]; }

 private:
  static constexpr T kEmpty{};
  // Room for n elements and the terminating zero.
  bool reserve(size_t n);

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

// The module's UTF-16 texts and its byte strings (UTF-8 texts, pipe data, credential blocks).
using Text = SecureBuffer<char16_t>;
using Bytes = SecureBuffer<char>;

extern template class SecureBuffer<char16_t>;
extern template class SecureBuffer<char>;

// Parts of a view that never throw: the first n elements (all when fewer), and the elements
// from pos on (none when pos is past the end).
template <class C>
std::basic_string_view<C> Head(std::basic_string_view<C> s, size_t n) {
  return {s.data(), n < s.size() ? n : s.size()};
}
template <class C>
std::basic_string_view<C> From(std::basic_string_view<C> s, size_t pos) {
  if (pos >= s.size()) return {};
  return {s.data() + pos, s.size() - pos};
}

// UTF-16 to UTF-8 and back; an unpaired surrogate or an invalid byte sequence becomes U+FFFD,
// as the system's conversions do. False when memory ran out.
bool ToUtf8(std::u16string_view in, Bytes& out);
bool ToUtf16(std::string_view in, Text& out);

}  // namespace credprov
