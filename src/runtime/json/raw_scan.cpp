/*
 * Finds the bounds of strings, values, members and elements in JSON text by moving an offset
 * forward, without building values. The two list functions step from item to item with the
 * position helpers and stop at the first byte that does not fit. Their results are views into the
 * caller's text, which must outlive them.
 */
#include "runtime/json/raw_scan.hpp"

namespace tamsel {

std::size_t SkipJSONSpace(std::string_view text, std::size_t i) {
  while (i < text.size() && IsJSONSpace(text[i])) ++i;
  return i;
}

std::size_t JSONStringEnd(std::string_view text, std::size_t i) {
  // In "a\"b" the backslash makes the scan step over the inner quote, so the last quote ends the
  // literal.
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;  // the escaped character cannot end the string
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

std::size_t JSONValueEnd(std::string_view text, std::size_t i) {
  if (i >= text.size()) return text.size();
  if (text[i] == '"') return JSONStringEnd(text, i);
  if (text[i] == '{' || text[i] == '[') {
    // Both bracket kinds share one counter, which suffices where brackets are known to match:
    // {"a":[1]} counts 1, 2, 1, 0.
    std::size_t depth = 0;
    while (i < text.size()) {
      const char c = text[i];
      // Strings are passed over whole, so brackets inside them are not counted.
      if (c == '"') {
        i = JSONStringEnd(text, i);
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
      ++i;
    }
    return text.size();
  }
  // A number or a literal runs to the next delimiter.
  while (i < text.size() && !IsJSONSpace(text[i]) && text[i] != ',' && text[i] != '}' && text[i] != ']') ++i;
  return i;
}

std::vector<RawJSONMember> RawJSONMembers(std::string_view object) {
  std::vector<RawJSONMember> out;
  std::size_t i = SkipJSONSpace(object, 0);
  if (i >= object.size() || object[i] != '{') return out;
  ++i;
  for (;;) {
    i = SkipJSONSpace(object, i);
    // An empty object ends here, as '}' is not a quote.
    if (i >= object.size() || object[i] != '"') return out;
    const std::size_t keyEnd = JSONStringEnd(object, i);
    RawJSONMember m;
    m.key = object.substr(i, keyEnd - i);
    i = SkipJSONSpace(object, keyEnd);
    if (i >= object.size() || object[i] != ':') return out;
    i = SkipJSONSpace(object, i + 1);
    const std::size_t valueEnd = JSONValueEnd(object, i);
    m.value = object.substr(i, valueEnd - i);
    out.push_back(m);
    i = SkipJSONSpace(object, valueEnd);
    if (i >= object.size() || object[i] != ',') return out;
    ++i;
  }
}

std::vector<std::string_view> RawJSONElements(std::string_view array) {
  std::vector<std::string_view> out;
  std::size_t i = SkipJSONSpace(array, 0);
  if (i >= array.size() || array[i] != '[') return out;
  i = SkipJSONSpace(array, i + 1);
  if (i < array.size() && array[i] == ']') return out;
  for (;;) {
    const std::size_t end = JSONValueEnd(array, i);
    // An empty span means no progress; going on would add an empty element.
    if (end == i) return out;  // no value here
    out.push_back(array.substr(i, end - i));
    i = SkipJSONSpace(array, end);
    if (i >= array.size() || array[i] != ',') return out;
    i = SkipJSONSpace(array, i + 1);
  }
}

}  // namespace tamsel
