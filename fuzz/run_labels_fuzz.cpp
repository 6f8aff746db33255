// libFuzzer target for the step labels of shell command lines. Any byte string is read as a
// command line at every nesting depth; the class must carry a label of the step-label vocabulary,
// and a shell tool call carrying the same text must get the same label. Reading a nested script
// past the depth limit throws inside classify_line (an escaping exception is a crash here), so
// a crash also catches recursion past the limit. Crashes, sanitizer reports and hangs (a line
// read more than once per nesting level) are findings.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "run_labels/shell_line.hpp"
#include "run_labels/step_label.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel::run_labels;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (int depth = 0; depth <= kMaxShellDepth; ++depth) {
    const CommandClass c = classify_line(text, depth);
    if (!is_vocabulary_label(c.label)) __builtin_trap();
    if (c.detail && c.detail->empty()) __builtin_trap();
  }
  const StepLabel direct = label_command(text);
  const StepLabel tool = label_tool_call("Bash", std::nullopt, nlohmann::json(std::string(text)), std::nullopt);
  if (!(direct == tool)) __builtin_trap();
  return 0;
}
