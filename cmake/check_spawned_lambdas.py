#!/usr/bin/env python3
"""Refuses spawning the coroutine of an invoked capturing lambda: `spawn(ex, [x]() -> ... {}())`.

A lambda coroutine reaches its captures through the closure object, and the closure of
`[x]() -> awaitable<void> { ... }()` is a temporary that dies at the end of the full expression,
while a spawned task runs on long after it. The compiler cannot tell this call from any other
coroutine call, so the build runs this check instead. The safe forms keep the closure in the
task: `spawn(ex, lambda)` or `spawn(ex, runtime::owned(lambda))`.

Reported: a call of a function that starts a task and keeps its awaitable beyond the call
(`spawn` and `TaskSet::spawn`, the runtime's `start_main_task`, Asio's `co_spawn`) whose
arguments hold, outside any lambda body, an invoked lambda that captures something and is a
coroutine (its body awaits, returns or yields with co_) or is declared to return an awaitable.
`co_await lambda()` and `block_on(lambda())` are fine: the closure outlives the wait there.

Usage:
  check_spawned_lambdas.py ROOT   check the project's C++ sources under ROOT
  check_spawned_lambdas.py --self-test CASES
    runs the cases of CASES: sections that each open with a line "### <name>"; a line of a
    case that ends in "<- error" must be reported, and no other line may be.
Exit status: 0 when nothing was found (or every case passed), 1 otherwise, 2 on wrong usage.
"""

import bisect
import collections
import os
import re
import sys

# Functions that start a task from an awaitable and return before the task ends.
SPAWNERS = frozenset({"spawn", "co_spawn", "start_main_task"})
COROUTINE_KEYWORDS = frozenset({"co_await", "co_return", "co_yield"})
SOURCE_DIRS = ("libs", "src", "tests", "bench", "fuzz")
SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".cc")
SKIPPED_DIRS = frozenset({"node_modules"})

# Comments, literals (raw strings with their delimiter, prefixed strings and characters),
# numbers (digit separators included), identifiers and punctuators, in the order they must be
# tried. A comment produces no token; a literal produces one token whose text is never matched.
TOKEN = re.compile(
    r"""
      (?P<comment> //(?:\\\n|[^\n])* | /\*.*?\*/ )
    | (?P<str> (?:u8|[uUL])?R"(?P<delim>[^()\\\s"]{0,16})\(.*?\)(?P=delim)"
             | (?:u8|[uUL])?"(?:[^"\\\n]|\\.)*"
             | (?:u8|[uUL])?'(?:[^'\\\n]|\\.)*' )
    | (?P<num> \.?[0-9](?:[eEpP][+-]|'[0-9A-Za-z_]|[0-9A-Za-z_.])* )
    | (?P<id> [A-Za-z_][A-Za-z_0-9]* )
    | (?P<punct> ::|->|\S )
    """,
    re.VERBOSE | re.DOTALL,
)

OPENERS = {"(": ")", "[": "]", "{": "}"}
CLOSERS = frozenset(OPENERS.values())
# Tokens after which "[" starts a subscript or a declarator, not a lambda.
NOT_BEFORE_LAMBDA_KINDS = frozenset({"id", "num", "str"})
EXPRESSION_KEYWORDS = frozenset(
    {"return", "co_return", "co_await", "co_yield", "throw", "case", "else", "do"})

MESSAGE = (
    "{name}(...) is given the coroutine of an invoked capturing lambda: the closure it reads its "
    "captures from is destroyed at the end of the statement while the task runs on. Pass the "
    "lambda itself, `spawn(ex, lambda)`, or `spawn(ex, runtime::owned(lambda))`, which keep the "
    "closure alive as long as the task"
)


# What the check needs of a lambda: whether it captures, whether it is declared to return an
# awaitable, whether it is a coroutine, and the index of its body's closing brace.
Lambda = collections.namedtuple("Lambda", "captures returns_awaitable coroutine body_end")


def tokenize(text):
    """The tokens of C++ source text as (kind, text, offset), comments left out."""
    tokens = []
    for m in TOKEN.finditer(text):
        kind = m.lastgroup
        if kind == "delim":  # the raw string's inner group ends last
            kind = "str"
        if kind != "comment":
            tokens.append((kind, m.group(), m.start()))
    return tokens


def dangerous(lam):
    """Whether invoking the lambda gives a coroutine that reads a closure."""
    return lam.captures and (lam.returns_awaitable or lam.coroutine)


class Scanner:
    def __init__(self, tokens):
        self.kinds = [t[0] for t in tokens]
        self.texts = [t[1] for t in tokens]
        self.offsets = [t[2] for t in tokens]
        self.n = len(tokens)
        self._matches = {}

    def text(self, i):
        return self.texts[i] if i < self.n else ""

    def match(self, i):
        """The index of the bracket closing the one at i (the last token when unbalanced)."""
        if i in self._matches:
            return self._matches[i]
        stack = [i]
        j = i + 1
        while j < self.n:
            t = self.texts[j]
            if self.kinds[j] == "punct":
                if t in OPENERS:
                    stack.append(j)
                elif t in CLOSERS:
                    opened = stack.pop()
                    self._matches[opened] = j
                    if not stack:
                        return j
            j += 1
        self._matches[i] = self.n - 1
        return self.n - 1

    def match_angle(self, i):
        """The index of the ">" closing the "<" at i, over nested brackets and angles."""
        depth = 0
        j = i
        while j < self.n:
            t = self.texts[j]
            if self.kinds[j] == "punct":
                if t in OPENERS:
                    j = self.match(j)
                elif t == "<":
                    depth += 1
                elif t == ">":
                    depth -= 1
                    if depth == 0:
                        return j
                elif t in (";", "{", "}"):
                    return None
            j += 1
        return None

    def starts_lambda(self, i):
        if self.texts[i] != "[" or self.kinds[i] != "punct" or self.text(i + 1) == "[":
            return False
        if i == 0:
            return True
        prev_kind, prev = self.kinds[i - 1], self.texts[i - 1]
        if prev_kind in NOT_BEFORE_LAMBDA_KINDS:
            return prev_kind == "id" and prev in EXPRESSION_KEYWORDS
        return prev not in (")", "]", "}", "[")

    def lambda_at(self, i):
        """The Lambda opening at i, or None when the bracket opens no lambda."""
        capture_end = self.match(i)
        j = capture_end + 1
        if self.text(j) == "<":  # a template lambda's parameters
            j = self.match_angle(j)
            if j is None:
                return None
            j += 1
        declarator_start = j
        while j < self.n and self.texts[j] != "{":
            t = self.texts[j]
            if t in ("(", "["):
                j = self.match(j)
            elif t in (";", ",", ")", "]", "}"):
                return None
            j += 1
        if j >= self.n:
            return None
        body_end = self.match(j)
        declarator = self.texts[declarator_start:j]
        returns = declarator[declarator.index("->"):] if "->" in declarator else []
        return Lambda(captures=capture_end > i + 1, returns_awaitable="awaitable" in returns,
                      coroutine=self.is_coroutine(j + 1, body_end), body_end=body_end)

    def is_coroutine(self, start, end):
        """Whether the body between start and end awaits, returns or yields with co_ itself."""
        k = start
        while k < end:
            if self.kinds[k] == "id" and self.texts[k] in COROUTINE_KEYWORDS:
                return True
            if self.starts_lambda(k):
                found = self.lambda_at(k)
                if found:
                    k = found.body_end
            k += 1
        return False

    def hazards_in(self, start, end):
        """The offsets of the invoked capturing lambda coroutines between start and end."""
        found = []
        k = start
        while k < end:
            if self.texts[k] == "(" and self.text(k + 1) == "[" and self.starts_lambda(k + 1):
                # `([x]() -> awaitable<void> { ... })()`
                lam = self.lambda_at(k + 1)
                body_end = lam.body_end if lam else k
                if lam and self.text(body_end + 1) == ")" and self.text(body_end + 2) == "(":
                    if dangerous(lam):
                        found.append(self.offsets[k + 1])
                    k = body_end + 1
            elif self.starts_lambda(k):
                lam = self.lambda_at(k)
                if lam:
                    if self.text(lam.body_end + 1) == "(" and dangerous(lam):
                        found.append(self.offsets[k])
                    k = lam.body_end  # its body is the lambda's own business
            k += 1
        return found

    def findings(self):
        """(offset of the call, offset of the lambda, function name) for each hazard."""
        out = []
        seen = set()
        for i in range(self.n):
            if self.kinds[i] != "id" or self.texts[i] not in SPAWNERS:
                continue
            j = i + 1
            if self.text(j) == "<":
                j = self.match_angle(j)
                if j is None:
                    continue
                j += 1
            if self.text(j) != "(":
                continue
            for lambda_offset in self.hazards_in(j + 1, self.match(j)):
                if lambda_offset not in seen:
                    seen.add(lambda_offset)
                    out.append((self.offsets[i], lambda_offset, self.texts[i]))
        return out


def check_text(text):
    """(line, message) of each hazard in the C++ source text."""
    line_starts = [0] + [m.end() for m in re.finditer("\n", text)]
    result = []
    for call, _, name in Scanner(tokenize(text)).findings():
        result.append((bisect.bisect_right(line_starts, call), MESSAGE.format(name=name)))
    return result


def check_file(path, shown):
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    if "spawn" not in text and "start_main_task" not in text:
        return []
    return [f"{shown}:{line}: error: {message}" for line, message in check_text(text)]


def project_files(root):
    for top in SOURCE_DIRS:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames[:] = sorted(d for d in dirnames if d not in SKIPPED_DIRS)
            for name in sorted(filenames):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.join(dirpath, name)


def self_test(cases_path):
    with open(cases_path, encoding="utf-8") as f:
        text = f.read()
    sections = re.split(r"^### (.*)\n", text, flags=re.MULTILINE)
    failures = 0
    count = 0
    for name, body in zip(sections[1::2], sections[2::2]):
        count += 1
        lines = body.split("\n")
        expected = {n for n, line in enumerate(lines, 1) if line.rstrip().endswith("<- error")}
        got = {line for line, _ in check_text(body)}
        if got != expected:
            failures += 1
            print(f"FAIL {name}: reported lines {sorted(got)}, expected {sorted(expected)}")
    if count == 0:
        print(f"{cases_path}: no cases")
        return 1
    print(f"{count - failures} of {count} cases pass")
    return 1 if failures else 0


def main(argv):
    if len(argv) == 3 and argv[1] == "--self-test":
        return self_test(argv[2])
    if len(argv) != 2 or argv[1].startswith("-"):
        print(__doc__, file=sys.stderr)
        return 2
    root = argv[1]
    errors = []
    for path in project_files(root):
        errors.extend(check_file(path, os.path.relpath(path, root)))
    for error in errors:
        print(error, file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
