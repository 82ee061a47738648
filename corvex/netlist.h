// Reading SPICE-style netlists: numbers with scale suffixes, tokens, the whole deck.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "circuit.h"

namespace corvex {

// Parses "1e-3", "10u", "1kOhm", "2.2MEG": a number, an optional scale suffix (f p n u m k meg g
// t, any letter case), then any letters, which are ignored. False for anything else.
bool ParseNumber(std::string_view text, double& value);

// A token of a netlist or command line. Blanks, tabs and commas separate tokens; "(", ")" and
// "=" are tokens of their own; double quotes group a text with blanks into one token.
struct Token {
  std::string text;   // as written
  std::string lower;  // ASCII lower case
};
std::vector<Token> Tokenize(std::string_view line);

std::string Lower(std::string_view text);
// Without leading and trailing blanks and control characters.
std::string Trim(std::string_view text);

// Hard limits of one run, checked before it starts. The fuzzing build lowers them, so that no
// input runs for long.
#ifndef CORVEX_MAX_POINTS
#define CORVEX_MAX_POINTS 1e8
#define CORVEX_MAX_STORED_VALUES 2.5e8
#endif
constexpr double kMaxPoints = CORVEX_MAX_POINTS;
constexpr double kMaxStoredValues = CORVEX_MAX_STORED_VALUES;

// Checks the time axis of a transient analysis of a circuit with these sources; empty when
// valid, else what is wrong.
std::string CheckTran(const TranSpec& tran, int vectorCount, const std::vector<Source>& sources);

// Parses "tstep tstop [tstart [tmax]] [uic]" from tokens[first..]; empty on success.
std::string ParseTranArgs(std::span<const Token> tokens, size_t first, TranSpec& tran);

// Where the reader looks for files and how it names the input in its messages.
struct DeckContext {
  std::string origin;    // file name for messages; empty for a line array
  std::string inputDir;  // directory for relative PWL FILE= names; empty: as given
};

struct DeckResult {
  std::shared_ptr<const Circuit> circuit;  // null when errors is not empty
  std::vector<std::string> errors;         // "line N: ...", each one message
  std::vector<std::string> warnings;
};

// Reads a whole deck: the first line is the title.
DeckResult ParseDeck(const std::vector<SourceLine>& lines, const DeckContext& context);

// Reads a netlist file's lines (a line break may be CR LF); false when it cannot be read or is
// a directory.
bool ReadDeckFile(const std::string& path, std::vector<SourceLine>& lines);

// The name a message gives a line: "line 3" or "rc.cir line 3".
std::string LineName(const DeckContext& context, int number);

}  // namespace corvex
