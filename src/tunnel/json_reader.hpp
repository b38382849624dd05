#pragma once
// A one-pass JSON reader that fills records straight from the text.
//
// There is no document tree: the caller walks the objects it knows, naming
// for each the member keys it has fields for, and the reader decodes each
// member's value directly into its field. Members without a field, and the
// values of members skipped for a wrong type, are still checked for syntax
// but not decoded. Two kinds of trouble are kept apart:
//
//  - a syntax error (not exactly one JSON value, or nesting deeper than
//    kMaxDepth): the whole read is worthless and the caller fills nothing;
//  - a type mismatch (a member whose JSON type does not fit its field): the
//    member is skipped, the rest is still read, and the read fails at the end.
//
// Strings decode per RFC 8259, except that a byte that is not part of
// well-formed UTF-8, and an escaped surrogate without its partner, each
// become U+FFFD instead of failing the read. Numbers are checked for syntax
// only, so an exponent of any size is accepted.
//
// Skipping is iterative, so deeply nested input cannot exhaust the stack;
// the depth limit only bounds the work spent on such a message.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace burrow::tunnel::json {

inline constexpr std::size_t kMaxDepth = 10000;

using Keys = std::span<const std::string_view>;

// Index of the key that name fills: the key equal to it, else the key equal
// to it without regard to letter case; -1 when none.
int matchKey(std::string_view name, Keys keys);

class Reader {
 public:
  explicit Reader(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()) {}

  // Reads the whole text as one value. For an object, onMember(i) is called
  // for each member that fills keys[i] and must read that member's value with
  // one of the field readers below. A top-level null reads nothing; any other
  // kind of value is a mismatch.
  template <class OnMember>
  void readDocument(Keys keys, OnMember&& onMember) {
    skipSpace();
    if (p_ == end_) return fail();
    if (*p_ == '{') {
      readMembers(keys, onMember);
    } else if (*p_ == 'n') {
      readLiteral("null");
    } else {
      skipValue();
      mismatch_ = true;
    }
    skipSpace();
    if (p_ != end_) fail();
  }

  // Field readers: each consumes one value at the cursor. A null empties the
  // field; a value of another kind than the field's is skipped and counts as
  // a mismatch.
  void readText(std::string& dst);
  void readOptionalText(std::optional<std::string>& dst);
  // Replaces the map with the object's members; a null member value gives
  // an empty text, a member of another kind is left out (a mismatch).
  void readTextMap(std::map<std::string, std::string>& dst);
  // A number without fraction or exponent that fits 64 bits; any other
  // value (another kind, 1.5, 1e3, out of range) is a mismatch. Null gives 0.
  void readInt(std::int64_t& dst);
  // The value's text exactly as it stands in the input, whatever its kind.
  void readRaw(std::string& dst);
  void readRaw(std::string_view& dst);  // a view into the text being read
  // A nested object read into a fresh record, its members as for readDocument.
  template <class Record, class OnMember>
  void readRecord(Record& dst, Keys keys, OnMember&& onMember) {
    if (p_ == end_) return fail();
    if (*p_ == '{') {
      dst = Record{};
      readMembers(keys, onMember);
    } else if (*p_ == 'n') {
      readLiteral("null");
      dst = Record{};
    } else {
      skipValue();
      mismatch_ = true;
    }
  }
  // An array, element by element: onElement() is called with the cursor on
  // each element and must consume it with one of the readers here. Returns
  // true when an array was read; a null reads no elements and returns
  // false, as does a value of another kind, which is a mismatch.
  template <class OnElement>
  bool readArray(OnElement&& onElement) {
    if (p_ == end_) {
      fail();
      return false;
    }
    if (*p_ == 'n') {
      readLiteral("null");
      return false;
    }
    if (*p_ != '[') {
      skipValue();
      mismatch_ = true;
      return false;
    }
    ++p_;
    if (++depth_ > kMaxDepth) {
      fail();
      return false;
    }
    skipSpace();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      --depth_;
      return true;
    }
    while (true) {
      onElement();
      if (syntaxError_) return false;
      skipSpace();
      if (p_ == end_) break;
      if (*p_ == ',') {
        ++p_;
        skipSpace();
        continue;
      }
      if (*p_ != ']') break;
      ++p_;
      --depth_;
      return true;
    }
    fail();
    return false;
  }
  // Checks and passes over one value.
  void skipValue();

  // No syntax error: the fields read are worth keeping.
  bool syntaxOk() const { return !syntaxError_; }
  // Neither a syntax error nor a mismatch.
  bool ok() const { return !syntaxError_ && !mismatch_; }

 private:
  template <class OnMember>
  void readMembers(Keys keys, OnMember& onMember) {
    readObject([&](const std::string& name) {
      const int field = matchKey(name, keys);
      if (field < 0) {
        skipValue();
      } else {
        onMember(field);
      }
    });
  }

  // Walks the object at the cursor, calling onMember(name) with the cursor
  // on each member's value; onMember must consume it.
  template <class OnMember>
  void readObject(OnMember&& onMember) {
    ++p_;  // '{'
    if (++depth_ > kMaxDepth) return fail();
    skipSpace();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      --depth_;
      return;
    }
    std::string name;
    while (true) {
      if (p_ == end_ || *p_ != '"') return fail();
      name.clear();
      readString(name);
      skipSpace();
      if (p_ == end_ || *p_ != ':') return fail();
      ++p_;
      skipSpace();
      onMember(static_cast<const std::string&>(name));
      if (syntaxError_) return;
      skipSpace();
      if (p_ == end_) return fail();
      if (*p_ == ',') {
        ++p_;
        skipSpace();
        continue;
      }
      if (*p_ != '}') return fail();
      ++p_;
      --depth_;
      return;
    }
  }

  void readString(std::string& dst);  // appends the decoded text
  void skipString();
  bool readEscape(std::string& dst);  // cursor on the backslash
  void skipNumber();
  void readLiteral(std::string_view word);
  void skipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  // Marks a syntax error and moves to the end, so every caller up the chain
  // stops at its next look at the input.
  void fail() {
    syntaxError_ = true;
    p_ = end_;
  }

  const unsigned char* p_;
  const unsigned char* end_;
  std::size_t depth_ = 0;
  bool syntaxError_ = false;
  bool mismatch_ = false;
};

}  // namespace burrow::tunnel::json
