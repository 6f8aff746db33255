/*
 * Implements the secret buffers. Each release of storage, whether by clear, move-assignment,
 * growth or destruction, first overwrites the whole allocation through OpenSSL's cleanse. Equality
 * compares contents with CRYPTO_memcmp. SecretBytes holds a fixed-size array; SecretString holds a
 * NUL-terminated buffer that grows by replacing its allocation.
 */
#include "base/secret.hpp"

#include <openssl/crypto.h>

#include <cstring>
#include <algorithm>
#include <new>

namespace tavrel::base {

void secure_wipe(void* data, std::size_t size) {
  // Null or zero-length ranges are skipped, so empty buffers need no call.
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

namespace {

bool constant_time_equal(const void* a, std::size_t a_size, const void* b, std::size_t b_size) {
  // Only the content comparison is constant time: different sizes return at once. Zero sizes
  // compare equal without touching pointers that may be null.
  if (a_size != b_size) return false;
  if (a_size == 0) return true;
  return CRYPTO_memcmp(a, b, a_size) == 0;
}

}  // namespace

// ---- SecretBytes ----

SecretBytes::SecretBytes(std::span<const std::uint8_t> bytes) : SecretBytes(bytes.size()) {
  if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
}

SecretBytes::SecretBytes(std::size_t size) : size_(size) {
  // The () value-initializes, so a new buffer reads as zeros. Size zero keeps data_ null.
  if (size > 0) data_ = new std::uint8_t[size]();
}

SecretBytes::~SecretBytes() { clear(); }

// The pointer is taken over rather than copied; the source is left empty, so its destructor frees
// and wipes nothing.
SecretBytes::SecretBytes(SecretBytes&& other) noexcept : data_(other.data_), size_(other.size_) {
  other.data_ = nullptr;
  other.size_ = 0;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    clear();
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

SecretBytes SecretBytes::clone() const { return SecretBytes(span()); }

void SecretBytes::clear() {
  secure_wipe(data_, size_);
  delete[] data_;
  data_ = nullptr;
  size_ = 0;
}

bool operator==(const SecretBytes& a, const SecretBytes& b) {
  return constant_time_equal(a.data_, a.size_, b.data_, b.size_);
}

// ---- SecretString ----

SecretString::SecretString(std::string_view text) {
  reserve_exact(text.size());
  if (!text.empty()) std::memcpy(data_, text.data(), text.size());
  size_ = text.size();
  // reserve_exact allocates whenever data_ is null, even for empty text, so this terminator write
  // is always in bounds.
  data_[size_] = '\0';
}

SecretString::~SecretString() { clear(); }

SecretString::SecretString(SecretString&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
  other.data_ = nullptr;
  other.size_ = 0;
  other.capacity_ = 0;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    clear();
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.data_ = nullptr;
    other.size_ = 0;
    other.capacity_ = 0;
  }
  return *this;
}

SecretString SecretString::clone() const { return SecretString(expose()); }

// Grows to exactly `capacity` characters (plus the terminator), wiping the old storage: a
// growing secret never leaves a stale copy behind in freed memory.
void SecretString::reserve_exact(std::size_t capacity) {
  if (data_ != nullptr && capacity <= capacity_) return;
  // One extra byte holds the terminator. The zero fill means the bytes past size_ already end the
  // text.
  char* fresh = new char[capacity + 1]();
  if (data_ != nullptr) {
    std::memcpy(fresh, data_, size_);
    // Wipes the full old capacity plus its terminator, not only the used part.
    secure_wipe(data_, capacity_ + 1);
    delete[] data_;
  }
  data_ = fresh;
  capacity_ = capacity;
}

void SecretString::append(std::string_view text) {
  if (text.empty()) return;
  std::size_t needed = size_ + text.size();
  // Growth at least doubles. With capacity 4 holding 4 characters, appending 1 gives needed 5 and
  // grows to 8; appending 10 instead grows to 14.
  if (data_ == nullptr || needed > capacity_) reserve_exact(std::max(needed, capacity_ * 2));
  std::memcpy(data_ + size_, text.data(), text.size());
  size_ = needed;
  data_[size_] = '\0';
}

void SecretString::clear() {
  if (data_ != nullptr) {
    secure_wipe(data_, capacity_ + 1);
    delete[] data_;
  }
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

bool operator==(const SecretString& a, const SecretString& b) {
  return constant_time_equal(a.data_, a.size_, b.data_, b.size_);
}

std::ostream& operator<<(std::ostream& os, const SecretBytes&) { return os << "[redacted]"; }
std::ostream& operator<<(std::ostream& os, const SecretString&) { return os << "[redacted]"; }

}  // namespace tavrel::base
