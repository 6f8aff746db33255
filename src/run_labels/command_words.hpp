// The word classifier: what one simple command is doing, judged by its words. It looks past
// variable assignments and wrapper commands (sudo, env, timeout, ...), takes the command word
// and looks it up in a table of well-known command words of software work; for many of them the
// subcommand or other arguments decide. Script and target names, git and gh have their own
// classifiers (argument_classifiers.hpp).
//
// Pure functions; they never fail and never throw. Only the shell rule (`bash -c '...'`) reads
// a nested command line, and only while `depth` is below kMaxShellDepth.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "run_labels/command_class.hpp"

namespace tavrel::run_labels {

CommandClass classify_words(std::span<const std::string> words, int depth);

// NAME=value with NAME made of ASCII letters, digits and "_", not beginning with a digit.
bool is_assignment(std::string_view word);

// The words after the leading options: "--" is skipped and ends them, an option listed in
// `value_options` takes the word after it along, any other option ("-" and one or more
// characters) is skipped alone.
std::span<const std::string> skip_flags(std::span<const std::string> words,
                                        std::span<const std::string_view> value_options = {});

// The last "/"-separated part of a word, trailing "/" removed first; letters keep their case.
std::string_view last_path_part(std::string_view word);

// Whether the word names a shell: sh, bash, dash, fish, zsh or ksh.
bool is_shell(std::string_view word);

}  // namespace tavrel::run_labels
