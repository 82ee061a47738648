#include <algorithm>
#include <filesystem>
#include <sstream>

#include "netlist.h"
#include "run.h"
#include "session.h"
#include "system.h"
#include "text.h"

namespace corvex {

namespace {

// Bounds a script that sources itself: SourceFile refuses at this depth, so counting from 0,
// depths 0 to 15 are read and the next fails.
constexpr int kMaxSourceDepth = 16;

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Strips one enclosing pair. The size test keeps a lone quote character, which is its own front
// and back, from counting as a pair.
std::string Unquote(std::string text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
    text = text.substr(1, text.size() - 2);
  return text;
}

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir == ".") return name;
  char last = dir.back();
  return last == '/' || last == '\\' ? dir + name : dir + "/" + name;
}

}  // namespace

// Dispatch compares a lowercased word with these names, so a name must be written in lower case to
// be reachable. Help prints the entries in table order.
const Session::CommandEntry Session::kCommands[] = {
    {"source", "FILE", "read a netlist (or a command script) from FILE",
     [](Session& s, const std::string& rest, Output& out, int depth) {
       return s.SourceFile(Unquote(rest), out, depth);
     }},
    {"set", "NAME = VALUE",
     "set a variable (sourcepath = ( DIR ... ): where source looks); alone: list them",
     [](Session& s, const std::string& rest, Output& out, int) {
       return s.SetVariable(rest, out);
     }},
    {"run", "", "run the circuit's .tran on this thread",
     [](Session& s, const std::string& rest, Output& out, int) {
       if (!rest.empty()) return out.Fail("run takes no arguments");
       return s.RunForeground("", false, out);
     }},
    {"tran", "TSTEP TSTOP [TSTART [TMAX]] [uic]", "run a transient now",
     [](Session& s, const std::string& rest, Output& out, int) {
       return s.RunForeground(rest, true, out);
     }},
    {"bg_run", "", "run the circuit's .tran on the background thread",
     [](Session& s, const std::string& rest, Output& out, int) {
       if (!rest.empty()) return out.Fail("bg_run takes no arguments");
       // bg_run and bg_resume share StartBackground; the flag tells a fresh start from a
       // continuation.
       return s.StartBackground(false, out);
     }},
    {"bg_halt", "", "stop the background run at its next point",
     [](Session& s, const std::string&, Output& out, int) { return s.HaltBackground(out); }},
    {"bg_resume", "", "continue a halted background run",
     [](Session& s, const std::string& rest, Output& out, int) {
       if (!rest.empty()) return out.Fail("bg_resume takes no arguments");
       return s.StartBackground(true, out);
     }},
    {"echo", "TEXT", "print TEXT",
     [](Session&, const std::string& rest, Output& out, int) {
       // Dispatch lowercases the command word alone, so the text keeps its case, and its quotes
       // are printed too.
       out.Out(rest);
       return 0;
     }},
    {"print", "VECTOR ... | all", "last values of vectors",
     [](Session& s, const std::string& rest, Output& out, int) {
       return s.PrintVectors(rest, out);
     }},
    {"display", "", "the vectors of the current plot",
     [](Session& s, const std::string&, Output& out, int) { return s.Display(out); }},
    {"setplot", "[NAME]", "make NAME the current plot; alone: list the plots",
     [](Session& s, const std::string& rest, Output& out, int) { return s.SetPlot(rest, out); }},
    {"listing", "", "the circuit's netlist",
     [](Session& s, const std::string&, Output& out, int) { return s.Listing(out); }},
    {"remcirc", "", "remove the circuit",
     [](Session& s, const std::string&, Output& out, int) { return s.RemoveCircuit(out); }},
    {"destroy", "NAME | all", "delete a plot, or all plots but const",
     [](Session& s, const std::string& rest, Output& out, int) { return s.Destroy(rest, out); }},
    {"help", "", "list the commands",
     [](Session& s, const std::string&, Output& out, int) { return s.Help(out); }},
    {"quit", "", "ask the host to unload the library",
     [](Session& s, const std::string&, Output& out, int) { return s.Quit(out); }},
};

// Expects a line without leading blanks: with one, word comes out empty and the line is passed
// over as if it were blank, with result 0. LoadDeck trims control lines for this reason.
int Session::Dispatch(const std::string& line, Output& out, int depth) {
  size_t space = line.find_first_of(" \t");
  std::string word = Lower(line.substr(0, space));
  std::string rest = space == std::string::npos ? "" : Trim(line.substr(space));
  if (word.empty()) return 0;
  for (const CommandEntry& command : kCommands)
    if (word == command.name) return command.run(*this, rest, out, depth);
  return out.Fail("unknown command '" + word + "'");
}

int Session::Help(Output& out) {
  constexpr size_t kColumn = 21;  // where the descriptions start, unless a form is longer
  for (const CommandEntry& command : kCommands) {
    std::string form = command.name;
    if (*command.arguments) form += std::string(" ") + command.arguments;
    // At least three blanks follow a form. "run" is padded to 21; "print VECTOR ... | all" has 22
    // characters, so its description starts after 25.
    form.resize(std::max(form.size() + 3, kColumn), ' ');
    out.Out(form + command.what);
  }
  return 0;
}

// Parses first and changes the session only if there were no errors, so a bad deck leaves the
// present circuit in place. The result 1 for a bad deck also stops a script that sourced it. The
// depth passed in already counts this file.
int Session::LoadDeck(const std::vector<SourceLine>& lines, const std::string& origin, Output& out,
                      int depth) {
  DeckContext context;
  context.origin = origin;
  {
    // Held just for the copy, so parsing runs without the lock.
    std::lock_guard lock(mu_);
    context.inputDir = inputDir_;
  }
  DeckResult deck = ParseDeck(lines, context);
  for (const std::string& w : deck.warnings) out.Err("Warning: " + w);
  for (const std::string& e : deck.errors) out.Err("Error: " + e);
  if (!deck.errors.empty()) return 1;
  // Refers to the deck held here, not to circuit_: a control line may remove or replace the
  // session's circuit while the loop below is still reading this one.
  const Circuit& circuit = *deck.circuit;
  // A deck with neither elements nor analysis is a script: it keeps the present circuit.
  if (!circuit.Empty() || circuit.tran) {
    std::lock_guard lock(mu_);
    // Tested under the same lock as the replacement. On refusal the control lines are not run
    // either.
    if (active_) return out.Fail("a run is on: the circuit cannot be replaced now");
    circuit_ = deck.circuit;
    // A halted run belongs to the circuit being replaced, so it goes with it.
    halted_.reset();
    out.Out("Circuit: " + circuit.title);
  }
  out.Flush();
  for (const SourceLine& line : circuit.control) {
    int rc = Dispatch(Trim(line.text), out, depth);
    out.Flush();
    // Other codes do not stop the script and are not passed on. Quit returns 1, so nothing after
    // it runs, in this script or in those that sourced it.
    if (rc == 1) return 1;
  }
  return 0;
}

int Session::SourceFile(const std::string& name, Output& out, int depth) {
  if (name.empty()) return out.Fail("source: missing file name");
  if (depth >= kMaxSourceDepth)
    return out.Fail("source: files nested more than " + std::to_string(kMaxSourceDepth) + " deep");
  std::vector<std::string> candidates{name};
  if (!sys::IsAbsolutePath(name)) {
    std::lock_guard lock(mu_);
    for (const std::string& dir : sourcePath_) candidates.push_back(Join(dir, name));
  }
  for (const std::string& path : candidates) {
    std::vector<SourceLine> lines;
    if (ReadDeckFile(path, lines)) return LoadDeck(lines, path, out, depth + 1);
  }
  std::string looked;
  for (const std::string& path : candidates) looked += " '" + path + "'";
  return out.Fail("source: cannot read" + looked);
}

// Names are lowercased, values keep their case, and only the first = separates the two. A name
// without = gets an empty value. The search path is kept as a parsed list in sourcePath_, not in
// variables_, hence its own line in the listing.
int Session::SetVariable(const std::string& rest, Output& out) {
  std::lock_guard lock(mu_);
  if (rest.empty()) {
    for (const auto& [name, value] : variables_) out.Out(name + " = " + value);
    std::string path;
    for (const std::string& dir : sourcePath_) path += " " + dir;
    if (!sourcePath_.empty()) out.Out("sourcepath = (" + path + " )");
    return 0;
  }
  size_t eq = rest.find('=');
  std::string name = Lower(Trim(rest.substr(0, eq)));
  std::string value = eq == std::string::npos ? "" : Trim(rest.substr(eq + 1));
  if (name.empty() || name.find_first_of(" \t") != std::string::npos)
    return out.Fail("set: expected NAME = VALUE");
  if (name != "sourcepath") {
    variables_[name] = value;
    return 0;
  }
  // An empty pair of parentheses is accepted and clears the search path.
  if (value.size() < 2 || value.front() != '(' || value.back() != ')')
    return out.Fail("set sourcepath: expected ( DIR ... )");
  // Entries are separated by blanks; quotes keep blanks in one entry, and so does a run of words
  // that together name an existing directory.
  std::vector<std::string> words;
  // Runs parallel to words: a quoted entry is final and is not joined with its neighbours below.
  std::vector<bool> quoted;
  std::string inner = value.substr(1, value.size() - 2);
  for (size_t i = 0; i < inner.size();) {
    if (inner[i] == ' ' || inner[i] == '\t') {
      ++i;
    } else if (inner[i] == '"') {
      size_t close = inner.find('"', i + 1);
      // An unclosed quote takes the rest of the list; i then lands past the end and the loop
      // stops.
      if (close == std::string::npos) close = inner.size();
      words.push_back(inner.substr(i + 1, close - i - 1));
      quoted.push_back(true);
      i = close + 1;
    } else {
      size_t end = inner.find_first_of(" \t", i);
      if (end == std::string::npos) end = inner.size();
      words.push_back(inner.substr(i, end - i));
      quoted.push_back(false);
      i = end;
    }
  }
  std::vector<std::string> dirs;
  // Takes the longest run of unquoted words that names a directory. For My Lib models, where "My
  // Lib" exists, take becomes 2 and stays so when "My Lib models" fails, giving "My Lib" and
  // "models". Words are rejoined with one blank, so a name with wider gaps needs quotes.
  for (size_t i = 0; i < words.size();) {
    size_t take = 1;
    if (!quoted[i]) {
      std::string joined = words[i];
      for (size_t j = i + 1; j < words.size() && !quoted[j]; ++j) {
        joined += " " + words[j];
        std::error_code ec;
        // The error_code form reports an unreadable path as no directory instead of throwing.
        if (std::filesystem::is_directory(joined, ec)) take = j - i + 1;
      }
      std::error_code ec;
      // A first word that is a directory by itself wins over any longer run.
      if (take > 1 && std::filesystem::is_directory(words[i], ec)) take = 1;
    }
    std::string dir = words[i];
    for (size_t j = i + 1; j < i + take; ++j) dir += " " + words[j];
    dirs.push_back(dir);
    i += take;
  }
  // Assigned once the whole list is parsed; a malformed one has returned earlier and left the old
  // path.
  sourcePath_ = dirs;
  return 0;
}

int Session::PrintVectors(const std::string& rest, Output& out) {
  std::vector<std::string> names = Words(rest);
  if (names.empty()) return out.Fail("print: which vectors?");
  std::lock_guard lock(mu_);
  if (names.size() == 1 && Lower(names[0]) == "all") {
    names.clear();
    for (const std::string& v : plots_.Current().vectors) names.push_back(v);
  }
  int rc = 0;
  for (const std::string& name : names) {
    Plot* plot = nullptr;
    int index = -1;
    if (!plots_.FindVector(name, plot, index)) {
      rc = out.Fail("print: no vector '" + name + "' in plot " + plots_.Current().name);
    } else if (plot->rows.FlushIfWriter(); plot->rows.Count() == 0) {
      out.Out(plot->vectors[index] + " has no values yet");
    } else {
      out.Out(plot->vectors[index] + " = " +
              FormatE(plot->rows.At(plot->rows.Count() - 1, static_cast<size_t>(index))));
    }
  }
  return rc;
}

int Session::Display(Output& out) {
  std::lock_guard lock(mu_);
  Plot& p = plots_.Current();
  p.rows.FlushIfWriter();
  const std::string rows = std::to_string(p.rows.Count());
  out.Out(p.name + ": " + p.type + " (" + p.title + "), " + rows + " points");
  for (size_t i = 0; i < p.vectors.size(); ++i)
    out.Out("    " + p.vectors[i] + ", real, " + rows + " long" +
            (static_cast<int>(i) == p.scale ? " [scale]" : ""));
  return 0;
}

int Session::SetPlot(const std::string& rest, Output& out) {
  std::lock_guard lock(mu_);
  if (rest.empty()) {
    // The current plot is marked by identity, not by name.
    for (const auto& plot : plots_.All())
      out.Out((plot.get() == &plots_.Current() ? "  * " : "    ") + plot->name + "  " + plot->type +
              " (" + plot->title + ")");
    return 0;
  }
  Plot* plot = plots_.Find(rest);
  if (!plot) return out.Fail("setplot: no plot '" + rest + "'");
  plots_.SetCurrent(plot);
  return 0;
}

int Session::Listing(Output& out) {
  std::lock_guard lock(mu_);
  if (!circuit_) return out.Fail("listing: no circuit is loaded");
  for (const SourceLine& line : circuit_->listing)
    out.Out(std::to_string(line.number) + " : " + line.text);
  return 0;
}

int Session::RemoveCircuit(Output& out) {
  std::lock_guard lock(mu_);
  if (active_) return out.Fail("remcirc: a run is on");
  if (!circuit_) return out.Fail("remcirc: no circuit is loaded");
  circuit_.reset();
  // Without its circuit a halted run has nothing to continue, so both go together; the plots stay.
  halted_.reset();
  return 0;
}

int Session::Destroy(const std::string& rest, Output& out) {
  std::lock_guard lock(mu_);
  std::string name = Lower(rest);
  if (name.empty()) return out.Fail("destroy: which plot? (a name or all)");
  // Decides both whether the halted run is dropped and which plots are erased, so the two cannot
  // disagree. With "all" the last test is false, and only the first two keep a plot.
  auto kept = [&](const std::shared_ptr<Plot>& plot) {
    if (plot->name == "const") return true;
    if (active_ && active_->plot == plot) return true;
    return name != "all" && plot->name != name;
  };
  if (name == "const") return out.Fail("destroy: the const plot stays");
  if (name == "all" && active_) return out.Fail("destroy all: a run is on");
  if (name != "all") {
    // Looked up first so that an unknown name is reported; Erase would simply match nothing.
    Plot* plot = plots_.Find(name);
    if (!plot) return out.Fail("destroy: no plot '" + rest + "'");
    if (active_ && active_->plot.get() == plot)
      return out.Fail("destroy: plot " + name + " belongs to the run that is on");
  }
  // A halted run whose plot is about to be erased has to go too, or it would still refer to a plot
  // no longer in the list.
  if (halted_ && !kept(halted_->plot)) halted_.reset();
  plots_.Erase([&](const std::shared_ptr<Plot>& plot) { return !kept(plot); });
  return 0;
}

int Session::Quit(Output& out) {
  // The host unloads the library on this answer: a run left going would go on meanwhile, and a
  // host that attaches again would find it still on.
  HaltRuns();
  out.Out("quit: the simulator asks to be unloaded");
  out.Flush();
  if (auto cb = Callback(exit_)) cb(0, false, true, ident_);
  return 1;
}

}  // namespace corvex
