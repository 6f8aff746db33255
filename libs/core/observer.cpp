#include "core/observer.hpp"

#include <memory>
#include <ostream>
#include <streambuf>

#include "base/json.hpp"
#include "base/secret.hpp"
#include "base/utf8.hpp"
#include "nostr/nip44.hpp"

namespace tavrel::core::observer {
namespace {

constexpr std::size_t kInitialPlaintextCapacity = 128;

// An allocator that wipes every block it gives back, so a growing plaintext leaves no copies.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) {
    base::secure_wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  friend bool operator==(const WipingAllocator&, const WipingAllocator&) { return true; }
};

using WipingString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// The text's bytes are wiped when it goes out of scope (the buffer itself is wiped again by the
// allocator; this also covers a short text kept inside the string object).
struct WipeOnExit {
  WipingString& text;
  ~WipeOnExit() { base::secure_wipe(text.data(), text.size()); }
};

// An unbuffered stream target that appends straight to a wiping string, so the JSON writer's
// output lands nowhere else.
class WipingStringBuf : public std::streambuf {
 public:
  explicit WipingStringBuf(WipingString& out) : out_(out) {}

 protected:
  std::streamsize xsputn(const char* data, std::streamsize count) override {
    out_.append(data, static_cast<std::size_t>(count));
    return count;
  }
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      out_.push_back(traits_type::to_char_type(c));
    }
    return traits_type::not_eof(c);
  }

 private:
  WipingString& out_;
};

template <class Json>
expected<std::string, ObserverPayloadError> seal(const nostr::Keys& agent_keys,
                                                 const nostr::PublicKey& recipient,
                                                 const Json& record) {
  WipingString plaintext;
  WipeOnExit wipe{plaintext};
  plaintext.reserve(kInitialPlaintextCapacity);
  try {
    // Compact (no width set on the stream); text that is not UTF-8 throws.
    WipingStringBuf target(plaintext);
    std::ostream stream(&target);
    stream << record;
  } catch (const nlohmann::json::exception& e) {
    return unexpected(ObserverPayloadError{ObserverPayloadError::Json{e.what()}});
  }
  if (plaintext.size() > kMaxPlaintextBytes) {
    return unexpected(ObserverPayloadError{
        ObserverPayloadError::PlaintextTooLarge{kMaxPlaintextBytes, plaintext.size()}});
  }
  auto sealed =
      nostr::nip44::encrypt(agent_keys.secret_key(), recipient, std::string_view(plaintext));
  if (!sealed) {
    return unexpected(ObserverPayloadError{ObserverPayloadError::Nip44{sealed.error().message}});
  }
  return std::move(*sealed);
}

}  // namespace

std::string ObserverPayloadError::to_string() const {
  struct Render {
    std::string operator()(const Nip44& e) const { return "NIP-44 error: " + e.message; }
    std::string operator()(const Json& e) const { return "JSON error: " + e.message; }
    std::string operator()(const CiphertextLength& e) const {
      return "invalid NIP-44 ciphertext length: " + std::to_string(e.length);
    }
    std::string operator()(const PlaintextTooLarge& e) const {
      return "observer plaintext exceeds " + std::to_string(e.max) + " bytes (got " +
             std::to_string(e.got) + ")";
    }
    std::string operator()(const InvalidField& e) const {
      return "invalid payload field: " + e.message;
    }
  };
  return std::visit(Render{}, value);
}

bool content_looks_like_nip44(std::string_view content) {
  return content.size() >= nostr::nip44::kMinPayloadTextBytes &&
         content.size() <= nostr::nip44::kMaxPayloadTextBytes;
}

expected<std::string, ObserverPayloadError> encrypt_observer_payload(
    const nostr::Keys& agent_keys, const nostr::PublicKey& recipient,
    const nlohmann::ordered_json& record) {
  return seal(agent_keys, recipient, record);
}

expected<std::string, ObserverPayloadError> encrypt_observer_payload(
    const nostr::Keys& agent_keys, const nostr::PublicKey& recipient,
    const nlohmann::json& record) {
  return seal(agent_keys, recipient, record);
}

expected<nlohmann::json, ObserverPayloadError> decrypt_observer_payload(
    const nostr::Keys& agent_keys, const nostr::Event& event) {
  if (!content_looks_like_nip44(event.content)) {
    return unexpected(
        ObserverPayloadError{ObserverPayloadError::CiphertextLength{event.content.size()}});
  }
  // The NIP-44 layer reads the version from the payload and refuses any it does not know.
  auto bytes = nostr::nip44::decrypt(agent_keys.secret_key(), event.pubkey, event.content);
  if (!bytes) {
    return unexpected(ObserverPayloadError{ObserverPayloadError::Nip44{bytes.error().message}});
  }
  // `bytes` wipes itself on every path out of this function.
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!base::is_valid_utf8(text)) {
    return unexpected(
        ObserverPayloadError{ObserverPayloadError::Nip44{"Error while encoding to UTF-8"}});
  }
  if (text.size() > kMaxPlaintextBytes) {
    return unexpected(ObserverPayloadError{
        ObserverPayloadError::PlaintextTooLarge{kMaxPlaintextBytes, text.size()}});
  }
  auto value = base::parse_json_strict(text);
  if (!value) {
    return unexpected(ObserverPayloadError{
        ObserverPayloadError::Json{std::move(value).error().message}});
  }
  return std::move(*value);
}

}  // namespace tavrel::core::observer
