#include "brindle/decode/json.hpp"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "brindle/text.hpp"

namespace brindle {

namespace {

// Objects reached by this many keys from the top are not entered, so a
// stored path has at most eight segments.
constexpr int kMaxObjectDepth = 8;

// Iterative parsing keeps nesting off the call stack (the parser's own stack
// lives on the heap), so 100000 nested arrays cost memory, not a crash.
// Full precision gives the correctly rounded double for every number; the
// encoding check rejects strings that are not UTF-8.
constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag |
                                 rapidjson::kParseFullPrecisionFlag |
                                 rapidjson::kParseValidateEncodingFlag;

// The default pool allocator frees values wholesale, so destroying a deeply
// nested document does not recurse either.
using Document = rapidjson::Document;
using Value = rapidjson::Value;

std::string_view key_of(const Value::Member* member) {
  return {member->name.GetString(), member->name.GetStringLength()};
}

// Stores the booleans and numbers under `v` at `path` (the caller's reusable
// buffer, restored on return). Arrays, strings and null are not visited.
void flatten(const Value& v, std::string& path, int depth, StatsMap& out) {
  if (v.IsBool()) {
    out.insert_or_assign(path, ScalarValue::from_bool(v.GetBool()));
  } else if (v.IsNumber()) {
    // GetDouble gives integers beyond 2^53 as the nearest double.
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

}  // namespace

Result<StatsMap> JsonDecoder::decode(ByteView payload) const {
  const std::string_view text = as_text(payload);
  Document document;
  document.Parse<kParseFlags>(text.data(), text.size());
  if (document.HasParseError()) {
    return fail_decode(cat(rapidjson::GetParseError_En(document.GetParseError()), " (at byte ",
                           document.GetErrorOffset(), ")"));
  }
  // The reader takes a NUL byte for the end of its input. A NUL inside a
  // value is already an error, so after a successful parse the first NUL can
  // only follow the document: it is trailing text.
  if (const void* nul = std::memchr(text.data(), '\0', text.size()); nul != nullptr) {
    const auto offset = static_cast<const char*>(nul) - text.data();
    return fail_decode(cat(rapidjson::GetParseError_En(rapidjson::kParseErrorDocumentRootNotSingular),
                           " (at byte ", offset, ")"));
  }
  StatsMap out;
  std::string path;
  flatten(document, path, 0, out);
  return out;
}

}  // namespace brindle
