/*
 * Splits a shell command line into segments and labels the line by the segment whose class has the
 * highest priority. A Reader decodes the line as UTF-8 characters, and split_segments walks them,
 * handling quotes, escapes, comments and separators. end_segment then splits each segment's words
 * from its redirections and records any write to standard output. classify_line runs
 * classify_words on every segment, caps the priority of pipe filters, relabels history commands
 * piped into a search, and turns writes into edits. label_command is the top-level entry, called
 * at depth 0.
 */
#include "run_labels/shell_line.hpp"

#include <array>
#include <stdexcept>
#include <utility>

#include "base/utf8.hpp"
#include "run_labels/command_words.hpp"
#include "run_labels/step_label.hpp"
#include "run_progress/text_cleaning.hpp"

namespace tavrel::run_labels {
namespace {

// Commands that only filter what a pipe hands them: after a pipe they tell nothing new.
constexpr std::array<std::string_view, 23> kPipeFilters = {
    "rg",   "wc",   "tr",   "jq",   "yq",   "nl",    "awk",   "sed",    "cut",    "tee",   "cat",   "xxd",
    "grep", "head", "tail", "sort", "uniq", "less",  "more",  "egrep",  "fgrep",  "column", "base64"};
// When any of these follows a pipe, a history command anywhere in the line is relabeled as
// searching the code history.
constexpr std::array<std::string_view, 4> kSearchCommands = {"rg", "grep", "egrep", "fgrep"};

// A piped filter is capped at 8, so the command that feeds it wins.
constexpr std::uint8_t kPipeFilterPriority = 8;
// A standard-output write replaces any class whose priority is below 50.
constexpr std::uint8_t kWritePriority = 50;
constexpr std::uint8_t kNoSegmentPriority = 10;

bool is_one_of(std::string_view word, std::span<const std::string_view> set) {
  for (auto s : set)
    if (s == word) return true;
  return false;
}

struct Redirection {
  bool output = false;
  std::string_view digits;
  std::string_view target;
};

// A word that begins (after an optional file-descriptor number) with a redirection operator.
std::optional<Redirection> redirection_of(std::string_view word) {
  // Example: "2>/dev/null" gives digits "2", an output redirection and target "/dev/null".
  std::size_t n = 0;
  while (n < word.size() && word[n] >= '0' && word[n] <= '9') ++n;
  const auto rest = word.substr(n);
  const auto digits = word.substr(0, n);
  // Two-character operators are tested before ">", so ">>x" gives target "x" and not ">x".
  if (rest.starts_with("&>") || rest.starts_with(">>")) return Redirection{true, digits, rest.substr(2)};
  if (rest.starts_with(">")) return Redirection{true, digits, rest.substr(1)};
  // Longest first, so "<<<x" gives target "x".
  for (std::string_view op : {"<<<", "<<", "<"})
    if (rest.starts_with(op)) return Redirection{false, digits, rest.substr(op.size())};
  return std::nullopt;
}

// Separates a segment's command words from its redirections; a segment with neither words nor
// a write target is dropped.
void end_segment(std::vector<std::string>& words, bool piped, std::vector<Segment>& out) {
  Segment seg;
  seg.piped = piped;
  for (std::size_t i = 0; i < words.size(); ++i) {
    auto redirect = redirection_of(words[i]);
    if (!redirect) {
      seg.words.push_back(std::move(words[i]));
      continue;
    }
    std::string_view target = redirect->target;
    // A bare operator such as ">" in "> out.txt" takes the next word as its target and skips it.
    if (target.empty() && i + 1 < words.size()) target = words[++i];
    // Only file descriptor 1 or no descriptor counts. "2>err", ">&2" and "/dev/..." targets are
    // ignored, and when there are several writes the last one wins.
    const bool to_stdout = redirect->digits.empty() || redirect->digits == "1";
    if (redirect->output && to_stdout && !target.empty() && !target.starts_with("&") &&
        !target.starts_with("/dev/"))
      seg.write_target = std::string(target);
  }
  words.clear();
  // A lone ">out" still forms a segment: it has no words but has a write target.
  if (!seg.words.empty() || seg.write_target) out.push_back(std::move(seg));
}

// One character of the line: its scalar value (U+FFFD stands for a byte that is not UTF-8)
// and its bytes.
struct Char {
  char32_t c;
  std::string_view bytes;
};

class Reader {
 public:
  explicit Reader(std::string_view line) : line_(line) {}

  bool done() const { return at_ >= line_.size(); }
  // Decodes ahead+1 characters without moving the cursor. Past the end it returns c == 0, so tests
  // against '<' or '\n' are false there.
  Char peek(std::size_t ahead = 0) const {
    std::size_t pos = at_;
    Char ch{0, {}};
    for (std::size_t i = 0; i <= ahead; ++i) {
      if (pos >= line_.size()) return Char{0, {}};
      ch = decode(pos);
      pos += ch.bytes.size();
    }
    return ch;
  }
  Char next() {
    Char ch = decode(at_);
    at_ += ch.bytes.size();
    return ch;
  }
  bool has_next() const { return !done(); }

 private:
  Char decode(std::size_t pos) const {
    char32_t c = 0;
    std::size_t len = base::decode_utf8_char(line_, pos, c);
    // An undecodable byte is consumed as one byte, so the reader always advances.
    if (len == 0) return Char{0xFFFD, line_.substr(pos, 1)};
    return Char{c, line_.substr(pos, len)};
  }

  std::string_view line_;
  std::size_t at_ = 0;
};

}  // namespace

SplitLine split_segments(std::string_view line) {
  SplitLine result;
  Reader in(line);
  std::string word;
  // Tells an empty quoted word ('' or "") apart from no word, so end_word still pushes it.
  bool started = false;
  std::vector<std::string> words;
  bool piped = false;
  bool here_doc = false;

  auto end_word = [&] {
    if (!started) return;
    words.push_back(std::move(word));
    word.clear();
    started = false;
  };
  // Closes the segment with the current piped flag, then sets the flag for the segment that
  // follows.
  auto end_seg = [&](bool next_piped) {
    end_word();
    end_segment(words, piped, result.segments);
    piped = next_piped;
  };
  auto add = [&](const Char& ch) {
    word.append(ch.bytes);
    started = true;
  };

  while (!in.done()) {
    const Char ch = in.next();
    switch (ch.c) {
      // Everything up to the closing quote is literal, and an unclosed quote runs to the end of
      // the line.
      case '\'':
        started = true;
        while (!in.done()) {
          const Char q = in.next();
          if (q.c == '\'') break;
          word.append(q.bytes);
        }
        break;
      case '"':
        started = true;
        while (!in.done()) {
          const Char q = in.next();
          if (q.c == '"') break;
          // Inside double quotes a backslash is dropped and the next character is kept as it is.
          if (q.c == '\\') {
            if (in.done()) break;
            word.append(in.next().bytes);
            continue;
          }
          word.append(q.bytes);
        }
        break;
      case '\\':
        if (in.done()) break;
        // A backslash followed by a newline continues the line: both are dropped and the word goes
        // on.
        if (in.peek().c == '\n') {
          in.next();
          break;
        }
        add(in.next());
        break;
      case '\n':
        // If a "<<" opened a here-document, the following lines are its body, so splitting stops
        // here.
        end_seg(false);
        if (here_doc) {
          result.stopped_at_here_doc = true;
          return result;
        }
        break;
      case '#':
        // '#' starts a comment only at the start of a word, so "a#b" stays one word.
        if (started) {
          add(ch);
          break;
        }
        while (in.has_next() && in.peek().c != '\n') in.next();
        break;
      case '&':
        // Keeps '&' inside redirections such as "2>&1" and "&>f". Otherwise '&' or '&&' ends an
        // unpiped segment.
        if (word.ends_with('>') || word.ends_with('<') || in.peek().c == '>') {
          add(ch);
          break;
        }
        end_seg(false);
        if (in.peek().c == '&') in.next();
        break;
      case '(':
      case ')':
      case '{':
      case '}':
        // These are dropped at the start of a word, so "(cd x)" gives "cd" and "x)".
        if (started) add(ch);
        break;
      case ';':
        end_seg(false);
        break;
      case '<':
        // "<<" opens a here-document; "<<<" (a here-string) does not. Only the first "<" of a
        // run decides, so the tail of a "<<<" is not taken for a "<<".
        if (!word.ends_with('<') && in.peek().c == '<' && in.peek(1).c != '<') here_doc = true;
        add(ch);
        break;
      case '|':
        // "||" ends an unpiped segment, while "|&" and "|" make the next segment piped.
        if (in.peek().c == '|') {
          in.next();
          end_seg(false);
        } else if (in.peek().c == '&') {
          in.next();
          end_seg(true);
        } else {
          end_seg(true);
        }
        break;
      default:
        if (base::is_unicode_whitespace(ch.c))
          end_word();
        else
          add(ch);
    }
  }
  end_seg(false);
  return result;
}

CommandClass classify_line(std::string_view line, int depth) {
  // A depth outside 0..kMaxShellDepth is a caller error and throws std::logic_error.
  if (depth < 0 || depth > kMaxShellDepth)
    throw std::logic_error("shell script depth outside 0..kMaxShellDepth");
  const SplitLine split = split_segments(line);
  if (split.segments.empty())
    return CommandClass{std::nullopt, "Running a command", false, StepKind::Run, kNoSegmentPriority};

  // This first pass means "git log | grep x" is relabeled even though grep comes after git.
  bool search_pipe = false;
  for (const auto& seg : split.segments)
    if (seg.piped && !seg.words.empty() &&
        is_one_of(last_path_part(seg.words.front()), kSearchCommands))
      search_pipe = true;

  std::optional<CommandClass> kept;
  for (const auto& seg : split.segments) {
    CommandClass c = classify_words(seg.words, depth);
    if (seg.piped && c.priority > kPipeFilterPriority && !seg.words.empty() &&
        is_one_of(last_path_part(seg.words.front()), kPipeFilters))
      c.priority = kPipeFilterPriority;
    if (c.history && search_pipe) {
      c.label = "Searching the code history";
      c.kind = StepKind::Search;
    }
    // Example: "echo x > a.txt" becomes "Editing files", with the cleaned target as its detail.
    if (seg.write_target && c.priority < kWritePriority)
      c = CommandClass{run_progress::clean_detail(*seg.write_target), "Editing files", false,
                       StepKind::Edit, kWritePriority};
    // Because of ">=", among equal priorities the later segment wins.
    if (!kept || c.priority >= kept->priority) kept = std::move(c);
  }
  // kept is set, because the loop ran over at least one segment.
  return std::move(*kept);
}

StepLabel label_command(std::string_view line) {
  CommandClass c = classify_line(line, 0);
  return StepLabel{std::string(c.label), std::move(c.detail), c.kind};
}

}  // namespace tavrel::run_labels
