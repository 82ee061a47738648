#include "netlist.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <span>
#include <sstream>

#include "devices.h"
#include "system.h"
#include "text.h"

namespace corvex {

namespace {

// ASCII only and independent of the locale, unlike tolower; the bytes of other characters pass
// through unchanged.
char LowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = LowerChar(c);
  return out;
}

// Reads an optional sign, a decimal number, an optional scale and trailing unit letters; the whole
// text must fit that form. "4.7kOhm" gives 4700, "5V" gives 5, "1F" gives 1e-15 since f is a
// scale, and "4k7" fails. value may have been written even when the result is false.
bool ParseNumber(std::string_view text, double& value) {
  size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
  // from_chars would itself take a '-', so "+-5" must be stopped here; the test also keeps out
  // "inf" and "nan".
  if (pos >= text.size() || !(IsDigit(text[pos]) || text[pos] == '.')) return false;
  // from_chars does not look at the process locale, which a host may have changed.
  double number = 0.0;
  auto [end, ec] = std::from_chars(text.data() + pos, text.data() + text.size(), number);
  if (ec != std::errc()) return false;
  // The suffix: a scale letter (or "meg"), then letters only, in any case.
  const std::string_view rest(end, static_cast<size_t>(text.data() + text.size() - end));
  auto lowerAt = [&](size_t k) { return static_cast<char>(rest[k] | 0x20); };
  int exponent = 0;  // of the scale letter
  size_t skip = 1;
  // Tested before the single letters, else "1meg" would match 'm' and become 1e-3, with "eg" taken
  // for a unit.
  if (rest.size() >= 3 && lowerAt(0) == 'm' && lowerAt(1) == 'e' && lowerAt(2) == 'g') {
    exponent = 6;
    skip = 3;
  } else if (!rest.empty() && IsLetter(rest[0])) {
    static constexpr std::pair<char, int> kScales[] = {
        {'f', -15}, {'p', -12}, {'n', -9}, {'u', -6}, {'m', -3}, {'k', 3}, {'g', 9}, {'t', 12}};
    auto scale = std::find_if(std::begin(kScales), std::end(kScales),
                              [&](const auto& s) { return s.first == lowerAt(0); });
    if (scale == std::end(kScales))
      skip = 0;
    else
      exponent = scale->second;
  } else {
    skip = 0;
  }
  if (!std::all_of(rest.begin() + static_cast<long>(skip), rest.end(), IsLetter)) return false;
  if (exponent != 0) {
    // The scaled number is read as the decimal it stands for ("2.25m" as 2.25e-3), so that it
    // is the double nearest to it; multiplying by 1e-3 would be off in the last digit.
    const std::string_view digits(text.data() + pos, static_cast<size_t>(end - text.data()) - pos);
    char scaled[64];
    // The 5 leaves room for 'e', a sign and two exponent digits. A number that already has an
    // exponent, as in "1e3k", cannot take a second one and goes to the power of ten below: 1000 *
    // 1e3 = 1e6.
    if (digits.size() + 5 <= sizeof scaled && digits.find_first_of("eE") == digits.npos) {
      char* e = std::copy(digits.begin(), digits.end(), scaled);
      *e++ = 'e';
      auto printed = std::to_chars(e, scaled + sizeof scaled, exponent);
      auto [at, status] = std::from_chars(scaled, printed.ptr, number);
      if (status != std::errc() || at != printed.ptr) return false;
    } else {
      const double power = std::pow(10.0, std::abs(exponent));  // exact up to 1e22
      number = exponent > 0 ? number * power : number / power;
    }
  }
  value = negative ? -number : number;
  // Scaling can overflow: "1e308k" becomes infinite and is refused here.
  return std::isfinite(value);
}

namespace {

bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == ',' || c == '\r' || c == '\n'; }

// Splits line into tokens[0, the count returned), reusing the strings already there, and stops
// after limit tokens.
size_t TokenizeInto(std::string_view line, std::vector<Token>& tokens, size_t limit = SIZE_MAX) {
  // Old strings are overwritten, not erased, so entries past the returned count may be left over
  // from an earlier line and must not be read.
  size_t count = 0;
  auto add = [&](std::string_view text) {
    if (count == tokens.size()) tokens.emplace_back();
    Token& token = tokens[count++];
    token.text.assign(text);
    token.lower.assign(text);
    for (char& c : token.lower) c = LowerChar(c);
  };
  size_t i = 0;
  while (i < line.size() && count < limit) {
    const char c = line[i];
    if (IsSeparator(c)) {
      ++i;
    } else if (c == '(' || c == ')' || c == '=') {
      add(line.substr(i, 1));
      ++i;
    } else if (c == '"') {
      // Quoted text becomes one token without its quotes; it may be empty or hold blanks,
      // parentheses and '='. Without a closing quote it runs to the end of the line, and i then
      // lands past the end, which stops the loop.
      size_t close = line.find('"', i + 1);
      if (close == std::string_view::npos) close = line.size();
      add(line.substr(i + 1, close - i - 1));
      i = close + 1;
    } else {
      // Other text also ends at the characters handled above, so "ic=5" becomes "ic", "=", "5"
      // without any blanks.
      const size_t begin = i;
      while (i < line.size() && !IsSeparator(line[i]) && line[i] != '(' && line[i] != ')' &&
             line[i] != '=' && line[i] != '"')
        ++i;
      add(line.substr(begin, i - begin));
    }
  }
  return count;
}

}  // namespace

std::vector<Token> Tokenize(std::string_view line) {
  std::vector<Token> tokens;
  tokens.resize(TokenizeInto(line, tokens));
  return tokens;
}

std::string LineName(const DeckContext& context, int number) {
  std::string name = "line " + std::to_string(number);
  return context.origin.empty() ? name : context.origin + " " + name;
}

std::string CheckTran(const TranSpec& tran, int vectorCount, const std::vector<Source>& sources) {
  if (!(tran.tstep > 0.0)) return "the time step must be greater than 0";
  if (!(tran.tstop > 0.0)) return "the stop time must be greater than 0";
  if (!(tran.tstart >= 0.0 && tran.tstart < tran.tstop))
    return "the start time must be at least 0 and before the stop time";
  if (tran.tmax < 0.0) return "the largest step must not be negative";
  double points = std::floor(tran.tstop / tran.Step()) + 1.0;
  if (points > kMaxPoints) {
    const RoughPair n = FormatAgainst(points, kMaxPoints);
    return "the run would make " + n.value + " points; a run makes at most " + n.limit;
  }
  const double steps = points + CornersBefore(sources, tran.tstep, tran.tstop);
  if (steps > kMaxPoints) {
    const RoughPair n = FormatAgainst(steps, kMaxPoints);
    return "the run would take " + n.value +
           " steps with its sources' corners; a run takes at most " + n.limit;
  }
  double stored = (std::floor((tran.tstop - tran.tstart) / tran.Step()) + 1.0) * vectorCount;
  if (stored > kMaxStoredValues) {
    const RoughPair n = FormatAgainst(stored, kMaxStoredValues);
    return "the run would store " + n.value + " values (" + std::to_string(vectorCount) +
           " vectors); a run stores at most " + n.limit;
  }
  return {};
}

// Reads from tokens[first] on and returns a message, or an empty string on success. tran is reset
// first, and its times are filled in only after every token has been read. Their ranges are left
// to CheckTran.
std::string ParseTranArgs(std::span<const Token> tokens, size_t first, TranSpec& tran) {
  std::vector<double> numbers;
  tran = TranSpec{};
  for (size_t i = first; i < tokens.size(); ++i) {
    if (tokens[i].lower == "uic") {
      tran.uic = true;
      continue;
    }
    double v = 0.0;
    if (!ParseNumber(tokens[i].text, v)) return "'" + tokens[i].text + "' is not a number";
    if (numbers.size() == 4) return "too many values (tstep tstop [tstart [tmax]] [uic])";
    numbers.push_back(v);
  }
  if (numbers.size() < 2) return "missing value: tstep and tstop are needed";
  tran.tstep = numbers[0];
  tran.tstop = numbers[1];
  if (numbers.size() > 2) tran.tstart = numbers[2];
  if (numbers.size() > 3) tran.tmax = numbers[3];
  return {};
}

// Strips blanks and control characters at both ends. The bytes are compared as unsigned because,
// where char is signed, those from 128 up, as in UTF-8 text, would be negative and count as
// blanks.
std::string Trim(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= 32) --e;
  return std::string(text.substr(b, e - b));
}

namespace {

// Disjoint sets over node indices, for the topology checks.
struct Sets {
  std::vector<int> parent;
  explicit Sets(int n) : parent(n) { std::iota(parent.begin(), parent.end(), 0); }
  // Follows the parents to the root and, on the way, points visited nodes at their grandparents,
  // which shortens later searches.
  int Find(int a) {
    while (parent[a] != a) a = parent[a] = parent[parent[a]];
    return a;
  }
  // Returns false when a and b were already connected, which CheckTopology reads as a closed loop.
  bool Unite(int a, int b) {
    a = Find(a), b = Find(b);
    if (a == b) return false;
    parent[a] = b;
    return true;
  }
};

// Positions of names in a list of them, hashed: a large netlist looks a name up for every
// terminal. Open addressing over one array, which stays at most half full.
class NameIndex {
 public:
  // The position of name in names, where a new name is appended; added tells which.
  int Insert(std::string_view name, std::vector<std::string>& names, bool& added) {
    // Growing comes before the search: it would invalidate the slot reference, and the free slots
    // it leaves are what ends the loop for a new name. 64 slots hold 32 names; with the 33rd, 33 *
    // 2 = 66 exceeds 64 and the table doubles.
    if ((names.size() + 1) * 2 > slots_.size()) Grow(names.size() + 1);
    const auto hash = static_cast<uint32_t>(std::hash<std::string_view>{}(name));
    for (size_t i = hash & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      Slot& slot = slots_[i];
      if (slot.index < 0) {
        // The index is the place that emplace_back fills next, so names must not be appended to in
        // any other way.
        slot = {hash, static_cast<int>(names.size())};
        names.emplace_back(name);
        added = true;
        return slot.index;
      }
      if (slot.hash == hash && names[slot.index] == name) {
        added = false;
        return slot.index;
      }
    }
  }
  // The position of name, or -1.
  int Find(std::string_view name, const std::vector<std::string>& names) const {
    // With no slots, size() - 1 would wrap around and the loop would read outside the array.
    if (slots_.empty()) return -1;
    const auto hash = static_cast<uint32_t>(std::hash<std::string_view>{}(name));
    for (size_t i = hash & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      const Slot& slot = slots_[i];
      // Entries are never removed, so a free slot on the way proves that the name was not added.
      if (slot.index < 0) return -1;
      if (slot.hash == hash && names[slot.index] == name) return slot.index;
    }
  }
  // Room for count names without growing.
  void Reserve(size_t count) {
    if (count * 2 > slots_.size()) Grow(count);
  }

 private:
  struct Slot {
    uint32_t hash = 0;  // the low bits of the name's hash
    int index = -1;
  };
  // The size is a power of two so that size - 1 works as a mask. Entries are placed anew from
  // their stored hashes because the mask has changed; they are all different, so no names need
  // comparing.
  void Grow(size_t count) {
    size_t size = 64;
    while (size < count * 2) size *= 2;
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(size, Slot{});
    for (const Slot& slot : old) {
      if (slot.index < 0) continue;
      size_t i = slot.hash & (size - 1);
      while (slots_[i].index >= 0) i = (i + 1) & (size - 1);
      slots_[i] = slot;
    }
  }
  std::vector<Slot> slots_;
};

class DeckReader {
 public:
  explicit DeckReader(const DeckContext& context) : context_(context) {}

  DeckResult Read(const std::vector<SourceLine>& lines);

 private:
  void Error(int line, const std::string& what) {
    result_.errors.push_back(LineName(context_, line) + ": " + what);
  }
  void Warning(int line, const std::string& what) {
    result_.warnings.push_back(LineName(context_, line) + ": " + what);
  }

  int Node(const Token& token, int line);
  // Reports a name that cannot be handed to the host as it is.
  void CheckName(const std::string& name, int line, const char* what);
  bool Number(std::span<const Token> t, size_t i, double& v, int line, const char* what);
  bool CheckCount(std::span<const Token> t, size_t count, int line, const char* form);
  void ReadModel(const SourceLine& line, std::span<const Token> t);
  void ReadElement(const SourceLine& line, std::span<const Token> t);
  void ReadSource(const SourceLine& line, std::span<const Token> t);
  bool ReadArgs(std::span<const Token> t, size_t& i, std::vector<double>& out, int line);
  bool ReadPwlFile(const std::string& name, Waveform& wave, int line);
  void ReadDot(const SourceLine& line, std::span<const Token> t);
  void CheckTopology();

  const DeckContext& context_;
  DeckResult result_;
  Circuit c_;
  NameIndex nodes_;  // over c_.nodeNames
  // Parallel to c_.nodeNames: the line where each node was first named, for the message about
  // floating nodes.
  std::vector<int> nodeFirstLine_;
  NameIndex names_;  // over elementNames_
  std::vector<std::string> elementNames_;
  // Parallel to elementNames_, for the message about a name used twice.
  std::vector<int> elementLines_;
  std::map<std::string, DiodeModel> models_;
  std::map<std::string, std::string> otherModels_;  // name -> type, for a clear message
  int tranLine_ = 0;
};

int DeckReader::Node(const Token& token, int line) {
  if (token.lower == "0" || token.lower == "gnd") return kGround;
  bool added = false;
  const int node = nodes_.Insert(token.lower, c_.nodeNames, added);
  if (added) {
    nodeFirstLine_.push_back(line);
    CheckName(token.text, line, "node");
  }
  return node;
}

void DeckReader::CheckName(const std::string& name, int line, const char* what) {
  // The host gets the name back in a vector's name ("v(...)", "i(...)") and looks the vector up
  // by it: a name cut or with bytes replaced would name another vector or none, so such a name
  // is refused rather than mended.
  if (IsHostText(name, kMaxHostText - 3)) return;
  constexpr size_t kShown = 40;
  std::string shown = name.substr(0, kShown);
  shown.resize(ToHostText(shown.data(), shown.size()));
  if (name.size() > kShown) shown += "...";
  Error(line, std::string(what) + " name '" + shown + "': " +
                  (name.size() > kMaxHostText - 3
                       ? "longer than " + std::to_string(kMaxHostText - 3) + " bytes"
                       : std::string("not UTF-8 text, or with a control character")));
}

bool DeckReader::Number(std::span<const Token> t, size_t i, double& v, int line, const char* what) {
  if (i >= t.size()) {
    Error(line, t[0].text + ": missing value (" + what + ")");
    return false;
  }
  if (!ParseNumber(t[i].text, v)) {
    Error(line, t[0].text + ": '" + t[i].text + "' is not a number (" + what + ")");
    return false;
  }
  return true;
}

// count includes the name in t[0], so 4 means a name and three fields. Callers check it before
// they index t, as a span does not test its bounds.
bool DeckReader::CheckCount(std::span<const Token> t, size_t count, int line, const char* form) {
  if (t.size() < count) {
    Error(line, t[0].text + ": missing value; the form is " + form);
    return false;
  }
  return true;
}

// Model names ignore case. A later .model of type D replaces an earlier one of the same name for
// every diode, even those between the two, because the models are read before the elements. After
// an error no model is stored.
void DeckReader::ReadModel(const SourceLine& line, std::span<const Token> t) {
  if (t.size() < 3) {
    Error(line.number, ".model: missing name or type");
    return;
  }
  const std::string& name = t[1].lower;
  if (t[2].lower != "d") {
    otherModels_[name] = t[2].text;
    return;
  }
  DiodeModel model;
  for (size_t i = 3; i < t.size(); ++i) {
    // Parentheses are skipped wherever they stand, so "D(IS=1e-14 N=1)" and "D IS=1e-14 N=1" read
    // alike.
    if (t[i].text == "(" || t[i].text == ")") continue;
    if (i + 2 >= t.size() || t[i + 1].text != "=") {
      Error(line.number, ".model " + t[1].text + ": expected NAME=VALUE at '" + t[i].text + "'");
      return;
    }
    double v = 0.0;
    if (!ParseNumber(t[i + 2].text, v)) {
      Error(line.number, ".model " + t[1].text + ": '" + t[i + 2].text + "' is not a number");
      return;
    }
    const std::string& key = t[i].lower;
    if (key == "is" && v > 0.0) {
      model.is = v;
    } else if (key == "n" && v > 0.0) {
      model.n = v;
    } else if (key == "rs" && v >= 0.0) {
      model.rs = v;
    } else if (key == "is" || key == "n" || key == "rs") {
      // Reached only by a known parameter whose value failed its range test above.
      Error(line.number, ".model " + t[1].text + ": " + t[i].text + " out of range");
      return;
    } else {
      Warning(line.number, ".model " + t[1].text + ": parameter " + t[i].text + " ignored");
    }
    i += 2;
  }
  models_[name] = model;
}

// Appends numbers to out and leaves i behind the last token used. Parentheses are optional: "(0 5
// 1m)" ends after its ')', while a list without '(' ends at the end of the line or before a ')',
// which the caller then reports as unexpected.
bool DeckReader::ReadArgs(std::span<const Token> t, size_t& i, std::vector<double>& out, int line) {
  bool paren = i < t.size() && t[i].text == "(";
  if (paren) ++i;
  for (; i < t.size() && t[i].text != ")"; ++i) {
    double v = 0.0;
    if (!ParseNumber(t[i].text, v)) {
      Error(line, t[0].text + ": '" + t[i].text + "' is not a number");
      return false;
    }
    out.push_back(v);
  }
  if (paren) {
    if (i >= t.size()) {
      Error(line, t[0].text + ": missing ')'");
      return false;
    }
    ++i;
  }
  return true;
}

bool DeckReader::ReadPwlFile(const std::string& name, Waveform& wave, int line) {
  std::string path = name;
  if (!context_.inputDir.empty() && !name.empty() && !sys::IsAbsolutePath(name)) {
    path = context_.inputDir;
    if (path.back() != '/' && path.back() != '\\') path += '/';
    path += name;
  }
  std::ifstream in(path);
  if (!in) {
    Error(line, "cannot read the PWL file '" + path + "'");
    return false;
  }
  std::string text;
  int number = 0;
  std::vector<double> numbers;
  while (std::getline(in, text)) {
    ++number;
    std::string trimmed = Trim(text);
    if (trimmed.empty() || trimmed[0] == '*' || trimmed[0] == '#') continue;
    for (const Token& token : Tokenize(trimmed)) {
      double v = 0.0;
      if (!ParseNumber(token.text, v)) {
        Error(line, "PWL file '" + path + "' line " + std::to_string(number) + ": '" + token.text +
                        "' is not a number");
        return false;
      }
      numbers.push_back(v);
    }
  }
  if (numbers.empty() || numbers.size() % 2 != 0) {
    Error(line, "PWL file '" + path + "' must hold pairs of time and value");
    return false;
  }
  for (size_t k = 0; k < numbers.size(); k += 2) {
    wave.times.push_back(numbers[k]);
    wave.values.push_back(numbers[k + 1]);
  }
  return true;
}

// Takes the optional parts in a fixed order: the DC value, with or without the word, the AC
// settings, then a waveform. i moves past each part present, so a token left at the end is
// unexpected. The source is added, and its branch numbered, only after the last check.
void DeckReader::ReadSource(const SourceLine& line, std::span<const Token> t) {
  const int n = line.number;
  if (!CheckCount(t, 4, n, "NAME N+ N- [DC] VALUE | PULSE(..) | SIN(..) | PWL(..) | EXTERNAL"))
    return;
  Source s;
  s.line = n;
  s.name = t[0].text;
  s.voltage = t[0].lower[0] == 'v';
  s.np = Node(t[1], n);
  s.nn = Node(t[2], n);
  size_t i = 3;
  bool valued = false;
  if (t[i].lower == "dc") {
    if (!Number(t, i + 1, s.wave.dc, n, "DC value")) return;
    i += 2;
    valued = true;
  } else if (ParseNumber(t[i].text, s.wave.dc)) {
    ++i;
    valued = true;
  }
  if (i < t.size() && t[i].lower == "ac") {  // small-signal settings do not affect a transient
    // These settings do not count as a value: "V1 a 0 AC 1" alone is still reported as missing
    // one.
    ++i;
    double ignored = 0.0;
    for (int k = 0; k < 2 && i < t.size() && ParseNumber(t[i].text, ignored); ++k) ++i;
  }
  if (i < t.size()) {
    const std::string& kind = t[i].lower;
    ++i;
    if (kind == "external") {
      s.wave.kind = WaveKind::External;
      // A value here replaces one given with DC; without it, that one stays.
      if (i < t.size()) {
        if (!Number(t, i, s.wave.dc, n, "EXTERNAL value")) return;
        ++i;
      }
    } else if (kind == "pwl" && i + 1 < t.size() &&
               (t[i].lower == "file" || (t[i].text == "(" && t[i + 1].lower == "file"))) {
      bool paren = t[i].text == "(";
      if (paren) ++i;
      // i stands on "file" here, so the name is two tokens on, after the '='. It keeps its case,
      // and a name with blanks or parentheses needs quotes to be a single token.
      if (i + 2 >= t.size() || t[i + 1].text != "=") {
        Error(n, s.name + ": PWL FILE=name expected");
        return;
      }
      s.wave.kind = WaveKind::Pwl;
      if (!ReadPwlFile(t[i + 2].text, s.wave, n)) return;
      i += 3;
      if (paren && i < t.size() && t[i].text == ")") ++i;
    } else if (kind == "pulse" || kind == "sin" || kind == "pwl") {
      std::vector<double> args;
      if (!ReadArgs(t, i, args, n)) return;
      if (kind == "pulse") {
        if (args.size() < 2 || args.size() > 7) {
          Error(n, s.name + ": PULSE takes 2 to 7 values (v1 v2 td tr tf pw per)");
          return;
        }
        s.wave.kind = WaveKind::Pulse;
        // NaN marks the values that were not given. ParseNumber never accepts a NaN, so the mark
        // cannot be confused with a given value, as a 0 could.
        args.resize(7, std::nan(""));
      } else if (kind == "sin") {
        if (args.size() < 3 || args.size() > 5) {
          Error(n, s.name + ": SIN takes 3 to 5 values (vo va freq [td [theta]])");
          return;
        }
        s.wave.kind = WaveKind::Sin;
        args.resize(5, 0.0);
      } else {
        if (args.size() < 2 || args.size() % 2 != 0) {
          Error(n, s.name + ": PWL takes pairs of time and value");
          return;
        }
        s.wave.kind = WaveKind::Pwl;
        for (size_t k = 0; k < args.size(); k += 2) {
          s.wave.times.push_back(args[k]);
          s.wave.values.push_back(args[k + 1]);
        }
        args.clear();
      }
      s.wave.args = args;
    } else {
      Error(n, s.name + ": '" + t[i - 1].text + "' is not understood");
      return;
    }
    valued = true;
  }
  if (!valued) {
    Error(n, s.name + ": missing value");
    return;
  }
  if (i < t.size()) {
    Error(n, s.name + ": unexpected '" + t[i].text + "'");
    return;
  }
  // Serves both forms of PWL. Equal times are refused too: 0, 1m, 1m fails at the third. Both
  // forms have made sure of at least one pair, so front() exists; the first value replaces any DC
  // value.
  if (s.wave.kind == WaveKind::Pwl) {
    for (size_t k = 1; k < s.wave.times.size(); ++k)
      if (!(s.wave.times[k] > s.wave.times[k - 1])) {
        Error(n, s.name + ": PWL times must increase");
        return;
      }
    s.wave.dc = s.wave.values.front();
  }
  if (s.voltage) {
    // Number and name are added together, here and in ReadElement, so branchNames[branch] belongs
    // to this source. A current source takes no branch.
    s.branch = c_.branchCount++;
    c_.branchNames.push_back("i(" + t[0].lower + ")");
  }
  c_.sources.push_back(std::move(s));
}

void DeckReader::ReadElement(const SourceLine& line, std::span<const Token> t) {
  const int n = line.number;
  const std::string& name = t[0].lower;
  if (name.empty() || name == "(" || name == ")" || name == "=")
    return Error(n, "the line starts with '" + (name.empty() ? "\"\"" : name) +
                        "', not with an element name or a dot keyword");
  bool added = false;
  const int named = names_.Insert(name, elementNames_, added);
  if (!added) {
    Error(n,
          t[0].text + ": the name is already used at line " + std::to_string(elementLines_[named]));
    return;
  }
  elementLines_.push_back(n);
  CheckName(t[0].text, n, "element");
  // Returns the index after the optional "ic = value", or 0 after an error.
  auto readIc = [&](size_t i, std::optional<double>& ic) -> size_t {
    if (i >= t.size()) return i;
    if (t[i].lower != "ic" || i + 2 >= t.size() || t[i + 1].text != "=") {
      Error(n, t[0].text + ": unexpected '" + t[i].text + "'");
      return 0;
    }
    double v = 0.0;
    if (!Number(t, i + 2, v, n, "ic")) return 0;
    ic = v;
    return i + 3;
  };
  auto rest = [&](size_t i) {
    if (i < t.size()) Error(n, t[0].text + ": unexpected '" + t[i].text + "'");
    return i >= t.size();
  };
  switch (name[0]) {
    case 'r': {
      Resistor r;
      r.line = n;
      if (!CheckCount(t, 4, n, "RNAME N1 N2 VALUE")) return;
      r.n1 = Node(t[1], n), r.n2 = Node(t[2], n);
      if (!Number(t, 3, r.r, n, "resistance") || !rest(4)) return;
      if (r.r == 0.0) return Error(n, t[0].text + ": the resistance must not be 0");
      c_.resistors.push_back(r);
      return;
    }
    case 'c': {
      Capacitor cap;
      cap.line = n;
      if (!CheckCount(t, 4, n, "CNAME N1 N2 VALUE [ic=V]")) return;
      cap.n1 = Node(t[1], n), cap.n2 = Node(t[2], n);
      if (!Number(t, 3, cap.c, n, "capacitance")) return;
      size_t i = readIc(4, cap.ic);
      if (i == 0 || !rest(i)) return;
      c_.capacitors.push_back(cap);
      return;
    }
    case 'l': {
      Inductor ind;
      ind.line = n;
      if (!CheckCount(t, 4, n, "LNAME N1 N2 VALUE [ic=I]")) return;
      ind.n1 = Node(t[1], n), ind.n2 = Node(t[2], n);
      if (!Number(t, 3, ind.l, n, "inductance")) return;
      std::optional<double> ic;
      size_t i = readIc(4, ic);
      if (i == 0 || !rest(i)) return;
      if (ind.l == 0.0) return Error(n, t[0].text + ": the inductance must not be 0");
      ind.ic = ic.value_or(0.0);
      ind.branch = c_.branchCount++;
      c_.branchNames.emplace_back();
      c_.inductors.push_back(ind);
      return;
    }
    case 'v':
    case 'i':
      ReadSource(line, t);
      return;
    case 'd': {
      Diode d;
      d.line = n;
      if (!CheckCount(t, 4, n, "DNAME ANODE CATHODE MODEL [AREA]")) return;
      d.anode = Node(t[1], n), d.cathode = Node(t[2], n);
      auto model = models_.find(t[3].lower);
      if (model == models_.end()) {
        auto other = otherModels_.find(t[3].lower);
        return Error(n, t[0].text + ": " +
                            (other == otherModels_.end() ? "no .model " + t[3].text
                                                         : "model " + t[3].text + " is of type " +
                                                               other->second + ", not D"));
      }
      d.model = model->second;
      double area = 1.0;
      if (t.size() > 4 && (!Number(t, 4, area, n, "area") || !rest(5))) return;
      if (!(area > 0.0)) return Error(n, t[0].text + ": the area must be greater than 0");
      d.model.is *= area;
      d.model.rs /= area;
      c_.diodes.push_back(d);
      return;
    }
    case 'e':
    case 'g': {
      Controlled e;
      e.line = n;
      e.voltageOutput = name[0] == 'e';
      if (!CheckCount(t, 6, n, "NAME N+ N- NC+ NC- GAIN")) return;
      e.np = Node(t[1], n), e.nn = Node(t[2], n), e.cp = Node(t[3], n), e.cn = Node(t[4], n);
      if (!Number(t, 5, e.gain, n, "gain") || !rest(6)) return;
      if (e.voltageOutput) {
        e.branch = c_.branchCount++;
        c_.branchNames.emplace_back();
      }
      c_.controlled.push_back(e);
      return;
    }
    default:
      Error(n, "unknown element type '" + t[0].text.substr(0, 1) + "' in '" + t[0].text + "'");
  }
}

// An unknown keyword is only a warning and does not keep the circuit from being built.
void DeckReader::ReadDot(const SourceLine& line, std::span<const Token> t) {
  const int n = line.number;
  const std::string& keyword = t[0].lower;
  if (keyword == ".model") return;  // read in the first pass
  if (keyword == ".tran") {
    TranSpec tran;
    std::string what = ParseTranArgs(t, 1, tran);
    if (!what.empty()) return Error(n, ".tran: " + what);
    if (c_.tran) Warning(n, "a second .tran replaces the first");
    c_.tran = tran;
    // Kept for later: the limits of the run can be checked only once the whole circuit is known.
    tranLine_ = n;
    return;
  }
  if (keyword == ".ic") {
    // v ( node ) = value, repeated
    for (size_t i = 1; i < t.size(); i += 6) {
      if (i + 5 >= t.size() || t[i].lower != "v" || t[i + 1].text != "(" || t[i + 3].text != ")" ||
          t[i + 4].text != "=")
        return Error(n, ".ic: expected v(NODE)=VALUE");
      // Find rather than Node, so that a misspelt name is reported instead of creating a node.
      // Ground is not in nodeNames, so v(0) gets this message too.
      const int node = nodes_.Find(t[i + 2].lower, c_.nodeNames);
      if (node < 0) return Error(n, ".ic: no node '" + t[i + 2].text + "'");
      double v = 0.0;
      if (!ParseNumber(t[i + 5].text, v))
        return Error(n, ".ic: '" + t[i + 5].text + "' is not a number");
      c_.ics.push_back({node, v});
    }
    return;
  }
  Warning(n, t[0].text + " is not understood and was ignored");
}

void DeckReader::CheckTopology() {
  const int nodes = static_cast<int>(c_.nodeNames.size());
  // Ground is not among the named nodes; it takes the extra place after the last one in both sets.
  const int ground = nodes;
  auto at = [&](int node) { return node == kGround ? ground : node; };
  // Conducting paths: every node needs one to ground, else its voltage is undetermined.
  Sets conduct(nodes + 1);
  for (const Resistor& r : c_.resistors) conduct.Unite(at(r.n1), at(r.n2));
  for (const Capacitor& cap : c_.capacitors) conduct.Unite(at(cap.n1), at(cap.n2));
  for (const Inductor& ind : c_.inductors) conduct.Unite(at(ind.n1), at(ind.n2));
  for (const Diode& d : c_.diodes) conduct.Unite(at(d.anode), at(d.cathode));
  // Voltage-defined branches: a loop of them makes the equations contradictory or singular.
  Sets fixed(nodes + 1);
  auto voltageBranch = [&](int np, int nn, int line, const std::string& name) {
    conduct.Unite(at(np), at(nn));
    // With V1 and V2 both from a to 0, the first joins a and 0, the second finds them joined and
    // is reported. So is a source with both ends on one node.
    if (!fixed.Unite(at(np), at(nn))) Error(line, name + " closes a loop of voltage sources");
  };
  for (const Source& s : c_.sources)
    if (s.voltage) voltageBranch(s.np, s.nn, s.line, s.name);
  for (const Controlled& e : c_.controlled)
    if (e.voltageOutput) voltageBranch(e.np, e.nn, e.line, "the voltage-controlled source");
  std::vector<bool> reported(nodes + 1, false);
  for (int node = 0; node < nodes; ++node) {
    int root = conduct.Find(node);
    // Nodes joined to each other but not to ground share a root, so each such island gives one
    // message, at its first-named node.
    if (root == conduct.Find(ground) || reported[root]) continue;
    reported[root] = true;
    Error(nodeFirstLine_[node], "node '" + c_.nodeNames[node] +
                                    "' is floating: nothing connects it to ground (current "
                                    "sources and control inputs do not count)");
  }
}

// Builds the listing of logical lines, then runs the readers over it; the first line is the title
// whatever it holds. Internal diode nodes are numbered after the named ones: with 3 named nodes,
// two diodes with series resistance get 3 and 4. That needs the final node count, so it must
// follow the element pass.
DeckResult DeckReader::Read(const std::vector<SourceLine>& lines) {
  if (lines.empty()) {
    result_.errors.push_back((context_.origin.empty() ? "" : context_.origin + ": ") +
                             std::string("the netlist has no lines"));
    return std::move(result_);
  }
  c_.title = Trim(lines[0].text);
  // The listing holds the title, then the logical lines, which are read from it.
  std::vector<SourceLine>& listing = c_.listing;
  listing.reserve(lines.size());
  listing.push_back({lines[0].number, c_.title});
  // The line number of the open .control, or 0 outside a block.
  int controlStart = 0;
  // Whether text starts with the lower-case keyword, in any case (and, whole, as a word).
  auto startsWith = [](std::string_view text, std::string_view keyword, bool whole) {
    if (text.size() < keyword.size()) return false;
    for (size_t k = 0; k < keyword.size(); ++k)
      if (LowerChar(text[k]) != keyword[k]) return false;
    return !whole || text.size() == keyword.size() || text[keyword.size()] == ' ' ||
           text[keyword.size()] == '\t';
  };
  for (size_t k = 1; k < lines.size(); ++k) {
    const SourceLine& line = lines[k];
    std::string text = Trim(line.text);
    if (controlStart != 0) {
      // Inside the block only .endc has a meaning: .end and '+' lines are stored like the rest,
      // while comments and blank lines are dropped.
      if (startsWith(text, ".endc", false))
        controlStart = 0;
      else if (!text.empty() && text[0] != '*')
        c_.control.push_back({line.number, std::move(text)});
      continue;
    }
    // A line of blanks and commas alone has no token: it is a blank line.
    if (text.empty() || text[0] == '*' || text.find_first_not_of(" \t,\r\n") == std::string::npos)
      continue;
    if (text[0] == '+') {
      if (listing.size() == 1) {
        Error(line.number, "a continuation line '+' without a line before it");
        continue;
      }
      // The blank keeps the old and new tokens apart: "R1 a 0" and "+1k" give "R1 a 0 1k". The
      // joined line keeps the number of its first line, and comment lines between the two do not
      // break it.
      listing.back().text += " " + text.substr(1);
      continue;
    }
    if (startsWith(text, ".control", true)) {
      controlStart = line.number;
      continue;
    }
    // Matched as a whole word, so that .ends does not end the netlist.
    if (startsWith(text, ".end", true)) break;
    listing.push_back({line.number, std::move(text)});
  }
  if (controlStart != 0) Warning(controlStart, ".control without .endc");

  // Three passes over the lines, each line split again into one reused list of tokens.
  const size_t count = listing.size() - 1;
  // Room for the elements, counted by the letter their lines start with.
  std::array<size_t, 256> byLetter{};
  // Only an estimate for the reserve calls: a counted line may still fail, and a quoted name is
  // counted under its quote.
  for (size_t k = 1; k <= count; ++k) ++byLetter[static_cast<unsigned char>(listing[k].text[0])];
  auto of = [&](char letter) {
    return byLetter[static_cast<unsigned char>(letter)] +
           byLetter[static_cast<unsigned char>(letter - 'a' + 'A')];
  };
  c_.resistors.reserve(of('r')), c_.capacitors.reserve(of('c')), c_.inductors.reserve(of('l'));
  c_.sources.reserve(of('v') + of('i')), c_.diodes.reserve(of('d'));
  c_.controlled.reserve(of('e') + of('g'));
  names_.Reserve(count);
  elementNames_.reserve(count);
  std::vector<Token> tokens;
  auto each = [&](auto&& wanted, auto&& read) {
    for (size_t k = 1; k <= count; ++k) {
      const SourceLine& line = listing[k];
      // One token is enough to tell whether the line belongs to this pass, so the others are not
      // split in full.
      TokenizeInto(line.text, tokens, 1);  // every kept line has one
      if (!wanted(tokens[0])) continue;
      const size_t n = TokenizeInto(line.text, tokens);  // may move the list
      // The next line overwrites these tokens, so a reader must copy whatever it keeps.
      read(line, std::span<const Token>(tokens.data(), n));
    }
  };
  // Models come first because ReadElement looks them up, and dot lines last because .ic looks up
  // nodes.
  each([](const Token& t) { return t.lower == ".model"; },
       [&](const SourceLine& l, std::span<const Token> t) { ReadModel(l, t); });
  each([](const Token& t) { return t.text[0] != '.'; },
       [&](const SourceLine& l, std::span<const Token> t) { ReadElement(l, t); });
  each([](const Token& t) { return t.text[0] == '.'; },
       [&](const SourceLine& l, std::span<const Token> t) { ReadDot(l, t); });
  // Diodes with a series resistance get an internal node behind it.
  for (Diode& d : c_.diodes)
    d.junction =
        d.model.rs > 0.0 ? static_cast<int>(c_.nodeNames.size()) + c_.internalNodes++ : d.anode;
  // After an error an element may have been left out, and its nodes would wrongly be reported as
  // floating.
  if (result_.errors.empty()) CheckTopology();
  if (result_.errors.empty() && c_.tran) {
    // Internal nodes and the branches of inductors and controlled sources are not counted as
    // vectors.
    int vectors = 1 + static_cast<int>(c_.nodeNames.size()) +
                  static_cast<int>(std::count_if(c_.sources.begin(), c_.sources.end(),
                                                 [](const Source& s) { return s.voltage; }));
    std::string what = CheckTran(*c_.tran, vectors, c_.sources);
    if (!what.empty()) Error(tranLine_, ".tran: " + what);
  }
  if (result_.errors.empty()) result_.circuit = std::make_shared<const Circuit>(std::move(c_));
  // A member is not moved implicitly on return; without std::move the result would be copied.
  return std::move(result_);
}

}  // namespace

// Appends to lines, numbering from 1. Returns false for a directory or a file that cannot be
// opened; an empty file succeeds and adds no lines.
bool ReadDeckFile(const std::string& path, std::vector<SourceLine>& lines) {
  std::error_code ec;
  // On some systems a directory opens as a stream and only reading it fails.
  if (std::filesystem::is_directory(path, ec)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // In one piece, then cut into lines where getline would.
  std::string text;
  in.seekg(0, std::ios::end);
  if (const std::streamoff size = in.tellg(); size > 0) {
    text.resize(static_cast<size_t>(size));
    in.seekg(0);
    in.read(text.data(), size);
    text.resize(static_cast<size_t>(in.gcount()));
  } else {  // a stream of unknown length
    // A failed seek leaves an error flag set. The buffer is read directly, so the data arrive even
    // if the second seek fails too, as on a pipe.
    in.clear();
    in.seekg(0);
    std::ostringstream whole;
    whole << in.rdbuf();
    text = std::move(whole).str();
  }
  lines.reserve(lines.size() + static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  int number = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    // The last line need not end in '\n', and a final '\n' adds no empty line: "a\nb" and "a\nb\n"
    // both give two lines.
    if (end == std::string::npos) end = text.size();
    size_t stop = end;
    // The file was opened as binary, so the '\r' of a "\r\n" line end is still there.
    if (stop > start && text[stop - 1] == '\r') --stop;
    lines.push_back({++number, text.substr(start, stop - start)});
    start = end + 1;
  }
  return true;
}

DeckResult ParseDeck(const std::vector<SourceLine>& lines, const DeckContext& context) {
  return DeckReader(context).Read(lines);
}

}  // namespace corvex
