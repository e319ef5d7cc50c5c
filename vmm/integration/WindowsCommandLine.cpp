#include "vmm/integration/WindowsCommandLine.h"

namespace davoz {

namespace {
bool isBlank(char c) { return c == ' ' || c == '\t'; }
}  // namespace

std::vector<std::string> WindowsCommandLine::split(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  const size_t n = line.size();
  while (i < n && isBlank(line[i])) ++i;
  if (i == n) return words;

  std::string program;
  if (line[i] == '"') {
    size_t close = line.find('"', i + 1);
    if (close == std::string::npos) {
      program = line.substr(i + 1);
      i = n;
    } else {
      program = line.substr(i + 1, close - i - 1);
      i = close + 1;
    }
  } else {
    while (i < n && !isBlank(line[i])) program += line[i++];
  }
  words.push_back(std::move(program));

  for (;;) {
    while (i < n && isBlank(line[i])) ++i;
    if (i == n) break;
    std::string word;
    bool quoted = false;
    while (i < n && (quoted || !isBlank(line[i]))) {
      char c = line[i];
      if (c == '\\') {
        size_t run = 0;
        while (i < n && line[i] == '\\') ++run, ++i;
        if (i < n && line[i] == '"') {
          word.append(run / 2, '\\');
          if (run % 2 == 1) {
            word += '"';
            ++i;
          }
        } else {
          word.append(run, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (!quoted) {
          quoted = true;
        } else if (i + 1 < n && line[i + 1] == '"') {
          word += '"';
          ++i;
        } else {
          quoted = false;
        }
        ++i;
        continue;
      }
      word += c;
      ++i;
    }
    words.push_back(std::move(word));
  }
  return words;
}

std::optional<std::pair<std::string, std::vector<std::string>>> WindowsCommandLine::expand(
    const std::string& command, const std::string& url) {
  auto words = split(command);
  if (words.empty() || words.front().empty()) return std::nullopt;
  std::vector<std::string> args;
  bool replaced = false;
  size_t total = words.front().size();
  for (size_t w = 1; w < words.size(); ++w) {
    const std::string& word = words[w];
    std::string out;
    for (size_t i = 0; i < word.size(); ++i) {
      if (word[i] == '%' && i + 1 < word.size()) {
        char p = word[i + 1];
        if (p == '1' || p == 'L' || p == 'l' || p == '*') {
          if (total + out.size() + url.size() > maxExpandedBytes) return std::nullopt;
          out += url;
          ++i;
          replaced = true;
          continue;
        }
      }
      out += word[i];
    }
    total += out.size();
    args.push_back(std::move(out));
  }
  if (!replaced) {
    if (total + url.size() > maxExpandedBytes) return std::nullopt;
    args.push_back(url);
  }
  return std::make_pair(words.front(), std::move(args));
}

}  // namespace davoz
