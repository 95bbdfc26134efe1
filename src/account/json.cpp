#include "account/json.h"

#include <charconv>
#include <vector>

namespace account::json {
namespace {

// Deeper nesting is refused as malformed, so hostile bodies cost bounded
// memory; skipping is iterative, so depth never costs stack.
constexpr size_t kMaxDepth = 10'000;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsSurrogate(char32_t c) { return c >= 0xD800 && c < 0xE000; }

// Single pass over the body: validates the grammar while it binds the members
// that match a field and skips the rest.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  bool Top(const Schema& schema, void* record) {
    SkipSpace();
    if (AtEnd()) return false;
    if (in_[pos_] == '{') return BindObject(schema, record, 0);
    // Any other well-formed value does not fit a record: nothing to apply.
    return SkipValue(0);
  }

 private:
  bool AtEnd() const { return pos_ >= in_.size(); }

  void SkipSpace() {
    while (!AtEnd()) {
      char c = in_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  bool Expect(char c) {
    SkipSpace();
    if (AtEnd() || in_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  bool ReadLiteral(std::string_view word) {
    if (in_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // At '"'. Escapes are resolved; a lone surrogate escape and each byte that
  // is not part of valid UTF-8 become U+FFFD. out may be null (skip).
  bool ReadString(std::string* out) {
    ++pos_;
    while (!AtEnd()) {
      auto b = static_cast<unsigned char>(in_[pos_]);
      if (b == '"') {
        ++pos_;
        return true;
      }
      if (b < 0x20) return false;
      if (b == '\\') {
        if (!ReadEscape(out)) return false;
        continue;
      }
      if (b < 0x80) {
        if (out) out->push_back(static_cast<char>(b));
        ++pos_;
        continue;
      }
      Rune r = DecodeRune(in_.substr(pos_));
      if (out) {
        if (r.valid) {
          out->append(in_.substr(pos_, r.size));
        } else {
          AppendRune(*out, 0xFFFD);
        }
      }
      pos_ += r.size;
    }
    return false;
  }

  // Four hex digits after "\u" at pos; -1 when they are not there.
  long ReadU4(size_t pos) const {
    if (pos + 6 > in_.size() || in_[pos] != '\\' || in_[pos + 1] != 'u') return -1;
    long v = 0;
    for (size_t i = pos + 2; i < pos + 6; ++i) {
      int h = HexValue(in_[i]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  bool ReadEscape(std::string* out) {
    if (pos_ + 1 >= in_.size()) return false;
    char e = in_[pos_ + 1];
    char plain = 0;
    switch (e) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        break;
      default:
        return false;
    }
    if (e != 'u') {
      if (out) out->push_back(plain);
      pos_ += 2;
      return true;
    }
    long first = ReadU4(pos_);
    if (first < 0) return false;
    pos_ += 6;
    auto point = static_cast<char32_t>(first);
    if (IsSurrogate(point)) {
      // Only a high surrogate directly followed by an escaped low one makes a
      // pair; otherwise this escape alone stands for U+FFFD and whatever
      // follows is read on its own.
      long second = ReadU4(pos_);
      if (point < 0xDC00 && second >= 0xDC00 && second < 0xE000) {
        point = 0x10000 + ((point - 0xD800) << 10) + (static_cast<char32_t>(second) - 0xDC00);
        pos_ += 6;
      } else {
        point = 0xFFFD;
      }
    }
    if (out) AppendRune(*out, point);
    return true;
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  bool ReadNumber(std::string_view* literal) {
    size_t start = pos_;
    if (!AtEnd() && in_[pos_] == '-') ++pos_;
    if (AtEnd() || !IsDigit(in_[pos_])) return false;
    if (in_[pos_] == '0') {
      ++pos_;
    } else {
      while (!AtEnd() && IsDigit(in_[pos_])) ++pos_;
    }
    if (!AtEnd() && in_[pos_] == '.') {
      ++pos_;
      if (AtEnd() || !IsDigit(in_[pos_])) return false;
      while (!AtEnd() && IsDigit(in_[pos_])) ++pos_;
    }
    if (!AtEnd() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (!AtEnd() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (AtEnd() || !IsDigit(in_[pos_])) return false;
      while (!AtEnd() && IsDigit(in_[pos_])) ++pos_;
    }
    if (literal) *literal = in_.substr(start, pos_ - start);
    return true;
  }

  bool SkipScalar() {
    switch (in_[pos_]) {
      case '"':
        return ReadString(nullptr);
      case 't':
        return ReadLiteral("true");
      case 'f':
        return ReadLiteral("false");
      case 'n':
        return ReadLiteral("null");
      default:
        return ReadNumber(nullptr);
    }
  }

  // A member name and its colon, inside an object being skipped.
  bool SkipKey() {
    SkipSpace();
    if (AtEnd() || in_[pos_] != '"' || !ReadString(nullptr)) return false;
    return Expect(':');
  }

  // Validates and passes over one value whose container nesting starts at
  // depth, without recursion.
  bool SkipValue(size_t depth) {
    std::vector<char> closers;
    for (;;) {
      SkipSpace();
      if (AtEnd()) return false;
      char c = in_[pos_];
      if (c == '{' || c == '[') {
        if (depth + closers.size() + 1 > kMaxDepth) return false;
        ++pos_;
        char close = c == '{' ? '}' : ']';
        SkipSpace();
        if (AtEnd()) return false;
        if (in_[pos_] != close) {
          closers.push_back(close);
          if (close == '}' && !SkipKey()) return false;
          continue;
        }
        ++pos_;  // an empty container is a complete value
      } else if (!SkipScalar()) {
        return false;
      }
      // A value ended: close what it ended and find the next value, if any.
      for (;;) {
        if (closers.empty()) return true;
        SkipSpace();
        if (AtEnd()) return false;
        char d = in_[pos_];
        if (d == ',') {
          ++pos_;
          if (closers.back() == '}' && !SkipKey()) return false;
          break;
        }
        if (d != closers.back()) return false;
        ++pos_;
        closers.pop_back();
      }
    }
  }

  static const Field* Find(const Schema& schema, std::string_view key) {
    for (const Field& f : schema.fields) {
      if (f.key == key) return &f;
    }
    for (const Field& f : schema.fields) {
      if (KeyMatches(key, f.key)) return &f;
    }
    return nullptr;
  }

  // At '{'; depth counts the containers already open around it.
  bool BindObject(const Schema& schema, void* record, size_t depth) {
    if (depth + 1 > kMaxDepth) return false;
    ++pos_;
    SkipSpace();
    if (!AtEnd() && in_[pos_] == '}') {
      ++pos_;
      return true;
    }
    std::string key;
    for (;;) {
      SkipSpace();
      if (AtEnd() || in_[pos_] != '"') return false;
      key.clear();
      if (!ReadString(&key) || !Expect(':')) return false;
      SkipSpace();
      if (AtEnd()) return false;
      const Field* field = Find(schema, key);
      if (!(field ? BindValue(*field, record, depth + 1) : SkipValue(depth + 1))) return false;
      SkipSpace();
      if (AtEnd()) return false;
      if (in_[pos_] == '}') {
        ++pos_;
        return true;
      }
      if (in_[pos_] != ',') return false;
      ++pos_;
    }
  }

  // A value of the wrong type, an integer beyond int64 and null leave the
  // field as it was.
  bool BindValue(const Field& field, void* record, size_t depth) {
    char c = in_[pos_];
    if (c == 'n') return ReadLiteral("null");
    switch (field.kind) {
      case Kind::String:
        if (c == '"') {
          std::string value;
          if (!ReadString(&value)) return false;
          *static_cast<std::string*>(field.at(record)) = std::move(value);
          return true;
        }
        break;
      case Kind::Integer:
        if (c == '-' || IsDigit(c)) {
          std::string_view literal;
          if (!ReadNumber(&literal)) return false;
          int64_t value = 0;
          auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
          if (ec == std::errc() && end == literal.data() + literal.size()) {
            *static_cast<int64_t*>(field.at(record)) = value;
          }
          return true;
        }
        break;
      case Kind::Object:
        if (c == '{') return BindObject(*field.nested, field.at(record), depth);
        break;
    }
    return SkipValue(depth);
  }

  std::string_view in_;
  size_t pos_ = 0;
};

}  // namespace

Rune DecodeRune(std::string_view s) {
  auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && at(i) >= lo && at(i) <= hi;
  };
  constexpr Rune kBad{0xFFFD, 1, false};
  unsigned char b = at(0);
  if (b < 0x80) return {b, 1, true};
  if (b >= 0xC2 && b <= 0xDF) {
    if (!cont(1)) return kBad;
    return {static_cast<char32_t>(((b & 0x1F) << 6) | (at(1) & 0x3F)), 2, true};
  }
  if (b >= 0xE0 && b <= 0xEF) {
    // E0 needs A0..BF (no overlongs); ED needs 80..9F (no surrogates).
    unsigned char lo = b == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = b == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2)) return kBad;
    return {static_cast<char32_t>(((b & 0x0F) << 12) | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F)), 3, true};
  }
  if (b >= 0xF0 && b <= 0xF4) {
    // F0 needs 90..BF (no overlongs); F4 needs 80..8F (nothing past U+10FFFF).
    unsigned char lo = b == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = b == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return kBad;
    return {static_cast<char32_t>(((b & 0x07) << 18) | ((at(1) & 0x3F) << 12) | ((at(2) & 0x3F) << 6) | (at(3) & 0x3F)),
            4, true};
  }
  return kBad;
}

void AppendRune(std::string& out, char32_t p) {
  if (p > 0x10FFFF || IsSurrogate(p)) p = 0xFFFD;
  if (p < 0x80) {
    out.push_back(static_cast<char>(p));
  } else if (p < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (p >> 6)));
    out.push_back(static_cast<char>(0x80 | (p & 0x3F)));
  } else if (p < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (p >> 12)));
    out.push_back(static_cast<char>(0x80 | ((p >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (p & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (p >> 18)));
    out.push_back(static_cast<char>(0x80 | ((p >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((p >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (p & 0x3F)));
  }
}

bool KeyMatches(std::string_view key, std::string_view field) {
  size_t i = 0;
  for (char f : field) {
    if (i >= key.size()) return false;
    if (AsciiLower(key[i]) == f) {
      ++i;
    } else if (f == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {  // KELVIN SIGN
      i += 3;
    } else if (f == 's' && key.substr(i, 2) == "\xC5\xBF") {  // LATIN SMALL LETTER LONG S
      i += 2;
    } else {
      return false;
    }
  }
  return i == key.size();
}

bool Decode(std::string_view body, const Schema& schema, void* record) { return Reader(body).Top(schema, record); }

void AppendQuoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (b < 0x20 || b == '<' || b == '>' || b == '&') {
            out += "\\u00";
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xF]);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      ++i;
      continue;
    }
    Rune r = DecodeRune(text.substr(i));
    if (!r.valid) {
      out += "\\ufffd";
    } else if (r.point == 0x2028 || r.point == 0x2029) {
      // Legal in JSON, but line ends to a JavaScript reader.
      out += r.point == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(text.substr(i, r.size));
    }
    i += r.size;
  }
  out.push_back('"');
}

}  // namespace account::json
