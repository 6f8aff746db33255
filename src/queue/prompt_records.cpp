/*
 * Reads an event's thread structure from its tags and finds prompt profiles by a normalised key.
 */
#include "queue/prompt_records.hpp"

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace tavrel::queue {

// Only "e" tags with a "reply" or "root" marker at index 3 count, and a later tag overwrites an
// earlier one; when only one of the two is found, it stands for both.
ThreadTags parse_thread_tags(const nostr::Event& event) {
  ThreadTags out;
  for (const nostr::Tag& tag : event.tags) {
    const std::string& name = tag.name();
    if (name == "e" && tag.size() >= 4) {
      if (tag[3] == "reply") {
        out.parent = tag[1];
      } else if (tag[3] == "root") {
        out.root = tag[1];
      }
    } else if (name == "p" && tag.size() >= 2) {
      out.mentions.push_back(tag[1]);
    }
  }
  if (out.root && !out.parent) out.parent = out.root;
  if (out.parent && !out.root) out.root = out.parent;
  return out;
}

// " ABC " and "abc" find the same profile, so only keys stored in this form can ever match.
std::string normalize_profile_key(std::string_view key) {
  return base::ascii_lowercase(base::trim_unicode_whitespace(key));
}

const PromptProfile* find_profile(const ProfileLookup& profiles, std::string_view key) {
  auto it = profiles.find(normalize_profile_key(key));
  return it == profiles.end() ? nullptr : &it->second;
}

}  // namespace tavrel::queue
