// Usage lines and the general, group and command help, generated from the command table.
#include "core/cli/CLISpec.h"
#include "core/library/LibraryText.h"

namespace kelto {

std::string fillColumn(const std::string& text, size_t width) {
  size_t count = text::graphemeCount(text);
  if (count > width - 1) return text + "  ";
  return text + std::string(width - count, ' ');
}

std::string CLICommandSpec::usage() const {
  std::string u = std::string("dravo ") + name;
  if (!options.empty()) u += " [seçenekler]";
  if (!args.empty()) u += " " + args;
  return u;
}

namespace CLISpec {

namespace {

std::string optionLine(const CLIOption& o) {
  std::string column = o.shortName ? std::string("-") + *o.shortName + ", " : "    ";
  column += "--" + o.name;
  if (o.value) column += " " + *o.value;
  return "  " + fillColumn(column, 28) + o.help + "\n";
}

std::string generalHelp() {
  std::string h = std::string("dravo ") + version +
                  " — DAVoz VM'leri için komut satırı (ücretsiz, betiklenebilir).\n\n"
                  "Kullanım: dravo [--json] [--root DİZİN] <komut> [seçenekler] [argümanlar]\n\n"
                  "Komutlar:\n";
  for (const auto& c : commands()) {
    if (c.hidden) continue;
    std::string left = c.args.empty() ? c.name : c.name + " " + c.args;
    h += "  " + fillColumn(left, 40) + c.summary + "\n";
  }
  h += "\nÇıkış kodları: 0 tamam, 1 hata, 2 kullanım, 3 bulunamadı, 4 yanlış durum, 5 zaman aşımı, "
       "6 kullanılamıyor;\nexec/run: konuk komutunun kodu, 124 konukta zaman aşımı, 255 aktarım "
       "hatası.\nAyrıntı: dravo <komut> --help · docs/CLI.md\n";
  return h;
}

std::string groupHelp(const std::string& g) {
  std::string h = "Kullanım: dravo " + g + " <alt komut> ...\n\nAlt komutlar:\n";
  std::string prefix = g + " ";
  for (const auto& c : commands()) {
    if (c.name.compare(0, prefix.size(), prefix) != 0) continue;
    h += "  " + fillColumn(c.name.substr(prefix.size()) + " " + c.args, 26) + c.summary + "\n";
  }
  h += "\nAyrıntı: dravo " + g + " <alt komut> --help\n";
  return h;
}

std::string commandHelp(const CLICommandSpec& c) {
  std::string h = "Kullanım: " + c.usage() + "\n\n" + c.summary + "\n";
  if (!c.aliases.empty()) {
    h += "Diğer adlar: ";
    for (size_t i = 0; i < c.aliases.size(); ++i) h += (i ? ", " : "") + c.aliases[i];
    h += "\n";
  }
  if (!c.details.empty()) h += "\n" + c.details + "\n";
  if (!c.options.empty()) {
    h += "\nSeçenekler:\n";
    for (const auto& o : c.options) h += optionLine(o);
  }
  h += "\nGenel seçenekler:\n";
  for (const auto& o : globalOptions()) h += optionLine(o);
  return h;
}

}  // namespace

std::string help(const std::optional<std::string>& name) {
  if (!name) return generalHelp();
  if (const auto* c = spec(*name)) return commandHelp(*c);
  for (const auto& g : groups())
    if (g == *name) return groupHelp(g);
  return generalHelp();
}

}  // namespace CLISpec
}  // namespace kelto
