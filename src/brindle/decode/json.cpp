#include "brindle/decode/json.hpp"

#include "brindle/json_document.hpp"
#include "brindle/decode/wire/json_walk.hpp"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "brindle/text.hpp"

namespace brindle {

namespace {

// Objects reached by this many keys from the top are not entered, so a
// stored path has at most eight segments.
constexpr int kMaxObjectDepth = 8;

// Iterative parsing keeps nesting off the call stack (the reader's stack lives
// on the heap), so 100000 nested arrays cost memory, not a crash. The encoding
// check rejects strings that are not UTF-8. Numbers arrive as their text and
// are converted here: the reader's own full-precision conversion turns a zero
// with a large exponent ("0e99") into garbage.
constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag |
                                 rapidjson::kParseValidateEncodingFlag |
                                 rapidjson::kParseNumbersAsStringsFlag;

// The default pool allocator frees values wholesale, so destroying a deeply
// nested document does not recurse either.
using Document = rapidjson::Document;
using Value = rapidjson::Value;
using rapidjson::SizeType;

// The decimal exponent of the first significant digit of a JSON number whose
// digits are not all zero: 2 for "123.4", -3 for "0.00120", 7 for "1e7".
std::int64_t leading_exponent(std::string_view text) {
  std::size_t i = text.starts_with('-') ? 1 : 0;
  const std::size_t int_begin = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  const std::size_t int_end = i;
  std::size_t frac_begin = i, frac_end = i;
  if (i < text.size() && text[i] == '.') {
    frac_begin = ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    frac_end = i;
  }
  std::int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    const bool negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    for (; i < text.size(); ++i) {
      // Saturate: anything beyond a billion is far outside a double's range.
      exponent = std::min<std::int64_t>(exponent * 10 + (text[i] - '0'), 1'000'000'000);
    }
    if (negative) exponent = -exponent;
  }
  for (std::size_t k = int_begin; k < int_end; ++k) {
    if (text[k] != '0') return exponent + static_cast<std::int64_t>(int_end - k - 1);
  }
  for (std::size_t k = frac_begin; k < frac_end; ++k) {
    if (text[k] != '0') return exponent - static_cast<std::int64_t>(k - frac_begin + 1);
  }
  return 0;
}

// The double nearest to a JSON number (integers beyond 64 bits included);
// too small a magnitude gives a signed zero. False when the magnitude is
// beyond the largest double.
bool to_double(std::string_view text, double& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec == std::errc()) return true;
  if (ec != std::errc::result_out_of_range || leading_exponent(text) >= 0) return false;
  out = text.starts_with('-') ? -0.0 : 0.0;
  return true;
}

// Builds the document from the reader's events, converting numbers itself.
class ExactNumbers {
 public:
  ExactNumbers(Document& document, bool exact_integers)
      : doc_(document), exact_integers_(exact_integers) {}

  bool Null() { return doc_.Null(); }
  bool Bool(bool b) { return doc_.Bool(b); }
  bool Int(int i) { return doc_.Int(i); }
  bool Uint(unsigned u) { return doc_.Uint(u); }
  bool Int64(std::int64_t i) { return doc_.Int64(i); }
  bool Uint64(std::uint64_t u) { return doc_.Uint64(u); }
  bool Double(double d) { return doc_.Double(d); }
  bool RawNumber(const char* text, SizeType length, bool) {
    if (exact_integers_ && is_integer({text, length})) {
      const char* end = text + length;
      std::int64_t i = 0;
      if (const auto r = std::from_chars(text, end, i); r.ec == std::errc() && r.ptr == end) {
        return doc_.Int64(i);
      }
      std::uint64_t u = 0;
      if (const auto r = std::from_chars(text, end, u); r.ec == std::errc() && r.ptr == end) {
        return doc_.Uint64(u);
      }
    }
    double value = 0;
    if (!to_double({text, length}, value)) {
      too_big_ = true;
      return false;
    }
    return doc_.Double(value);
  }
  bool String(const char* text, SizeType length, bool copy) {
    return doc_.String(text, length, copy);
  }
  bool StartObject() { return doc_.StartObject(); }
  bool Key(const char* text, SizeType length, bool copy) { return doc_.Key(text, length, copy); }
  bool EndObject(SizeType count) { return doc_.EndObject(count); }
  bool StartArray() { return doc_.StartArray(); }
  bool EndArray(SizeType count) { return doc_.EndArray(count); }

  bool too_big() const { return too_big_; }

 private:
  // No fraction and no exponent (JSON forbids a leading "+").
  static bool is_integer(std::string_view text) {
    return text.find_first_of(".eE") == std::string_view::npos;
  }

  Document& doc_;
  bool exact_integers_;
  bool too_big_ = false;
};

std::string_view key_of(const Value::Member* member) {
  return {member->name.GetString(), member->name.GetStringLength()};
}

// Stores the booleans and numbers under `v` at `path` (the caller's reusable
// buffer, restored on return). Arrays, strings and null are not visited.
void flatten(const Value& v, std::string& path, int depth, StatsMap& out) {
  if (v.IsBool()) {
    out.insert_or_assign(path, ScalarValue::from_bool(v.GetBool()));
  } else if (v.IsNumber()) {
    out.insert_or_assign(path, ScalarValue::from_float(v.GetDouble()));
  } else if (v.IsObject()) {
    if (depth >= kMaxObjectDepth) return;
    // Members are visited in ascending byte order of their keys, so that when
    // two keys flatten to one path ("a.b" and "a" holding "b") the result
    // does not depend on the document's member order. The sort is stable: of
    // two equal keys the later member wins.
    std::vector<const Value::Member*> members;
    members.reserve(v.MemberCount());
    for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) members.push_back(&*it);
    std::stable_sort(members.begin(), members.end(),
                     [](const Value::Member* a, const Value::Member* b) {
                       return key_of(a) < key_of(b);
                     });
    const std::size_t mark = path.size();
    for (const Value::Member* member : members) {
      if (mark != 0) path += '.';
      path += key_of(member);
      flatten(member->value, path, depth + 1, out);
      path.resize(mark);
    }
  }
}

std::string reader_message(rapidjson::ParseErrorCode code, std::size_t offset) {
  return cat(rapidjson::GetParseError_En(code), " (at byte ", offset, ")");
}

}  // namespace

Result<void> parse_json(std::string_view text, Document& document, bool exact_integers) {
  rapidjson::MemoryStream stream(text.data(), text.size());
  rapidjson::Reader reader;
  bool too_big = false;
  auto generate = [&](Document& d) {
    ExactNumbers handler(d, exact_integers);
    const bool ok = !reader.Parse<kParseFlags>(stream, handler).IsError();
    too_big = handler.too_big();
    return ok;
  };
  document.Populate(generate);
  if (reader.HasParseError()) {
    const auto code =
        too_big ? rapidjson::kParseErrorNumberTooBig : reader.GetParseErrorCode();
    return fail_decode(reader_message(code, reader.GetErrorOffset()));
  }
  // The reader takes a NUL byte for the end of its input. A NUL inside a
  // value is already an error, so after a successful parse the first NUL can
  // only follow the document: it is trailing text.
  if (const void* nul = std::memchr(text.data(), '\0', text.size()); nul != nullptr) {
    const auto offset = static_cast<std::size_t>(static_cast<const char*>(nul) - text.data());
    return fail_decode(reader_message(rapidjson::kParseErrorDocumentRootNotSingular, offset));
  }
  return {};
}

namespace {

// Accepts every event; numbers are checked for range as the document
// builder checks them.
struct Validator : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Validator> {
  bool too_big = false;
  bool RawNumber(const char* text, SizeType length, bool) {
    double value = 0;
    if (!to_double({text, length}, value)) {
      too_big = true;
      return false;
    }
    return true;
  }
  bool Default() { return true; }
};

}  // namespace

Result<void> check_json(std::string_view text) {
  rapidjson::MemoryStream stream(text.data(), text.size());
  rapidjson::Reader reader;
  Validator handler;
  if (reader.Parse<kParseFlags>(stream, handler).IsError()) {
    const auto code =
        handler.too_big ? rapidjson::kParseErrorNumberTooBig : reader.GetParseErrorCode();
    return fail_decode(reader_message(code, reader.GetErrorOffset()));
  }
  if (const void* nul = std::memchr(text.data(), '\0', text.size()); nul != nullptr) {
    const auto offset = static_cast<std::size_t>(static_cast<const char*>(nul) - text.data());
    return fail_decode(reader_message(rapidjson::kParseErrorDocumentRootNotSingular, offset));
  }
  return {};
}

Result<StatsMap> JsonDecoder::decode(ByteView payload) const {
  Document document;
  if (auto parsed = parse_json(as_text(payload), document, false); !parsed) {
    return fail(std::move(parsed.error()));
  }
  StatsMap out;
  std::string path;
  flatten(document, path, 0, out);
  return out;
}

// ------------------------------------------------------------ events

Result<std::unique_ptr<JsonEventDecoder>> JsonEventDecoder::create(std::string_view schema_encoding,
                                                                   ByteView schema_data,
                                                                   std::string_view) {
  // Only a jsonschema types members; a "json" schema's data means nothing.
  return std::make_unique<JsonEventDecoder>(
      compile_json_schema(schema_encoding == "jsonschema" ? schema_data : ByteView{}));
}

Result<void> JsonEventDecoder::decode_into(ByteView payload, DecodeSink& sink) const {
  const std::string_view text = as_text(payload);
  if (!layout_.typed) {
    if (auto checked = check_json(text); !checked) return checked;
    return walk_json(layout_, Value(), text, sink);
  }
  Document document;
  if (auto parsed = parse_json(text, document, true); !parsed) return parsed;
  return walk_json(layout_, document, text, sink);
}

}  // namespace brindle
