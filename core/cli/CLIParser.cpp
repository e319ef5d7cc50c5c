// Parsing a command line against the command table, the suggestion for a mistyped command word,
// and the typed option readers.
#include <locale.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/cli/CLIError.h"
#include "core/cli/CLISpec.h"
#include "core/library/LibraryText.h"

namespace kelto {

namespace {

bool startsWith(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

CLIError usageError(std::string message, std::optional<std::string> command = std::nullopt) {
  return CLIError(CLIExit::usage, std::move(message), std::move(command));
}

std::vector<std::string> graphemes(const std::string& text) {
  std::vector<std::string> out;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::string first = text::graphemePrefix(rest, 1);
    if (first.empty()) break;
    rest.remove_prefix(first.size());
    out.push_back(std::move(first));
  }
  return out;
}

// The code point of a text made of exactly one scalar, or -1.
UChar32 soleScalar(std::string_view s) {
  int32_t i = 0;
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
  return (c >= 0 && static_cast<size_t>(i) == s.size()) ? c : -1;
}

}  // namespace

size_t graphemeEditDistance(const std::string& a, const std::string& b) {
  auto x = graphemes(a), y = graphemes(b);
  std::vector<size_t> prev(y.size() + 1), row(y.size() + 1);
  for (size_t j = 0; j <= y.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= x.size(); ++i) {
    row[0] = i;
    for (size_t j = 1; j <= y.size(); ++j) {
      size_t sub = prev[j - 1] + (x[i - 1] == y[j - 1] ? 0 : 1);
      row[j] = std::min({sub, prev[j] + 1, row[j - 1] + 1});
    }
    std::swap(prev, row);
  }
  return prev[y.size()];
}

std::optional<std::string> CLIInvocation::value(const std::string& name) const {
  auto it = values.find(name);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

double CLIInvocation::seconds(const std::string& name, double fallback) const {
  auto text = value(name);
  if (!text) return fallback;
  auto fail = [&] {
    return usageError("--" + name + " geçersiz: '" + *text + "' (saniye bekleniyor)", command);
  };
  if (text->empty() || std::string_view(" \t\n\v\f\r").find((*text)[0]) != std::string_view::npos ||
      (*text)[0] == '\0')
    throw fail();
  static locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
  char* end = nullptr;
  double d = strtod_l(text->c_str(), &end, cLocale);
  if (end != text->c_str() + text->size() || !std::isfinite(d) || d < 0) throw fail();
  return d == 0 ? 0.0 : d;
}

namespace CLISpec {

std::optional<std::string> suggestion(const std::string& word) {
  std::optional<std::string> best;
  size_t bestDistance = 3;
  for (const auto& c : commands()) {
    if (c.hidden) continue;
    std::vector<const std::string*> candidates{&c.name};
    for (const auto& a : c.aliases) candidates.push_back(&a);
    for (const auto* cand : candidates) {
      size_t d = graphemeEditDistance(*cand, word);
      if (d < bestDistance) {
        bestDistance = d;
        best = *cand;
      }
    }
  }
  return best;
}

CLIInvocation parse(const std::vector<std::string>& arguments) {
  CLIInvocation inv;
  size_t i = 0, n = arguments.size();
  while (i < n && startsWith(arguments[i], "-")) {
    const std::string& a = arguments[i];
    if (a == "--json") {
      inv.json = true;
      ++i;
    } else if (a == "-h" || a == "--help") {
      inv.help = true;
      ++i;
    } else if (a == "--version" || a == "-V") {
      CLIInvocation v;
      v.command = "version";
      v.json = inv.json;
      v.root = inv.root;
      v.help = inv.help;
      return v;
    } else if (a == "--root") {
      if (i + 1 >= n) throw usageError("--root bir dizin ister");
      inv.root = arguments[i + 1];
      i += 2;
    } else if (startsWith(a, "--root=")) {
      inv.root = a.substr(7);
      ++i;
    } else {
      throw usageError("bilinmeyen genel seçenek: " + a);
    }
  }
  if (i >= n) return inv;

  std::string word = arguments[i++];
  const auto& groupWords = groups();
  if (std::find(groupWords.begin(), groupWords.end(), word) != groupWords.end()) {
    if (i >= n || arguments[i] == "-h" || arguments[i] == "--help") {
      inv.command = "help";
      inv.args = {word};
      return inv;
    }
    if (startsWith(arguments[i], "-")) {
      std::string list;
      for (const auto& s : subcommands(word)) list += (list.empty() ? "" : ", ") + s;
      throw usageError(word + " bir alt komut ister (" + list + ")", word);
    }
    word += " " + arguments[i++];
  }
  const CLICommandSpec* entry = spec(word);
  if (!entry) {
    std::string message = "bilinmeyen komut: " + word;
    if (auto s = suggestion(word)) message += " (bunu mu demek istediniz: " + *s + "?)";
    throw usageError(message);
  }
  const std::string& name = entry->name;
  inv.command = name;
  std::vector<const CLIOption*> inForce;
  for (const auto& o : entry->options) inForce.push_back(&o);
  for (const auto& o : globalOptions()) inForce.push_back(&o);

  auto apply = [&](const CLIOption& o, std::optional<std::string> inline_) {
    if (o.name == "json") {
      inv.json = true;
    } else if (o.name == "help") {
      inv.help = true;
    } else if (o.value) {
      std::string v;
      if (inline_) {
        v = *inline_;
      } else if (i < n) {
        v = arguments[i++];
      } else {
        throw usageError(name + ": --" + o.name + " bir değer ister (" + *o.value + ")", name);
      }
      if (o.name == "root")
        inv.root = v;
      else
        inv.values[o.name] = v;
    } else {
      if (inline_) throw usageError(name + ": --" + o.name + " değer almaz", name);
      inv.flags.insert(o.name);
    }
  };

  bool raw = false;
  std::vector<std::string> positional;
  auto addPositional = [&](const std::string& a) {
    size_t k = positional.size();
    positional.push_back(a);
    if (entry->rawTailAfter && k >= static_cast<size_t>(*entry->rawTailAfter)) raw = true;
  };
  while (i < n) {
    const std::string& a = arguments[i++];
    if (raw) {
      positional.push_back(a);
    } else if (a == "--") {
      raw = true;
    } else if (startsWith(a, "--")) {
      std::string body = a.substr(2);
      std::optional<std::string> inlineValue;
      if (auto eq = body.find('='); eq != std::string::npos) {
        inlineValue = body.substr(eq + 1);
        body.resize(eq);
      }
      const CLIOption* found = nullptr;
      for (const auto* o : inForce)
        if (o->name == body) {
          found = o;
          break;
        }
      if (!found) throw usageError(name + ": bilinmeyen seçenek --" + body, name);
      apply(*found, inlineValue);
    } else if (startsWith(a, "-") && text::graphemeCount(a) == 2) {
      UChar32 second = soleScalar(std::string_view(a).substr(1));
      if (second >= 0 && u_getIntPropertyValue(second, UCHAR_NUMERIC_TYPE) != U_NT_NONE) {
        addPositional(a);
        continue;
      }
      const CLIOption* found = nullptr;
      if (a.size() == 2)
        for (const auto* o : inForce)
          if (o->shortName && *o->shortName == a[1]) {
            found = o;
            break;
          }
      if (!found) throw usageError(name + ": bilinmeyen seçenek " + a, name);
      apply(*found, std::nullopt);
    } else {
      addPositional(a);
    }
  }
  inv.args = std::move(positional);
  if (inv.help) return inv;

  int count = static_cast<int>(inv.args.size());
  if (count < entry->minArgs || (entry->maxArgs && count > *entry->maxArgs))
    throw usageError(name + ": argüman sayısı hatalı — kullanım: " + entry->usage(), name);

  std::vector<std::string> exclusive;
  for (const char* f : {"headless", "coherence", "window", "fullscreen"})
    if (inv.flag(f)) exclusive.push_back(f);
  if (exclusive.size() >= 2)
    throw usageError(name + ": --" + exclusive[0] + " ile --" + exclusive[1] + " birlikte kullanılamaz",
                     name);
  return inv;
}

}  // namespace CLISpec
}  // namespace kelto
