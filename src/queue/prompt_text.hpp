// The text of a prompt: a dispatched batch and what the turn runner gathered for it become the
// ordered sections of the agent's prompt.
//
// `format_prompt` decides the framing that tells the agent where it is (direct message, channel
// top level or thread), which event its answer will be anchored to, which history it is shown,
// and how new messages relate to interrupted work. Sections, in order: preamble (base prompt,
// system prompt, team instructions, memory, canvas; only when the agent takes no separate
// system prompt), context, workroom repositories, workspace pulse, conversation, interrupted
// events, new events, note.
//
// Pure: no I/O, no state. The one log line is the error for an empty batch.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/event.hpp"
#include "queue/batch.hpp"
#include "queue/prompt_records.hpp"

namespace tavrel::queue {

// The heading and closing note of one message that arrived while the agent was working.
inline constexpr std::string_view kSteerSingleHeading =
    "[New message — arrived while you were working]";
inline constexpr std::string_view kSteerNote =
    "Note: A new message arrived while you were working. Continue your in-progress work and "
    "incorporate the new message if it's relevant; if it's unrelated, you may briefly acknowledge "
    "it and carry on.";

// Whether the last event of a batch is written for a person: false exactly when its author has
// a profile marked as an agent and every mentioned key has one too (no mentions pass). A key
// without a record counts as a person; without a lookup every turn is human-facing.
bool turn_is_human_facing(const nostr::Event& event, const ProfileLookup* profiles);

// Appends the instruction that the answer is anchored to `target`, and the run-posts sentence
// when `run_posts` is set.
void append_reply_instruction(std::string& context, std::string_view target, bool run_posts);

// The prompt sections of a batch (at most twelve); an empty batch gives none.
std::vector<std::string> format_prompt(const FlushBatch& batch, const PromptInputs& inputs);

}  // namespace tavrel::queue
