// libFuzzer target for the rule filter language: any byte string is parsed; a tree that parses
// is checked for constancy and evaluated against an event whose content is the input itself.
// Crashes, leaks, sanitizer reports, hangs, a constant check that disagrees with evaluation and
// a name check that passes a tree whose evaluation then finds an unknown name or a wrong
// argument count are findings.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "filter/check.hpp"
#include "filter/evaluator.hpp"
#include "filter/expression.hpp"
#include "filter/filter_context.hpp"

namespace {

// An error the name check should have caught when the rules loaded.
bool is_name_error(const std::string& message) {
  if (message.starts_with("unknown variable") || message.starts_with("unknown function")) {
    return true;
  }
  auto at = message.find(" expects ");
  return at != std::string::npos && at + 9 < message.size() && message[at + 9] >= '0' &&
         message[at + 9] <= '9';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  tavrel::filter::FilterContext event;
  event.content = std::string(text);
  event.author = std::string(64, 'f');
  event.channel_id = "0f8e1c2a-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
  event.timestamp = 1700000000;
  event.kind = 9;
  const auto context = tavrel::filter::build_eval_context(event);

  auto compiled = tavrel::filter::compile(text);
  auto by_text = tavrel::filter::evaluate_text(text, context);
  if (!compiled) {
    if (by_text) __builtin_trap();  // the two entry points must agree on syntax
    (void)compiled.error().to_string();
    return 0;
  }
  auto value = tavrel::filter::evaluate(**compiled, context);
  auto verdict = tavrel::filter::evaluate_bool(**compiled, context);
  if (verdict.has_value() != by_text.has_value()) __builtin_trap();
  if (verdict && *verdict != *by_text) __builtin_trap();
  if (auto constant = tavrel::filter::constant_condition(text, compiled->get())) {
    if (!verdict || *verdict != *constant) __builtin_trap();
  }
  if (value && value->type == tavrel::filter::Value::Type::kBool && !verdict) __builtin_trap();
  if (tavrel::filter::check_names(**compiled, tavrel::filter::rule_vocabulary())) {
    if (!value && is_name_error(value.error())) __builtin_trap();
  }
  (void)tavrel::filter::constant_condition(text, nullptr);
  return 0;
}
