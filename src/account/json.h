// The JSON rules of the account service, shared by both records and the
// request body: a table-driven decoder that binds object members to record
// fields, and the string writer. Internal to the account module.
//
// Why not a document parser: the decoding rules are per member (a member of
// the wrong type, an integer beyond 64 bits, a number beyond double range, a
// lone surrogate escape or a stray non-UTF-8 byte spoil only that member, or
// nothing at all), only the first value counts, members apply in body order
// with duplicates overwriting, and keys match without regard to case. A
// general parser either rejects such documents as a whole or loses the order.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace account::json {

enum class Kind { String, Integer, Object };

struct Field;

// The fields of one record type. Keys are lower-case ASCII.
struct Schema {
  std::span<const Field> fields;
};

struct Field {
  std::string_view key;
  Kind kind;
  void* (*at)(void* record);  // the member inside a record of the schema's type
  const Schema* nested;       // Kind::Object only
};

namespace detail {
template <typename T>
struct MemberOf;
template <typename C, typename M>
struct MemberOf<M C::*> {
  using Class = C;
  using Type = M;
};
template <auto Member>
void* At(void* record) {
  using Class = typename MemberOf<decltype(Member)>::Class;
  return &(static_cast<Class*>(record)->*Member);
}
}  // namespace detail

template <auto Member>
constexpr Field StringField(std::string_view key) {
  static_assert(std::is_same_v<typename detail::MemberOf<decltype(Member)>::Type, std::string>);
  return {key, Kind::String, &detail::At<Member>, nullptr};
}
template <auto Member>
constexpr Field IntegerField(std::string_view key) {
  static_assert(std::is_same_v<typename detail::MemberOf<decltype(Member)>::Type, int64_t>);
  return {key, Kind::Integer, &detail::At<Member>, nullptr};
}
template <auto Member>
constexpr Field ObjectField(std::string_view key, const Schema& nested) {
  return {key, Kind::Object, &detail::At<Member>, &nested};
}

// Reads the first JSON value of body into record, whose type the schema
// describes. Returns false (record untouched) when that value is not a
// complete, well-formed JSON value; an object applies its members in order.
// A value that is well-formed but not an object leaves the record as it was
// and returns true. Callers pass a fresh record and keep it only on true.
bool Decode(std::string_view body, const Schema& schema, void* record);

// True when key names field: equal, or equal under Unicode simple case
// folding (for these ASCII keys: ASCII letters either case, plus U+212A
// KELVIN SIGN for k and U+017F LONG S for s).
bool KeyMatches(std::string_view key, std::string_view field);

// Appends text as a JSON string literal, quotes included: the escapes JSON
// needs, < > & U+2028 U+2029 as \u escapes so the text is also safe inside
// HTML and JavaScript, and each byte that is not part of valid UTF-8 as
// \ufffd.
void AppendQuoted(std::string& out, std::string_view text);

// One UTF-8 sequence at the start of s: its code point and length. An
// invalid or truncated sequence, an overlong form or a surrogate yields
// {U+FFFD, 1, false}; s must not be empty.
struct Rune {
  char32_t point;
  size_t size;
  bool valid;
};
Rune DecodeRune(std::string_view s);
void AppendRune(std::string& out, char32_t point);

}  // namespace account::json
