// The JSON reader against Boost.JSON, used here only as a reference parser
// (header-only, in this one file).
//
// Validity: our reader accepts a text exactly when Boost accepts it after
// the three documented differences are taken out of it: a byte that is not
// part of well-formed UTF-8 inside a string (ours reads U+FFFD), an escaped
// surrogate without its partner (ours reads U+FFFD), and an exponent too
// large for Boost's int (ours checks number syntax only). Normalise() makes
// exactly those three changes and no other, so any other disagreement fails.
//
// Values: when both accept, every member of every object is found by its
// name, strings decode to the same text, integers read as Boost reads them,
// and an object of texts reads as a map equal to Boost's. The writer's
// strings are valid JSON that read back, with invalid bytes as U+FFFD.
#include <boost/json/src.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "tunnel/json_reader.hpp"
#include "tunnel/json_writer.hpp"

namespace {

namespace bj = boost::json;
namespace json = burrow::tunnel::json;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at in[i] (Unicode table 3-7), or
// 0. Written apart from the reader's own check on purpose.
std::size_t WellFormedLength(std::string_view in, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(in[i + k]); };
  const unsigned char b0 = b(0);
  std::size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 == 0xE0) {
    need = 2, lo = 0xA0;
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    need = 2;
  } else if (b0 == 0xED) {
    need = 2, hi = 0x9F;
  } else if (b0 == 0xF0) {
    need = 3, lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    need = 3;
  } else if (b0 == 0xF4) {
    need = 3, hi = 0x8F;
  } else {
    return 0;
  }
  if (in.size() - i < need + 1) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (std::size_t k = 2; k <= need; ++k) {
    if (b(k) < 0x80 || b(k) > 0xBF) return 0;
  }
  return need + 1;
}

// Every byte that is not part of a well-formed sequence becomes U+FFFD.
std::string ReplaceInvalid(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size();) {
    if (static_cast<unsigned char>(in[i]) < 0x80) {
      out += in[i++];
    } else if (const std::size_t n = WellFormedLength(in, i)) {
      out.append(in.substr(i, n));
      i += n;
    } else {
      out.append(kReplacement);
      ++i;
    }
  }
  return out;
}

long Hex4(std::string_view in, std::size_t at) {
  if (in.size() < at + 4) return -1;
  long v = 0;
  for (std::size_t k = at; k < at + 4; ++k) {
    const char c = in[k];
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The text with the three documented differences taken out: inside
// strings, invalid bytes become U+FFFD and unpaired surrogate escapes
// \uFFFD; an exponent of more than nine significant digits becomes 0 (nine
// cannot overflow Boost's int however many digits the mantissa has). Up to
// the first syntax error a JSON text is lexed alike by any reader, and no
// change here can mend an error of another kind.
std::string Normalise(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < in.size() && in[i] >= '0' && in[i] <= '9') ++i;
    return in.substr(start, i - start);
  };
  while (i < in.size()) {
    const char c = in[i];
    if (c == '"') {
      out += in[i++];
      while (i < in.size()) {
        const auto s = static_cast<unsigned char>(in[i]);
        if (s == '"') {
          out += in[i++];
          break;
        }
        if (s == '\\') {
          const long u = in.substr(i + 1, 1) == "u" ? Hex4(in, i + 2) : -1;
          if (u >= 0xD800 && u <= 0xDFFF) {
            const long low = u <= 0xDBFF && in.substr(i + 6, 2) == "\\u" ? Hex4(in, i + 8) : -1;
            if (low >= 0xDC00 && low <= 0xDFFF) {
              out.append(in.substr(i, 12));
              i += 12;
            } else {
              out += "\\uFFFD";
              i += 6;
            }
            continue;
          }
          out.append(in.substr(i, 2));
          i += 2;
          continue;
        }
        if (s >= 0x80) {
          if (const std::size_t n = WellFormedLength(in, i)) {
            out.append(in.substr(i, n));
            i += n;
          } else {
            out.append(kReplacement);
            ++i;
          }
          continue;
        }
        out += in[i++];
      }
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      if (c == '-') out += in[i++];
      out.append(digits());
      if (i < in.size() && in[i] == '.') {
        out += in[i++];
        out.append(digits());
      }
      if (i < in.size() && (in[i] == 'e' || in[i] == 'E')) {
        out += in[i++];
        if (i < in.size() && (in[i] == '+' || in[i] == '-')) out += in[i++];
        std::string_view exp = digits();
        const std::size_t lead = exp.find_first_not_of('0');
        const std::size_t significant = lead == std::string_view::npos ? 0 : exp.size() - lead;
        out.append(significant > 9 ? std::string_view("0") : exp);
      }
      continue;
    }
    out += in[i++];
  }
  return out;
}

bool BoostParse(std::string_view text, bj::value& v) {
  bj::parse_options options;
  options.max_depth = json::kMaxDepth;
  boost::system::error_code ec;
  v = bj::parse(text, ec, {}, options);
  return !ec;
}

// A value read as the member "v" of an object, the way records read members.
std::string Member(std::string_view raw) { return "{\"v\":" + std::string(raw) + "}"; }
constexpr std::string_view kMemberKey[] = {"v"};

bool IsIntegerText(std::string_view raw) { return raw.find_first_of(".eE") == std::string_view::npos; }

// raw is the text of one value as it stands in the input; v is Boost's
// reading of the same value after Normalise().
void Compare(std::string_view raw, const bj::value& v) {
  const std::string member = Member(raw);

  // Integers: exactly those Boost reads as int64 read, and to its value.
  {
    std::int64_t n = -1;
    json::Reader r(member);
    r.readDocument(kMemberKey, [&](int) { r.readInt(n); });
    FUZZ_CHECK(r.syntaxOk());
    if (v.is_int64() && IsIntegerText(raw)) {
      FUZZ_CHECK(r.ok() && n == v.get_int64());
    } else if (v.is_null()) {
      FUZZ_CHECK(r.ok() && n == 0);
    } else {
      FUZZ_CHECK(!r.ok());
    }
  }

  switch (v.kind()) {
    case bj::kind::string: {
      std::string text;
      json::Reader r(member);
      r.readDocument(kMemberKey, [&](int) { r.readText(text); });
      FUZZ_CHECK(r.ok());
      FUZZ_CHECK(text == std::string_view(v.get_string()));
      break;
    }
    case bj::kind::object: {
      const bj::object& object = v.get_object();
      std::vector<std::string> names;
      for (const auto& m : object) names.emplace_back(m.key());
      std::vector<std::string_view> keys(names.begin(), names.end());
      std::vector<std::string_view> last(names.size());
      std::vector<bool> seen(names.size());
      std::size_t occurrences = 0;
      json::Reader r(raw);
      r.readDocument(keys, [&](int i) {
        ++occurrences;
        r.readRaw(last[static_cast<std::size_t>(i)]);
        seen[static_cast<std::size_t>(i)] = true;
      });
      FUZZ_CHECK(r.ok());
      for (std::size_t i = 0; i < names.size(); ++i) {
        FUZZ_CHECK(seen[i]);  // our name decodes to Boost's
        Compare(last[i], object.at(names[i]));  // the last duplicate wins in both
      }

      // An object whose members are all texts or null reads as a map.
      bool texts = true;
      std::map<std::string, std::string> want;
      for (const auto& m : object) {
        if (m.value().is_string()) {
          want[std::string(m.key())] = std::string(m.value().get_string());
        } else if (m.value().is_null()) {
          want[std::string(m.key())];
        } else {
          texts = false;
        }
      }
      std::map<std::string, std::string> got{{"stale", "entry"}};
      json::Reader m(member);
      m.readDocument(kMemberKey, [&](int) { m.readTextMap(got); });
      FUZZ_CHECK(m.syntaxOk());
      // Boost keeps only the last of a repeated name, while ours checks the
      // type of every occurrence: with repeats, an earlier non-text value
      // fails ours though Boost's object holds only texts.
      if (occurrences == names.size()) {
        FUZZ_CHECK(m.ok() == texts);
      } else if (!texts) {
        FUZZ_CHECK(!m.ok());
      }
      if (m.ok()) FUZZ_CHECK(got == want);
      break;
    }
    case bj::kind::bool_:
      FUZZ_CHECK(raw == (v.get_bool() ? "true" : "false"));
      break;
    case bj::kind::null:
      FUZZ_CHECK(raw == "null");
      break;
    default:
      break;  // numbers above; our reader does not walk arrays
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  json::Reader ours(input);
  ours.readDocument({}, [](int) {});
  bj::value reference;
  const bool boostOk = BoostParse(Normalise(input), reference);
  FUZZ_CHECK(ours.syntaxOk() == boostOk);
  // Compare() reads each value once more as a member, one level deeper:
  // only for texts too short to reach the depth limit.
  if (boostOk && size < json::kMaxDepth) {
    std::size_t from = input.find_first_not_of(" \t\r\n");
    std::size_t to = input.find_last_not_of(" \t\r\n");
    Compare(input.substr(from, to - from + 1), reference);
  }

  // The writer: any bytes make a valid JSON string (Boost checks UTF-8
  // strictly) holding the bytes with invalid ones replaced, and our reader
  // reads back the same. The minimal form reads back alike.
  const std::string replaced = ReplaceInvalid(input);
  std::string written;
  json::appendString(written, input);
  bj::value back;
  FUZZ_CHECK(BoostParse(written, back) && back.is_string());
  FUZZ_CHECK(std::string_view(back.get_string()) == replaced);
  for (bool minimal : {false, true}) {
    std::string member = "{\"v\":";
    if (minimal) {
      json::appendStringMinimal(member, input);
    } else {
      member += written;
    }
    member += "}";
    std::string text;
    json::Reader r(member);
    r.readDocument(kMemberKey, [&](int) { r.readText(text); });
    FUZZ_CHECK(r.ok() && text == replaced);
  }
  return 0;
}
