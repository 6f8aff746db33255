// Secret storage: byte and text buffers that own their storage and overwrite all of it before
// releasing it. Copies are explicit (`clone`) so that a secret is never duplicated by accident;
// moving leaves the source empty. Rendering a secret through fmt or a stream prints
// "[redacted]", never the content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <span>
#include <string_view>

namespace tavrel::base {

// Overwrites the memory with zeros in a way the compiler cannot elide.
void secure_wipe(void* data, std::size_t size);

// An allocator that wipes every block before releasing it, for containers that grow while they
// hold secret text (a serialised message on its way to a pipe): the blocks a reallocation leaves
// behind are wiped too. Wipe the live contents yourself before the container is destroyed only
// if it must be gone sooner; destruction wipes them.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}  // NOLINT: allocator rebinding
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_wipe(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  friend bool operator==(const WipingAllocator&, const WipingAllocator<U>&) noexcept {
    return true;
  }
};

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::span<const std::uint8_t> bytes);
  explicit SecretBytes(std::size_t size);  // zero-filled
  ~SecretBytes();
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  SecretBytes clone() const;
  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> span() const { return {data_, size_}; }
  std::span<std::uint8_t> mutable_span() { return {data_, size_}; }
  // Wipes and empties.
  void clear();
  friend bool operator==(const SecretBytes& a, const SecretBytes& b);  // constant time

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text);
  ~SecretString();
  SecretString(SecretString&& other) noexcept;
  SecretString& operator=(SecretString&& other) noexcept;
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;

  SecretString clone() const;
  // The secret text; the view is valid while this object lives unchanged.
  std::string_view expose() const { return {data_ ? data_ : "", size_}; }
  const char* c_str() const { return data_ ? data_ : ""; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void append(std::string_view text);
  void clear();
  friend bool operator==(const SecretString& a, const SecretString& b);  // constant time

 private:
  void reserve_exact(std::size_t capacity);
  char* data_ = nullptr;  // NUL-terminated
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

std::ostream& operator<<(std::ostream& os, const SecretBytes&);
std::ostream& operator<<(std::ostream& os, const SecretString&);

}  // namespace tavrel::base
