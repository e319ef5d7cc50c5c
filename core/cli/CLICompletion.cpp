#include "core/cli/CLICompletion.h"

#include "core/cli/CLISpec.h"

namespace kelto::CLICompletion {

namespace {

std::string esc(const std::string& t) {
  std::string out;
  for (char c : t) {
    switch (c) {
      case '\'': out += "'\\''"; break;
      case ':': out += "\\:"; break;
      case '[': out += "\\["; break;
      case ']': out += "\\]"; break;
      default: out += c;
    }
  }
  return out;
}

std::string optionSpec(const CLIOption& o) {
  std::string s = o.shortName ? std::string("'(-") + *o.shortName + " --" + o.name + ")'{-" + *o.shortName + ",--" +
                                    o.name + "}'["
                              : "'--" + o.name + "[";
  s += esc(o.help) + "]";
  if (o.value) s += *o.value == "us|tr" ? ":düzen:(us tr)" : ":" + esc(*o.value) + ":";
  return s + "'";
}

std::string positionalSpec(const std::string& name) {
  static const std::pair<std::vector<const char*>, const char*> table[] = {
      {{"list", "version"}, ""},
      {{"completion"}, "'1:kabuk:(zsh)'"},
      {{"automation"}, "'1:VM:_dravo_vms' '2:durum:(on off)'"},
      {{"fullscreen-scale"}, "'1:VM:_dravo_vms' '2:ölçek:(auto 1 1.5 2)'"},
      {{"import"}, "'1:ad:' '2:disk:_files' '3:vars:_files'"},
      {{"convert-disk"}, "'1:kaynak:_files' '2:hedef .raw:_files -g \"*.raw\"'"},
      {{"snapshot restore", "snapshot delete"}, "'1:VM:_dravo_vms' '2:anlık görüntü:_dravo_snapshots'"},
      {{"clone", "rename"}, "'1:VM:_dravo_vms' '2:yeni ad:'"},
      {{"copy-to"}, "'1:VM:_dravo_vms' '2:Mac yolu:_files' '3:konuk yolu:'"},
      {{"copy-from"}, "'1:VM:_dravo_vms' '2:konuk yolu:' '3:Mac yolu:_files'"},
      {{"tools"}, "'1:VM:_dravo_vms' '2:işlem:(status install)'"},
      {{"screenshot"}, "'1:VM:_dravo_vms' '2:PNG dosyası:_files -g \"*.png\"'"},
      {{"exec", "run", "type", "send-keys"}, "'1:VM:_dravo_vms' '*::argüman:'"},
  };
  for (const auto& [names, spec] : table)
    for (const char* n : names)
      if (name == n) return spec;
  return "'1:VM:_dravo_vms'";
}

}  // namespace

std::string zsh() {
  std::string s =
      "#compdef dravo\n"
      "# dravo zsh tamamlama — üreten: dravo completion zsh (CLISpec tablosundan)\n"
      "\n"
      "_dravo_vms() {\n"
      "  local -a vms\n"
      "  vms=(${(f)\"$(dravo list -q 2>/dev/null)\"})\n"
      "  _describe -t vms 'VM' vms\n"
      "}\n"
      "\n"
      "_dravo_snapshots() {\n"
      "  local vm=${words[2]}\n"
      "  local -a snaps\n"
      "  snaps=(${(f)\"$(dravo --json snapshot list \"$vm\" 2>/dev/null | sed -n 's/^ *\"name\": \"\\(.*\\)\",$/\\1/p')\"})\n"
      "  _describe -t snapshots 'anlık görüntü' snaps\n"
      "}\n"
      "\n"
      "_dravo() {\n"
      "  local -a commands snapcmds\n"
      "  commands=(";
  std::vector<std::string> entries;
  for (const auto& c : CLISpec::commands())
    if (!c.hidden && c.name.find(' ') == std::string::npos) entries.push_back("'" + c.name + ":" + esc(c.summary) + "'");
  for (const auto& g : CLISpec::groups()) entries.push_back("'" + g + ":anlık görüntü işlemleri'");
  for (size_t i = 0; i < entries.size(); ++i) s += (i ? " " : "") + entries[i];
  s += ")\n  snapcmds=(";
  auto subs = CLISpec::subcommands("snapshot");
  for (size_t i = 0; i < subs.size(); ++i) {
    const auto* entry = CLISpec::spec("snapshot " + subs[i]);
    s += (i ? " " : "") + std::string("'") + subs[i] + ":" + (entry ? esc(entry->summary) : "") + "'";
  }
  s += ")\n"
       "  local i=2\n"
       "  while [[ ${words[i]} == --* ]]; do\n"
       "    [[ ${words[i]} == --root ]] && (( i++ ))\n"
       "    (( i++ ))\n"
       "  done\n"
       "  if (( CURRENT <= i )); then\n"
       "    _describe -t commands 'dravo komutu' commands\n"
       "    return\n"
       "  fi\n"
       "  local cmd=${words[i]}\n"
       "  if [[ $cmd == snapshot ]]; then\n"
       "    if (( CURRENT == i + 1 )); then\n"
       "      _describe -t commands 'alt komut' snapcmds\n"
       "      return\n"
       "    fi\n"
       "    cmd=\"snapshot-${words[i+1]}\"\n"
       "    (( i++ ))\n"
       "  fi\n"
       "  shift $(( i - 1 )) words\n"
       "  (( CURRENT -= i - 1 ))\n"
       "  case $cmd in\n";
  for (const auto& c : CLISpec::commands()) {
    if (c.hidden || c.name == "help") continue;
    std::string label = c.name;
    for (char& ch : label)
      if (ch == ' ') ch = '-';
    std::string opts;
    for (size_t i = 0; i < c.options.size(); ++i) opts += (i ? " " : "") + optionSpec(c.options[i]);
    s += "    (" + label + ")\n      _arguments -s " + opts + " " + positionalSpec(c.name) + " && return 0 ;;\n";
  }
  s += "    (help)\n"
       "      _describe -t commands 'komut' commands ;;\n"
       "  esac\n"
       "}\n"
       "\n"
       "compdef _dravo dravo\n";
  return s;
}

}  // namespace kelto::CLICompletion
