#pragma once
// The clean-up of Java source before it is cut into lines: what replacing the
// matches of the clean-up patterns in java_tokenizer.h does, step by step, in
// one pass over the text each and in place where the text only shrinks. The
// patterns' own engine needs a copy of the text per step and, for comments and
// numbers, a search per match; the whole text before the cursor goes through
// here on every request.
//
//   std::string text = ...;
//   clean_up(text);   // ASCII; no comments, literals collapsed, numbers as "[DIGIT]"

#include <string>
#include <string_view>

namespace vela_local::tokenizer {

// Every byte above 0x7F goes: NON_ASCII_PATTERN, matched byte by byte.
void remove_non_ascii(std::string& text);

// Every occurrence of `needle`, found from the left without overlap, goes.
void erase_all(std::string& text, std::string_view needle);

// On each line, the span from the first to the last `quote` (when they
// differ) becomes two quotes: STRING_LITERAL_PATTERN for '"', and
// CHAR_LITERAL_PATTERN for '\''. A carriage return belongs to its line.
void collapse_literals(std::string& text, char quote);

// Block comments up to the nearest "*/" and line comments up to their line
// feed go: COMMENT_PATTERN. A "/*" that no "*/" follows stays.
void remove_comments(std::string& text);

// The digits of every match of DIGITS_PATTERN, found from the left without
// overlap, become "[DIGIT]".
void replace_digits(std::string& text);

// All of the above in the clean-up's order, with the escaped quotes removed
// before the literals collapse.
void clean_up(std::string& text);

}  // namespace vela_local::tokenizer
