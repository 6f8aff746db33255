// The content a turn sends to its agent: the text blocks of the prompt, in their fixed order.
// For a batch: the slash command (when the batch is one), the resume block, the project-context
// section, the task-route paragraph, then the prompt sections of the batch. For a ready prompt
// text (the heartbeat): the project-context section, then the text framed for agents without a
// system prompt of their own.
//
// `assemble_batch_prompt` runs inside the turn task: it reads the channel and the turn's context
// (conversation, workspace pulse, workroom repositories, manager keys) and may ask the hosted
// task router. Nothing here fails: a piece that cannot be had is left out.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pool/turn/gate.hpp"
#include "pool/turn/turn_prompt.hpp"
#include "runtime/task.hpp"

namespace tavrel::pool {

// The blocks in sending order; an absent block is left out.
std::vector<std::string> order_prompt_blocks(std::optional<std::string> slash_command,
                                             std::optional<std::string> resume_block,
                                             std::optional<std::string> grounding_section,
                                             std::optional<std::string> route_paragraph,
                                             std::vector<std::string> sections);

// The blocks of a turn with a batch (`turn.batch` present). Logs "slash-command pass-through"
// and "hosted task route" when they apply.
runtime::awaitable<std::vector<std::string>> assemble_batch_prompt(ResolvedTurn& turn);

// The blocks of a turn with a ready prompt text (`turn.prompt_text` present).
std::vector<std::string> prompt_text_blocks(const ResolvedTurn& turn);

}  // namespace tavrel::pool
