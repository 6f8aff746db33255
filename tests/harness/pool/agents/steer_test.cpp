/*
 * Pins the debug text of the steer ack, steer error and control-signal records, which other pool
 * tests compare as strings. Variants without data print their bare name, and variants with data
 * wrap it in parentheses or braces, with inner strings quoted and escaped.
 */
#include "pool/agents/steer.hpp"

#include <gtest/gtest.h>

namespace tavrel::pool {
namespace {

TEST(SteerRecords, DebugForms) {
  EXPECT_EQ(SteerAck::success().debug_text(), "Success");
  EXPECT_EQ(SteerAck::prompt_completed_neutral().debug_text(), "PromptCompletedNeutral");
  EXPECT_EQ(SteerAck::err({SteerError::ExpectedRunIdMissing{}}).debug_text(),
            "Err(ExpectedRunIdMissing)");
  EXPECT_EQ(SteerAck::err({SteerError::Transport{"IO error: Broken pipe"}}).debug_text(),
            "Err(Transport(\"IO error: Broken pipe\"))");
  // The message is itself JSON, so its quotes come out escaped inside the quoted field.
  EXPECT_EQ(SteerAck::err({SteerError::AgentError{-32601, R"({"code":-32601})"}}).debug_text(),
            R"(Err(AgentError { code: -32601, message: "{\"code\":-32601}" }))");
  EXPECT_EQ(SteerAck::err({SteerError::OutcomeRejected{"queued"}}).debug_text(),
            R"(Err(OutcomeRejected { outcome: "queued" }))");
  EXPECT_EQ(SteerError{SteerError::PromptCompleted{}}.debug_text(), "PromptCompleted");

  EXPECT_EQ(ControlSignal{ControlSignal::Cancel{}}.debug_text(), "Cancel");
  EXPECT_EQ(ControlSignal{ControlSignal::Rotate{}}.debug_text(), "Rotate");
  EXPECT_EQ(ControlSignal{ControlSignal::SwitchModel{"opus"}}.debug_text(),
            "SwitchModel(\"opus\")");
}

}  // namespace
}  // namespace tavrel::pool
