// Wire records of hosted task routing (the request the harness writes, the answer it reads) and
// the at-sign name rules used to fill them in and to find posts that name nobody.
//
// Pure functions over values: no I/O, no state, no logging. Text is UTF-8 (an invalid sequence
// reads as U+FFFD); positions are byte offsets at character boundaries. Letters and digits are
// the Unicode Alphabetic property plus general category Number; white space is the Unicode
// White_Space property; lower-casing is the full Unicode mapping (final sigma included).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "keelbrook_protocol/decisions.hpp"
#include "keelbrook_protocol/json_error.hpp"
#include "nostr/event.hpp"

namespace tavrel::keelbrook::task_routing {

// Value sets; their wire texts are lower case with underscores, exactly.
enum class AskKind { Task, Question, Help, Chat, Aside };
enum class MaterialSource { Provided, Workroom, Destination, None };
enum class Outcome { Read, Prepare, Apply };
enum class Surface { Workroom, External, Mixed, Other };
enum class Audience { Agent, SomeoneElse, Everyone };
enum class Relation { Same, Separate };
enum class Addressed { Mention, Reply, Direct, Room };
enum class Party { Person, Agent };

std::string_view wire_name(AskKind v);
std::string_view wire_name(MaterialSource v);
std::string_view wire_name(Outcome v);
std::string_view wire_name(Surface v);
std::string_view wire_name(Audience v);
std::string_view wire_name(Relation v);
std::string_view wire_name(Addressed v);
std::string_view wire_name(Party v);

struct Addressee {
  std::string name;
  Party kind = Party::Person;
};

// The request body.
struct TaskInput {
  std::string request;
  std::vector<std::string> related_requests;
  std::vector<std::string> history;
  bool has_attachments = false;
  bool quotes_message = false;
  std::optional<std::string> agent;
  std::optional<Addressed> addressed;
  std::vector<Addressee> also_addressed;
  std::optional<Party> from;
  std::optional<std::string> sender;
  std::optional<std::string> working_on;
};

// Compact JSON, keys in declaration order; absent optional values and an empty
// `also_addressed` are left out, never written as null.
std::string write_task_input(const TaskInput& input);

// The answer body; every field may be absent.
struct TaskRoute {
  std::optional<AskKind> ask;
  std::optional<MaterialSource> material;
  std::optional<Outcome> outcome;
  std::optional<Surface> surface;
  std::optional<Audience> audience;
  std::optional<Relation> relation;
  std::optional<decisions::DecisionModel> by;

  friend bool operator==(const TaskRoute&, const TaskRoute&) = default;
};

// JSON null reads as no route. Unknown members are ignored; an absent member and a null one
// both leave the field absent. A member given twice, a value of the wrong type or a text outside
// its value set makes the whole answer unreadable.
expected<std::optional<TaskRoute>, JsonReadError> read_task_route(std::string_view body);

// Whether an at-sign name may begin at `position`: the start of the text, or right after a
// character that is neither a letter, a digit, nor one of "-", ".", "@", "_".
bool starts_a_name(std::string_view text, std::size_t position);

// Whether some "@" that may begin a name is followed by a letter or digit.
bool names_anyone(std::string_view text);

// Whether the text addresses `name` (trimmed, compared case-insensitively) as "@name" at a
// position where a name may begin and not followed by a letter, digit or "_".
bool names(std::string_view text, std::string_view name);

// Whether a relay event is a plain post naming nobody: non-blank content that is not a command
// ("!" or "/" first), no "e" or "p" tag, and no at-sign name in the trimmed content.
bool names_nobody(const nostr::Event& event);

}  // namespace tavrel::keelbrook::task_routing
