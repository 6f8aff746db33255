/*
 * Turns a channel policy document into an OrvgoChannelPolicy. `parse_policy` first hands the bytes
 * to `bounded_object` with this file's five bounded messages. It then reads the required
 * "dispatch", "approvals" and "read" members, the optional "quietHours" object and the
 * "repositories" list, in that order, and returns at the first failure. The read scope and quiet
 * hours go through their own parsers, which combine `opt_str` with the byte-level format checks in
 * the anonymous namespace. The repository list cannot fail: entries that are not strings, not
 * valid names, duplicates ignoring ASCII case or beyond the cap are skipped.
 */
#include "core/orvgo/policy.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "core/orvgo.hpp"

namespace tavrel::core::orvgo::policy {
namespace {

// The first five texts go to `bounded_object` in the field order of BoundedMessages. The rest are
// returned directly by the readers below, so a caller only ever sees one of these fixed texts.
constexpr std::string_view kTooLarge = "orvgo channel policy is too large";
constexpr std::string_view kNotJson = "orvgo channel policy is not JSON";
constexpr std::string_view kExceedsBounds = "orvgo channel policy exceeds its bounds";
constexpr std::string_view kNotObject = "orvgo channel policy must be an object";
constexpr std::string_view kUnsupportedVersion = "unsupported orvgo channel policy version";
constexpr std::string_view kBadDispatch = "orvgo dispatch must be anyone or owners";
constexpr std::string_view kBadApprovals = "orvgo approvals must be requester, owners or a pubkey";
constexpr std::string_view kReadNotObject = "orvgo read scope must be an object";
constexpr std::string_view kBadReadScope = "invalid orvgo read scope";
constexpr std::string_view kBadKeelbrook = "orvgo keelbrook must be <workspace-id>/<project-id>";
constexpr std::string_view kBadQuietHours = "invalid orvgo quiet hours";

// A pubkey approval must be exactly this many lower-case hex digits; the other two bound the owner
// and name halves of "owner/name" in bytes.
constexpr std::size_t kPubkeyHexDigits = 64;
constexpr std::size_t kMaxRepositoryOwnerBytes = 39;
constexpr std::size_t kMaxRepositoryNameBytes = 100;

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return is_ascii_letter(c) || is_ascii_digit(c); }
bool is_lower_hex_digit(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f'); }
// '/' is deliberately absent here, so neither half of a keelbrook project can contain a slash.
bool is_keelbrook_id_char(char c) {
  return is_ascii_alnum(c) || c == '-' || c == '.' || c == ':' || c == '_';
}
// Zone names are checked only for these characters and their length, so "Etc/GMT+5" and
// "America/New_York" pass. Whether the zone exists is never looked up.
bool is_zone_char(char c) {
  return is_ascii_alnum(c) || c == '+' || c == '-' || c == '/' || c == '_';
}

// "<workspace-id>/<project-id>": exactly one slash, both ids non-empty.
bool is_keelbrook_project(std::string_view text) {
  // find gives the first slash, and a second one fails the character test below; that is what
  // makes it exactly one. "ws/p1" splits into "ws" and "p1", while "/p", "ws/" and "a/b/c" are
  // refused.
  const auto slash = text.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == text.size()) return false;
  const std::string_view workspace = text.substr(0, slash);
  const std::string_view project = text.substr(slash + 1);
  return std::all_of(workspace.begin(), workspace.end(), is_keelbrook_id_char) &&
         std::all_of(project.begin(), project.end(), is_keelbrook_id_char);
}

// "HH:MM" with hours 00-23 and minutes 00-59.
bool is_clock_time(std::string_view text) {
  // The size is checked before any index, so text[4] is in range. "07:30" gives hours 7 and
  // minutes 30; "24:00" and "12:60" pass the digit test but fail the range.
  if (text.size() != 5 || text[2] != ':') return false;
  for (std::size_t i : {0, 1, 3, 4}) {
    if (!is_ascii_digit(text[i])) return false;
  }
  const int hours = (text[0] - '0') * 10 + (text[1] - '0');
  const int minutes = (text[3] - '0') * 10 + (text[4] - '0');
  return hours <= 23 && minutes <= 59;
}

// The length here counts bytes while opt_str counted UTF-16 units; every allowed character is
// ASCII, so the two counts agree for any name that passes.
bool is_zone_name(std::string_view text) {
  return !text.empty() && text.size() <= kMaxQuietZoneUtf16 &&
         std::all_of(text.begin(), text.end(), is_zone_char);
}

// A flag of the read scope: absent or null gives the default, a boolean its value.
expected<bool, std::string> read_flag(const nlohmann::json& object, std::string_view name,
                                      bool fallback) {
  // A non-boolean such as 1 or "true" is refused with the read-scope message rather than coerced.
  const auto member = object.find(name);
  if (member == object.end() || member->is_null()) return fallback;
  if (!member->is_boolean()) return unexpected(std::string(kBadReadScope));
  return member->get<bool>();
}

}  // namespace

// Splits at the first slash, so a second slash lands in the name half and fails its character
// test. The owner must start with a letter or digit and hold only letters, digits and hyphens.
// "acme-1/tool.kit" passes, but "-acme/x" and "acme/.." do not.
bool is_repository_name(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view owner = text.substr(0, slash);
  const std::string_view name = text.substr(slash + 1);
  if (owner.empty() || owner.size() > kMaxRepositoryOwnerBytes || !is_ascii_alnum(owner.front()))
    return false;
  if (!std::all_of(owner.begin(), owner.end(),
                   [](char c) { return is_ascii_alnum(c) || c == '-'; }))
    return false;
  if (name.empty() || name.size() > kMaxRepositoryNameBytes || name == "." || name == "..")
    return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_'; });
}

// Reads in a fixed order: the optional keelbrook string, then the three flags. The first failure
// wins, so a bad keelbrook hides a bad flag. An empty object gives the defaults: no keelbrook,
// channel and pins on, other channels off.
expected<OrvgoReadScope, std::string> parse_read(const nlohmann::json& object) {
  OrvgoReadScope scope;
  auto keelbrook = opt_str(object, "keelbrook", kMaxKeelbrookUtf16, kBadReadScope);
  if (!keelbrook) return unexpected(std::move(keelbrook.error()));
  // A too-long or non-string keelbrook gets the generic read-scope message from opt_str. Only a
  // string of the wrong shape gets the keelbrook message.
  if (*keelbrook && !is_keelbrook_project(**keelbrook)) {
    return unexpected(std::string(kBadKeelbrook));
  }
  scope.keelbrook = std::move(*keelbrook);

  auto channel = read_flag(object, "channel", true);
  if (!channel) return unexpected(std::move(channel.error()));
  auto pins = read_flag(object, "pins", true);
  if (!pins) return unexpected(std::move(pins.error()));
  auto other_channels = read_flag(object, "otherChannels", false);
  if (!other_channels) return unexpected(std::move(other_channels.error()));
  scope.channel = *channel;
  scope.pins = *pins;
  scope.other_channels = *other_channels;
  return scope;
}

expected<OrvgoQuietHours, std::string> parse_quiet_hours(const nlohmann::json& object) {
  // All three members are read before the presence check, so a wrong type in any of them fails
  // first. A missing or null member is then refused with the same message.
  auto start = opt_str(object, "start", kMaxQuietTimeUtf16, kBadQuietHours);
  if (!start) return unexpected(std::move(start.error()));
  auto end = opt_str(object, "end", kMaxQuietTimeUtf16, kBadQuietHours);
  if (!end) return unexpected(std::move(end.error()));
  auto tz = opt_str(object, "tz", kMaxQuietZoneUtf16, kBadQuietHours);
  if (!tz) return unexpected(std::move(tz.error()));
  if (!*start || !*end || !*tz) return unexpected(std::string(kBadQuietHours));
  // The length caps passed to opt_str only bound the text; these format checks decide. Start and
  // end are never compared, so "22:00" to "06:00" across midnight is kept as written.
  if (!is_zone_name(**tz) || !is_clock_time(**start) || !is_clock_time(**end)) {
    return unexpected(std::string(kBadQuietHours));
  }
  return OrvgoQuietHours{std::move(**start), std::move(**end), std::move(**tz)};
}

std::vector<std::string> parse_repositories(const nlohmann::json* value) {
  std::vector<std::string> names;
  // An absent member, a non-array and an empty array all give an empty list.
  if (value == nullptr || !value->is_array()) return names;
  for (const auto& element : *value) {
    // The cap counts kept names, not elements seen, so skipped entries do not use up the limit.
    if (names.size() >= kMaxRepositories) break;
    if (!element.is_string()) continue;
    const auto& name = element.get_ref<const std::string&>();
    if (!is_repository_name(name)) continue;
    // A linear scan finds duplicates ignoring ASCII case, keeping the first spelling: ["A/b",
    // "a/B"] keeps only "A/b". The cap on kept names bounds the scan.
    const bool seen = std::any_of(names.begin(), names.end(), [&](const std::string& kept) {
      return base::equal_ignoring_ascii_case(kept, name);
    });
    if (!seen) names.push_back(name);
  }
  return names;
}

expected<OrvgoChannelPolicy, std::string> parse_policy(std::string_view document) {
  const BoundedMessages messages{kTooLarge, kNotJson, kExceedsBounds, kNotObject,
                                 kUnsupportedVersion};
  // All structural bounds and the version check are done here, before any member is read.
  auto parsed = bounded_object(document, kMaxPolicyBytes, kMaxPolicyStringUtf16, messages);
  if (!parsed) return unexpected(std::move(parsed.error()));
  const nlohmann::json& root = *parsed;
  OrvgoChannelPolicy policy;

  // A missing or non-string dispatch and an unknown word share one message. Matching is exact, so
  // "Owners" is refused.
  const auto dispatch = root.find("dispatch");
  if (dispatch == root.end() || !dispatch->is_string())
    return unexpected(std::string(kBadDispatch));
  const auto& dispatch_text = dispatch->get_ref<const std::string&>();
  if (dispatch_text == "anyone") {
    policy.dispatch = OrvgoDispatch::Anyone;
  } else if (dispatch_text == "owners") {
    policy.dispatch = OrvgoDispatch::Owners;
  } else {
    return unexpected(std::string(kBadDispatch));
  }

  const auto approvals = root.find("approvals");
  if (approvals == root.end() || !approvals->is_string()) {
    return unexpected(std::string(kBadApprovals));
  }
  // The two keywords are tried first. Anything else must be 64 lower-case hex digits, kept
  // verbatim; upper-case digits or 63 digits are refused.
  const auto& approvals_text = approvals->get_ref<const std::string&>();
  if (approvals_text == "requester") {
    policy.approvals = {OrvgoApprovals::Kind::Requester, {}};
  } else if (approvals_text == "owners") {
    policy.approvals = {OrvgoApprovals::Kind::Owners, {}};
  } else if (approvals_text.size() == kPubkeyHexDigits &&
             std::all_of(approvals_text.begin(), approvals_text.end(), is_lower_hex_digit)) {
    policy.approvals = {OrvgoApprovals::Kind::Pubkey, approvals_text};
  } else {
    return unexpected(std::string(kBadApprovals));
  }

  // "read" is required even though each of its members is optional, so "read": {} is the smallest
  // valid form.
  const auto read = root.find("read");
  if (read == root.end() || !read->is_object()) return unexpected(std::string(kReadNotObject));
  auto scope = parse_read(*read);
  if (!scope) return unexpected(std::move(scope.error()));
  policy.read = std::move(*scope);

  // An absent or null quietHours means none, but an object given here must pass all of its own
  // checks.
  auto quiet = opt_obj(root, "quietHours", kBadQuietHours);
  if (!quiet) return unexpected(std::move(quiet.error()));
  if (*quiet != nullptr) {
    auto hours = parse_quiet_hours(**quiet);
    if (!hours) return unexpected(std::move(hours.error()));
    policy.quiet_hours = std::move(*hours);
  }

  const auto repositories = root.find("repositories");
  // Passed as a pointer so that absence can be told apart from a value; whatever it holds, the
  // policy does not fail here.
  policy.repositories = parse_repositories(repositories == root.end() ? nullptr : &*repositories);
  return policy;
}

}  // namespace tavrel::core::orvgo::policy
