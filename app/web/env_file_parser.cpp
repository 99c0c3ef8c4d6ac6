// parseEnvFile: the .env syntax. Every step is one forward pass over its part of the text, so
// the whole parse runs in time linear in the file size (plus map look-ups).
#include "app/web/env_file.hpp"

#include "lib/base/quote.hpp"
#include "lib/base/utf8.hpp"

#include <cstring>

namespace routegate {

namespace {

constexpr std::string_view zeroLengthMessage = "zero length string";
constexpr std::string_view unexpectedCharacterMessage = "unexpected character ";
constexpr std::string_view inVariableNameNearMessage = " in variable name near ";
constexpr std::string_view unterminatedMessage = "unterminated quoted value ";
constexpr std::string_view expansionLimitMessage = "references expand beyond 67108864 bytes";

// References may copy a long value many times, and a chain of assignments can double a value
// on each line; without a bound a few hundred bytes of file exhaust memory. No real file comes
// near this.
constexpr std::size_t expansionLimit = 64 * 1024 * 1024;

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

// One character of the text: a well-formed UTF-8 sequence, or a single byte of no class.
struct Char {
  char32_t cp;
  std::size_t len;
  bool valid;
};

Char decodeAt(std::string_view s, std::size_t i) {
  char32_t cp = 0;
  std::size_t len = decodeUtf8(s, i, cp);
  if (len == 0) return {0, 1, false};
  return {cp, len, true};
}

bool isBlank(const Char& c) {
  if (!c.valid) return false;
  switch (c.cp) {
  case 0x09:
  case 0x0B:
  case 0x0C:
  case 0x0D:
  case 0x20:
  case 0x85:
  case 0xA0: return true;
  default: return false;
  }
}

bool isWhiteSpace(const Char& c) {
  if (!c.valid) return false;
  char32_t v = c.cp;
  return (v >= 0x09 && v <= 0x0D) || v == 0x20 || v == 0x85 || v == 0xA0 || v == 0x1680 ||
         (v >= 0x2000 && v <= 0x200A) || v == 0x2028 || v == 0x2029 || v == 0x202F || v == 0x205F ||
         v == 0x3000;
}

// Judged byte by byte: ASCII letters, digits, "_", ".", the ISO 8859-1 letters and numbers,
// and the blank bytes.
constexpr bool nameByteTable(unsigned char b) {
  if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_' ||
      b == '.')
    return true;
  if (b == 0x09 || b == 0x0B || b == 0x0C || b == 0x0D || b == 0x20 || b == 0x85 || b == 0xA0)
    return true;
  return b == 0xAA || b == 0xB2 || b == 0xB3 || b == 0xB5 || b == 0xB9 || b == 0xBA ||
         (b >= 0xBC && b <= 0xBE) || (b >= 0xC0 && b <= 0xD6) || (b >= 0xD8 && b <= 0xF6) ||
         b >= 0xF8;
}

struct NameBytes {
  bool is[256];
  constexpr NameBytes() : is() {
    for (int b = 0; b < 256; ++b)
      is[b] = nameByteTable(static_cast<unsigned char>(b));
  }
};
constexpr NameBytes nameBytes;

bool isReferenceNameByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The byte as the ISO 8859-1 character of that code, in UTF-8.
std::string latin1Character(unsigned char b) {
  if (b < 0x80) return std::string(1, static_cast<char>(b));
  return {static_cast<char>(0xC0 | (b >> 6)), static_cast<char>(0x80 | (b & 0x3F))};
}

std::string withoutCrLf(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const void* cr = std::memchr(bytes.data() + i, '\r', bytes.size() - i);
    std::size_t at =
        cr ? static_cast<std::size_t>(static_cast<const char*>(cr) - bytes.data()) : bytes.size();
    out.append(bytes.substr(i, at - i));
    if (at == bytes.size()) break;
    if (at + 1 < bytes.size() && bytes[at + 1] == '\n') {
      out.push_back('\n');
      i = at + 2;
    } else {
      out.push_back('\r');
      i = at + 1;
    }
  }
  return out;
}

class Parser {
public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::variant<EnvTable, EnvError> run() {
    while (true) {
      skipWhiteSpace();
      if (pos_ >= text_.size()) break;
      if (text_[pos_] == '#') {
        const void* lf = std::memchr(text_.data() + pos_, '\n', text_.size() - pos_);
        if (!lf) break;
        pos_ = static_cast<std::size_t>(static_cast<const char*>(lf) - text_.data()) + 1;
        continue;
      }
      if (!statement()) return EnvError{std::move(failure_)};
    }
    return std::move(table_);
  }

private:
  Char at(std::size_t i) const { return decodeAt(text_, i); }

  void skipWhiteSpace() {
    while (pos_ < text_.size()) {
      Char c = at(pos_);
      if (!isWhiteSpace(c)) return;
      pos_ += c.len;
    }
  }

  std::size_t skipBlanks(std::size_t i) const {
    while (i < text_.size()) {
      Char c = at(i);
      if (!isBlank(c)) break;
      i += c.len;
    }
    return i;
  }

  bool fail(std::string message) {
    failure_ = std::move(message);
    return false;
  }

  // One assignment, starting at a character that is not white space.
  bool statement() {
    std::size_t start = pos_;
    if (text_.substr(start, 6) == "export" && start + 6 < text_.size() && isBlank(at(start + 6)))
      start = skipBlanks(start + 6);
    if (start >= text_.size()) return fail(std::string(zeroLengthMessage));

    std::size_t sep = start;
    while (sep < text_.size() && text_[sep] != '=' && text_[sep] != ':') {
      auto b = static_cast<unsigned char>(text_[sep]);
      if (!nameBytes.is[b])
        return fail(std::string(unexpectedCharacterMessage) + quote(latin1Character(b)) +
                    std::string(inVariableNameNearMessage) + quote(text_.substr(start)));
      ++sep;
    }

    std::string name;
    std::size_t valueStart;
    if (sep == text_.size()) {
      // No separator before the end: the empty name, its value read from the scanned text.
      valueStart = start;
    } else {
      name = trimmedName(start, sep);
      valueStart = skipBlanks(sep + 1);
    }
    std::string value;
    if (!readValue(valueStart, value)) return false;
    table_.insert_or_assign(std::move(name), std::move(value));
    return true;
  }

  // The name bytes with trailing white space removed; characters decoded from the front so
  // that a multi-byte white space character is recognised whole.
  std::string trimmedName(std::size_t begin, std::size_t end) const {
    std::string_view raw = text_.substr(begin, end - begin);
    std::size_t keep = 0;
    for (std::size_t i = 0; i < raw.size();) {
      Char c = decodeAt(raw, i);
      i += c.len;
      if (!isWhiteSpace(c)) keep = i;
    }
    return std::string(raw.substr(0, keep));
  }

  bool readValue(std::size_t i, std::string& value) {
    if (i < text_.size() && (text_[i] == '"' || text_[i] == '\'')) return readQuoted(i, value);
    return readUnquoted(i, value);
  }

  bool readUnquoted(std::size_t begin, std::string& value) {
    std::size_t end = begin;
    while (end < text_.size() && text_[end] != '\n' && text_[end] != '\r')
      ++end;
    pos_ = end;
    if (end == begin) return true;

    // Decode with U+FFFD per bad byte, noting the last "#" that follows a blank.
    std::string line;
    line.reserve(end - begin);
    std::size_t commentAt = std::string::npos;
    bool afterBlank = false;
    std::string_view raw = text_.substr(begin, end - begin);
    for (std::size_t i = 0; i < raw.size();) {
      Char c = decodeAt(raw, i);
      if (c.valid && c.cp == '#' && i > 0 && afterBlank) commentAt = line.size();
      if (c.valid)
        line.append(raw.substr(i, c.len));
      else
        line.append(replacementCharacter);
      afterBlank = isBlank(c);
      i += c.len;
    }
    if (commentAt != std::string::npos) line.resize(commentAt);

    std::string_view trimmed = trimBlanks(line);
    return expand(trimmed, value);
  }

  // `s` is well-formed UTF-8 here, so a blank at the end is recognised from its last bytes.
  static std::string_view trimBlanks(std::string_view s) {
    auto singleBlank = [](char c) {
      return c == 0x09 || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x20;
    };
    auto twoByteBlank = [](std::string_view t) { return t == "\xC2\x85" || t == "\xC2\xA0"; };
    while (!s.empty()) {
      if (singleBlank(s.front()))
        s.remove_prefix(1);
      else if (s.size() >= 2 && twoByteBlank(s.substr(0, 2)))
        s.remove_prefix(2);
      else
        break;
    }
    while (!s.empty()) {
      if (singleBlank(s.back()))
        s.remove_suffix(1);
      else if (s.size() >= 2 && twoByteBlank(s.substr(s.size() - 2)))
        s.remove_suffix(2);
      else
        break;
    }
    return s;
  }

  bool readQuoted(std::size_t open, std::string& value) {
    const char q = text_[open];
    std::size_t i = open + 1;
    std::size_t close = std::string_view::npos;
    while (i < text_.size()) {
      const void* hit = std::memchr(text_.data() + i, q, text_.size() - i);
      if (!hit) break;
      std::size_t k = static_cast<std::size_t>(static_cast<const char*>(hit) - text_.data());
      if (text_[k - 1] != '\\') {
        close = k;
        break;
      }
      i = k + 1;
    }
    if (close == std::string_view::npos) {
      std::size_t lf = text_.find('\n', open);
      return fail(std::string(unterminatedMessage) +
                  std::string(text_.substr(open, lf == std::string_view::npos ? lf : lf - open)));
    }
    pos_ = close + 1;
    std::string_view raw = text_.substr(open + 1, close - open - 1);
    if (q == '\'') {
      value.assign(raw);
      return true;
    }
    return expand(unescape(raw), value);
  }

  // The two escape passes of double-quoted values.
  static std::string unescape(std::string_view raw) {
    std::string first;
    first.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] != '\n') {
        char next = raw[i + 1];
        if (next == 'n')
          first.push_back('\n');
        else if (next == 'r')
          first.push_back('\r');
        else
          first.append(raw.substr(i, 2));
        ++i;
      } else {
        first.push_back(raw[i]);
      }
    }
    std::string second;
    second.reserve(first.size());
    for (std::size_t i = 0; i < first.size(); ++i) {
      if (first[i] == '\\' && i + 1 < first.size() && first[i + 1] != '$') {
        second.push_back(first[i + 1]);
        ++i;
      } else {
        second.push_back(first[i]);
      }
    }
    return second;
  }

  // References resolve against the statements already read; inserted values are not scanned
  // again.
  bool expand(std::string_view s, std::string& out) {
    out.clear();
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
      const bool escaped = s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '$';
      if (!escaped && s[i] != '$') {
        out.push_back(s[i]);
        ++i;
        continue;
      }
      std::size_t j = i + (escaped ? 2 : 1);
      const bool paren = j < s.size() && s[j] == '(';
      if (paren) ++j;
      if (j < s.size() && s[j] == '{') ++j;
      const std::size_t nameBegin = j;
      while (j < s.size() && isReferenceNameByte(s[j]))
        ++j;
      const std::size_t nameEnd = j;
      if (j < s.size() && s[j] == '}') ++j;

      if (escaped) {
        out.append(s.substr(i + 1, j - i - 1));
      } else if (nameEnd > nameBegin && !paren) {
        key_.assign(s.substr(nameBegin, nameEnd - nameBegin));
        if (auto it = table_.find(key_); it != table_.end()) {
          expanded_ += it->second.size();
          if (expanded_ > expansionLimit) return fail(std::string(expansionLimitMessage));
          out.append(it->second);
        }
      } else {
        // No name, or "$(": kept as written. The file is data; nothing in it is ever run.
        out.append(s.substr(i, j - i));
      }
      i = j;
    }
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  EnvTable table_;
  std::string key_;
  std::size_t expanded_ = 0;
  std::string failure_;
};

} // namespace

std::variant<EnvTable, EnvError> parseEnvFile(std::string_view bytes) {
  const std::string text = withoutCrLf(bytes);
  return Parser(text).run();
}

} // namespace routegate
