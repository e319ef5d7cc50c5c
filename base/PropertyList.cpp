/*
 * A recursive-descent reader that builds a PropertyList tree from XML in one forward pass.
 * Reader::document deals with what surrounds the root element, value builds one element and calls
 * itself for children, and the helpers consume text at the shared position pos_. Nothing
 * backtracks: a helper that fails leaves pos_ where it stopped, and the whole parse then returns
 * nothing. PropertyList::value looks up entries in the finished tree.
 */
#include "base/PropertyList.h"

#include "base/UTF8.h"

#include <cstdint>

namespace base {
namespace {

// Nesting deeper than this is refused rather than followed, so hostile input cannot exhaust the
// stack.
constexpr int kMaxDepth = 128;

// Holds a view of the text, and tag names are views into it as well, so the XML must outlive the
// Reader. One Reader reads one document, since pos_ is never reset.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  std::optional<PropertyList> document() {
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    if (!skipMisc()) return std::nullopt;
    Tag tag;
    if (!openTag(tag)) return std::nullopt;
    std::optional<PropertyList> root;
    // The plist wrapper is optional: a bare value element is also taken as the root. A
    // self-closing wrapper holds no value and is refused.
    if (tag.name == "plist") {
      if (tag.selfClosing) return std::nullopt;
      if (!skipMisc()) return std::nullopt;
      Tag inner;
      if (!openTag(inner)) return std::nullopt;
      root = value(inner, 0);
      if (!root || !skipMisc() || !closeTag("plist")) return std::nullopt;
    } else {
      root = value(tag, 0);
      if (!root) return std::nullopt;
    }
    // Only whitespace, comments and the like may follow the root; other trailing text fails the
    // parse.
    if (!skipMisc() || pos_ != s_.size()) return std::nullopt;
    return root;
  }

 private:
  struct Tag {
    std::string_view name;
    bool selfClosing = false;
  };

  bool startsWith(std::string_view p) const { return s_.substr(pos_, p.size()) == p; }

  void skipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' ||
                                s_[pos_] == '\r'))
      ++pos_;
  }

  bool skipPast(std::string_view end) {
    auto at = s_.find(end, pos_);
    if (at == std::string_view::npos) return false;
    pos_ = at + end.size();
    return true;
  }

  // Whitespace, comments, processing instructions and a DOCTYPE declaration.
  bool skipMisc() {
    for (;;) {
      skipSpace();
      if (startsWith("<!--")) {
        if (!skipPast("-->")) return false;
      } else if (startsWith("<?")) {
        if (!skipPast("?>")) return false;
      } else if (startsWith("<!DOCTYPE")) {
        // An internal subset holds declarations with their own '>', so only one outside the
        // brackets ends the DOCTYPE. In "<!DOCTYPE a [<!ELEMENT a ANY>]>" the first '>' is met at
        // depth 1 and passed over. Entities declared there are not remembered.
        int brackets = 0;
        for (;;) {
          if (pos_ >= s_.size()) return false;
          char c = s_[pos_++];
          if (c == '[') ++brackets;
          else if (c == ']') --brackets;
          else if (c == '>' && brackets <= 0) break;
        }
      } else {
        return true;
      }
    }
  }

  bool openTag(Tag& tag) {
    if (!startsWith("<") || startsWith("</")) return false;
    ++pos_;
    size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] != '>' && s_[pos_] != '/' && s_[pos_] != ' ' &&
           s_[pos_] != '\t' && s_[pos_] != '\n' && s_[pos_] != '\r')
      ++pos_;
    tag.name = s_.substr(start, pos_ - start);
    if (tag.name.empty()) return false;
    // Attributes are skipped; a quoted value may hold '>' or '/'.
    char quote = 0;
    for (;;) {
      if (pos_ >= s_.size()) return false;
      char c = s_[pos_++];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '/') {
        // Outside quotes a slash is accepted only as part of "/>".
        if (pos_ >= s_.size() || s_[pos_] != '>') return false;
        ++pos_;
        tag.selfClosing = true;
        return true;
      } else if (c == '>') {
        // Must be cleared, because value reuses one Tag for a key and then its value: after
        // "<key/>" a following "<string>" would otherwise count as empty.
        tag.selfClosing = false;
        return true;
      }
    }
  }

  bool closeTag(std::string_view name) {
    if (!startsWith("</")) return false;
    pos_ += 2;
    if (s_.substr(pos_, name.size()) != name) return false;
    pos_ += name.size();
    skipSpace();
    // Makes the prefix match above exact: for "dict", the text "</dictx>" stops here at the 'x'.
    if (!startsWith(">")) return false;
    ++pos_;
    return true;
  }

  bool entity(std::string& out) {
    auto semi = s_.find(';', pos_);
    // pos_ is at the '&', so at most 11 characters may stand before the ';'. The highest code
    // point, "&#x10FFFF;", needs 8.
    if (semi == std::string_view::npos || semi - pos_ > 12) return false;
    std::string_view name = s_.substr(pos_ + 1, semi - pos_ - 1);
    pos_ = semi + 1;
    if (name == "lt") out += '<';
    else if (name == "gt") out += '>';
    else if (name == "amp") out += '&';
    else if (name == "quot") out += '"';
    else if (name == "apos") out += '\'';
    else if (name.size() >= 2 && name[0] == '#') {
      bool hex = name[1] == 'x';
      std::string_view digits = name.substr(hex ? 2 : 1);
      if (digits.empty()) return false;
      uint32_t cp = 0;
      for (char c : digits) {
        uint32_t d;
        if (c >= '0' && c <= '9') d = static_cast<uint32_t>(c - '0');
        else if (hex && c >= 'a' && c <= 'f') d = static_cast<uint32_t>(c - 'a' + 10);
        else if (hex && c >= 'A' && c <= 'F') d = static_cast<uint32_t>(c - 'A' + 10);
        else return false;
        cp = cp * (hex ? 16 : 10) + d;
        // Checked at every digit, so cp cannot overflow 32 bits however many digits follow.
        // "&#x41;" goes 4, then 4 * 16 + 1 = 65, which is "A".
        if (cp > 0x10FFFF) return false;
      }
      // Surrogates have no UTF-8 form, and NUL is not a character XML allows.
      if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
      base::appendUTF8(out, cp);
    } else {
      return false;
    }
    return true;
  }

  // Character data up to the closing tag of `name`.
  bool textUntilClose(std::string_view name, std::string& out) {
    // CDATA and comments also begin with '<', so they must be tested before the branch that
    // refuses a child element. Pieces are appended to `out`, so "a<!--x-->b" reads as "ab".
    for (;;) {
      if (pos_ >= s_.size()) return false;
      if (startsWith("</")) return closeTag(name);
      if (startsWith("<![CDATA[")) {
        pos_ += 9;
        auto end = s_.find("]]>", pos_);
        if (end == std::string_view::npos) return false;
        // Copied as it stands: "&amp;" inside CDATA stays five characters.
        out.append(s_.substr(pos_, end - pos_));
        pos_ = end + 3;
      } else if (startsWith("<!--")) {
        if (!skipPast("-->")) return false;
      } else if (s_[pos_] == '<') {
        return false;
      } else if (s_[pos_] == '&') {
        if (!entity(out)) return false;
      } else {
        out += s_[pos_++];
      }
    }
  }

  // Expects the opening tag to be consumed already and, on success, leaves pos_ just past the
  // element's end. The root has depth 0, so an element at depth 128 is still read and one at 129
  // fails the whole document.
  std::optional<PropertyList> value(const Tag& tag, int depth) {
    if (depth > kMaxDepth) return std::nullopt;
    PropertyList v;
    if (tag.name == "true" || tag.name == "false") {
      v.kind = PropertyList::Kind::boolean;
      v.boolean = tag.name == "true";
      if (!tag.selfClosing) {
        skipSpace();
        if (!closeTag(tag.name)) return std::nullopt;
      }
      return v;
    }
    if (tag.name == "string" || tag.name == "integer" || tag.name == "real" ||
        tag.name == "date" || tag.name == "data") {
      // Numbers, dates and data are not converted or checked; they share the kind `other` and keep
      // their raw text.
      v.kind = tag.name == "string" ? PropertyList::Kind::string : PropertyList::Kind::other;
      if (!tag.selfClosing && !textUntilClose(tag.name, v.text)) return std::nullopt;
      return v;
    }
    if (tag.name == "dict" || tag.name == "array") {
      const bool dict = tag.name == "dict";
      v.kind = dict ? PropertyList::Kind::dictionary : PropertyList::Kind::array;
      if (tag.selfClosing) return v;
      for (;;) {
        if (!skipMisc()) return std::nullopt;
        if (startsWith("</")) {
          if (!closeTag(tag.name)) return std::nullopt;
          return v;
        }
        Tag item;
        if (dict) {
          if (!openTag(item) || item.name != "key") return std::nullopt;
          std::string key;
          if (!item.selfClosing && !textUntilClose("key", key)) return std::nullopt;
          // A key without a value fails here, since openTag does not accept "</dict>". From here
          // on `item` is the value's tag.
          if (!skipMisc() || !openTag(item)) return std::nullopt;
          // The child is added to `values` below or the whole dictionary is dropped, so in a
          // returned one keys[i] always belongs to values[i]. An array leaves `keys` empty.
          v.keys.push_back(std::move(key));
        } else if (!openTag(item)) {
          return std::nullopt;
        }
        auto child = value(item, depth + 1);
        if (!child) return std::nullopt;
        v.values.push_back(std::move(*child));
      }
    }
    // Unknown elements end up here, as does a "key" where a value should be.
    return std::nullopt;
  }

  std::string_view s_;
  // Moves only after a match or a bounds check, so it never exceeds s_.size(); substr would throw
  // beyond that.
  size_t pos_ = 0;
};

}  // namespace

std::optional<PropertyList> PropertyList::parseXML(std::string_view xml) {
  return Reader(xml).document();
}

// A linear search in document order, so the first of two equal keys wins. The result points into
// this object and lasts only as long as `values` is left unchanged.
const PropertyList* PropertyList::value(std::string_view key) const {
  if (kind != Kind::dictionary) return nullptr;
  for (size_t i = 0; i < keys.size() && i < values.size(); ++i)
    if (keys[i] == key) return &values[i];
  return nullptr;
}

}  // namespace base
