/*
 * Maps the routing enums to their wire texts, writes the request record as insertion-ordered JSON,
 * reads the answer record, and finds at-sign names in UTF-8 text with ICU. Both conversions
 * between enum and text use position in a fixed name array: an enumerator's integer value is the
 * index into the array, and a matching index is cast back to the enum. So each array must list its
 * names in the enum's declaration order. The name checks decode characters with ICU's UTF-8
 * macros, reading malformed bytes as U+FFFD. They share starts_a_name to decide whether an "@" may
 * begin a name.
 */
#include "keelbrook_protocol/task_routing.hpp"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "keelbrook_protocol/record_reader.hpp"

namespace tavrel::keelbrook::task_routing {

namespace {

// Order must match AskKind's declaration. For example, AskKind::Help is 2, so it is written as and
// read from "help".
constexpr std::array<std::string_view, 5> kAskKinds = {"task", "question", "help", "chat", "aside"};
constexpr std::array<std::string_view, 4> kMaterialSources = {"provided", "workroom", "destination",
                                                              "none"};
constexpr std::array<std::string_view, 3> kOutcomes = {"read", "prepare", "apply"};
constexpr std::array<std::string_view, 4> kSurfaces = {"workroom", "external", "mixed", "other"};
constexpr std::array<std::string_view, 3> kAudiences = {"agent", "someone_else", "everyone"};
constexpr std::array<std::string_view, 2> kRelations = {"same", "separate"};
constexpr std::array<std::string_view, 4> kAddressed = {"mention", "reply", "direct", "room"};
constexpr std::array<std::string_view, 2> kParties = {"person", "agent"};
// read_variant casts the index of the matching text to decisions::DecisionModel, so "quarn" gives
// value 0 and "vellox" gives value 1.
constexpr std::array<std::string_view, 2> kDecisionModels = {"quarn", "vellox"};

constexpr char32_t kReplacement = 0xFFFD;

bool is_letter_or_digit(char32_t c) {
  auto cp = static_cast<UChar32>(c);
  // The Number mask covers the decimal-digit, letter-number and other-number categories, so "²" or
  // "Ⅻ" counts as a digit here, not only 0 to 9.
  return u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(cp) & U_GC_N_MASK) != 0;
}

// The character starting at byte `i` and the offset after it.
char32_t char_at(std::string_view text, std::size_t& i) {
  UChar32 c = 0;
  auto length = static_cast<std::int32_t>(text.size());
  auto offset = static_cast<std::int32_t>(i);
  // U8_NEXT moves `offset` past the sequence, or past at least one byte when the bytes are
  // malformed, and then sets c negative. Callers' loops therefore always make progress.
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), offset, length, c);
  i = static_cast<std::size_t>(offset);
  return c < 0 ? kReplacement : static_cast<char32_t>(c);
}

// The character ending right before byte `i`.
char32_t char_before(std::string_view text, std::size_t i) {
  UChar32 c = 0;
  auto offset = static_cast<std::int32_t>(i);
  // Steps back from `i` to the start of the previous character, never going before byte 0. The
  // caller must pass i > 0.
  U8_PREV(reinterpret_cast<const std::uint8_t*>(text.data()), 0, offset, c);
  return c < 0 ? kReplacement : static_cast<char32_t>(c);
}

// Uses the root locale for language-neutral full lower-casing. The byte length can change: "İ" (2
// bytes) becomes "i" plus a combining dot (3 bytes). Offsets in the result therefore do not map
// back to the input.
std::string lower_case(std::string_view text) {
  icu::UnicodeString wide = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  wide.toLower(icu::Locale::getRoot());
  std::string out;
  wide.toUTF8String(out);
  return out;
}

template <class Enum, std::size_t N>
std::string_view name_of(const std::array<std::string_view, N>& names, Enum v) {
  // at() throws std::out_of_range for an enumerator outside the array rather than reading past it.
  return names.at(static_cast<std::size_t>(v));
}

// A value of a route member: absent or null gives none; otherwise one of `names`, exactly.
template <class Enum, std::size_t N>
expected<std::optional<Enum>, JsonReadError> read_variant(
    const nlohmann::json& object, std::string_view key,
    const std::array<std::string_view, N>& names) {
  const nlohmann::json* v = base::json_member(object, key);
  // An absent member and a null one are treated alike, as no value.
  if (v == nullptr || v->is_null()) return std::optional<Enum>{};
  if (!v->is_string()) return unexpected(detail::invalid_type(*v, "variant identifier"));
  const auto& text = v->get_ref<const std::string&>();
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return std::optional<Enum>(static_cast<Enum>(i));
  }
  std::string choices;
  for (std::size_t i = 0; i < N; ++i) {
    // Two names are joined by " or ". With three or more names every separator is ", " and the
    // message gains the "one of " prefix. For kOutcomes the message is "expected one of `read`,
    // `prepare`, `apply`".
    choices += (i == 0 ? "" : (i + 1 == N ? (N == 2 ? " or " : ", ") : ", "));
    choices += fmt::format("`{}`", names[i]);
  }
  return unexpected(JsonReadError{
      fmt::format("unknown variant `{}`, expected {}{}", text, N > 2 ? "one of " : "", choices)});
}

}  // namespace

std::string_view wire_name(AskKind v) { return name_of(kAskKinds, v); }
std::string_view wire_name(MaterialSource v) { return name_of(kMaterialSources, v); }
std::string_view wire_name(Outcome v) { return name_of(kOutcomes, v); }
std::string_view wire_name(Surface v) { return name_of(kSurfaces, v); }
std::string_view wire_name(Audience v) { return name_of(kAudiences, v); }
std::string_view wire_name(Relation v) { return name_of(kRelations, v); }
std::string_view wire_name(Addressed v) { return name_of(kAddressed, v); }
std::string_view wire_name(Party v) { return name_of(kParties, v); }

std::string write_task_input(const TaskInput& input) {
  nlohmann::ordered_json out;
  out["request"] = input.request;
  out["related_requests"] = input.related_requests;
  out["history"] = input.history;
  out["has_attachments"] = input.has_attachments;
  out["quotes_message"] = input.quotes_message;
  // Optional members are left out entirely when absent, so a reader sees no key rather than a
  // null.
  if (input.agent) out["agent"] = *input.agent;
  if (input.addressed) out["addressed"] = wire_name(*input.addressed);
  // An empty list is omitted like an absent value. Each entry is an object with `name` and `kind`
  // in that order.
  if (!input.also_addressed.empty()) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& a : input.also_addressed) {
      nlohmann::ordered_json entry;
      entry["name"] = a.name;
      entry["kind"] = wire_name(a.kind);
      list.push_back(std::move(entry));
    }
    out["also_addressed"] = std::move(list);
  }
  if (input.from) out["from"] = wire_name(*input.from);
  if (input.sender) out["sender"] = *input.sender;
  if (input.working_on) out["working_on"] = *input.working_on;
  return base::dump_compact(out);
}

expected<std::optional<TaskRoute>, JsonReadError> read_task_route(std::string_view body) {
  auto parsed = base::parse_json_strict(body);
  if (!parsed) return unexpected(JsonReadError{parsed.error().message});
  const nlohmann::json& value = *parsed;
  // A top-level null is a valid answer meaning no route, which differs from a parse error.
  if (value.is_null()) return std::optional<TaskRoute>{};
  if (!value.is_object()) return unexpected(detail::invalid_type(value, "struct TaskRoute"));

  TaskRoute route;
  std::optional<JsonReadError> error;
  // Template lambda, so one helper serves every enum type and array length. After the first
  // failure it skips all remaining keys. A successful none result still assigns, leaving the field
  // empty.
  auto take = [&]<class Enum, std::size_t N>(std::string_view key,
                                             const std::array<std::string_view, N>& names,
                                             std::optional<Enum>& out) {
    if (error) return;
    auto v = read_variant<Enum>(value, key, names);
    if (!v) {
      error = std::move(v).error();
      return;
    }
    out = *v;
  };
  take("ask", kAskKinds, route.ask);
  take("material", kMaterialSources, route.material);
  take("outcome", kOutcomes, route.outcome);
  take("surface", kSurfaces, route.surface);
  take("audience", kAudiences, route.audience);
  take("relation", kRelations, route.relation);
  // `by` reads into decisions::DecisionModel using kDecisionModels. Each other field is read with
  // the array of its own enum.
  take("by", kDecisionModels, route.by);
  if (error) return unexpected(std::move(*error));
  return std::optional<TaskRoute>(route);
}

bool starts_a_name(std::string_view text, std::size_t position) {
  // Position 0 always allows a name. A position past the end is clamped, so the last character of
  // the text is checked.
  if (position == 0) return true;
  if (position > text.size()) position = text.size();
  char32_t before = char_before(text, position);
  if (is_letter_or_digit(before)) return false;
  // Examples: in "a@b", position 1 follows a letter, so false. In "x.@b" it follows ".", so false.
  // In "hi @b" it follows a space, so true.
  return before != U'-' && before != U'.' && before != U'@' && before != U'_';
}

bool names_anyone(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // `at` keeps the byte offset where this character starts, because char_at has already advanced
    // `i` past it.
    std::size_t at = i;
    char32_t c = char_at(text, i);
    // An "@" right after another "@" fails starts_a_name. So "@@bo" names nobody: the first "@" is
    // followed by "@" and the second is preceded by one.
    if (c != U'@' || !starts_a_name(text, at)) continue;
    if (i < text.size()) {
      // A copy of `i` is used so the outer loop still visits the character after the "@" on the
      // next pass.
      std::size_t after = i;
      if (is_letter_or_digit(char_at(text, after))) return true;
    }
  }
  return false;
}

bool names(std::string_view text, std::string_view name) {
  std::string_view trimmed = base::trim_unicode_whitespace(name);
  // A name that is blank after trimming never matches, so "@" alone is never taken as a name.
  if (trimmed.empty()) return false;
  const std::string haystack = lower_case(text);
  // Both sides are lower-cased with the same mapping. Offsets found below are therefore offsets in
  // `haystack`, not in `text`.
  const std::string needle = "@" + lower_case(trimmed);
  std::size_t from = 0;
  while (from <= haystack.size()) {
    std::size_t at = haystack.find(needle, from);
    if (at == std::string::npos) return false;
    std::size_t end = at + needle.size();
    // Example: names("Hi @Ann!", " ann ") searches for "@ann" in "hi @ann!". The match is at 3 and
    // follows a space; end is 7, and the next character "!" is not a letter, so it returns true.
    bool counts = starts_a_name(haystack, at);
    // A match that reaches the end of the text counts, because there is nothing after it.
    if (counts && end < haystack.size()) {
      std::size_t probe = end;
      char32_t next = char_at(haystack, probe);
      // "_" is refused after a name while "-" and "." are not. So "@ann_x" does not match, but
      // "@ann." does.
      counts = !is_letter_or_digit(next) && next != U'_';
    }
    if (counts) return true;
    // Resumes past this match. The needle has at least two bytes, so the loop always advances and
    // ends once find returns npos.
    from = end;
  }
  return false;
}

bool names_nobody(const nostr::Event& event) {
  std::string_view trimmed = base::trim_unicode_whitespace(event.content);
  // Blank content is not a plain post, so the result is false, not true.
  if (trimmed.empty()) return false;
  if (trimmed.front() == '!' || trimmed.front() == '/') return false;
  for (const auto& tag : event.tags) {
    // Any "e" or "p" tag counts as addressing or replying, whatever its values are.
    if (tag.name() == "e" || tag.name() == "p") return false;
  }
  return !names_anyone(trimmed);
}

}  // namespace tavrel::keelbrook::task_routing
