#pragma once
// The command-line tool's JSON value: an ordered model that is only written, never parsed. Object
// pairs keep the producer's order, and whole doubles are written without a fraction.
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace kelto {

class CLIJSON {
 public:
  enum class Kind { string, int_, double_, bool_, array, object, null };
  using Array = std::vector<CLIJSON>;
  using Object = std::vector<std::pair<std::string, CLIJSON>>;

  CLIJSON() : kind_(Kind::null) {}
  static CLIJSON string(std::string s) { CLIJSON v(Kind::string); v.text_ = std::move(s); return v; }
  static CLIJSON integer(int64_t i) { CLIJSON v(Kind::int_); v.int_ = i; return v; }
  static CLIJSON number(double d) { CLIJSON v(Kind::double_); v.double_ = d; return v; }
  static CLIJSON boolean(bool b) { CLIJSON v(Kind::bool_); v.bool_ = b; return v; }
  static CLIJSON array(Array items) { CLIJSON v(Kind::array); v.array_ = std::move(items); return v; }
  static CLIJSON object(Object pairs) { CLIJSON v(Kind::object); v.object_ = std::move(pairs); return v; }
  static CLIJSON null() { return CLIJSON(); }

  template <typename I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  static CLIJSON num(I i) { return integer(static_cast<int64_t>(i)); }
  static CLIJSON opt(const std::optional<std::string>& s) { return s ? string(*s) : null(); }
  template <typename I, std::enable_if_t<std::is_integral_v<I>, int> = 0>
  static CLIJSON opt(const std::optional<I>& i) { return i ? num(*i) : null(); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  int64_t intValue() const { return int_; }
  double doubleValue() const { return double_; }
  bool boolValue() const { return bool_; }
  const Array& items() const { return array_; }
  const Object& pairs() const { return object_; }

  // The value of the first pair with this key; nothing on a non-object or a missing key.
  const CLIJSON* operator[](std::string_view key) const;

  std::string render(bool pretty = false) const;

  bool operator==(const CLIJSON& other) const;

 private:
  explicit CLIJSON(Kind k) : kind_(k) {}
  void renderInto(std::string& out, bool pretty, int depth) const;

  Kind kind_;
  std::string text_;
  int64_t int_ = 0;
  double double_ = 0;
  bool bool_ = false;
  Array array_;
  Object object_;
};

// A JSON string literal of the text, quotes included.
std::string jsonQuoted(std::string_view text);

}  // namespace kelto
