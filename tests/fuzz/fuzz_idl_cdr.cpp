// OMG IDL schema texts ("omgidl" or "ros2idl", by the control byte's low
// bit) with CDR payloads: modules, typedefs, enumerations, final,
// appendable and mutable structures, optional members, member ids and
// unions. The root is one of the structures or unions the text declares,
// picked by the rest of the control byte, so that most inputs get past the
// root lookup; 0xff asks for a name the text does not declare.
#include <cctype>

#include "json_check.hpp"
#include "plan_check.hpp"

namespace {

// Identifiers following the keywords "struct" and "union", in text order.
std::vector<std::string> declared_types(std::string_view text) {
  std::vector<std::string> names;
  auto ident = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; };
  std::string_view previous;
  std::size_t i = 0;
  while (i < text.size() && names.size() < 256) {
    if (!ident(text[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && ident(text[i])) ++i;
    const std::string_view word = text.substr(start, i - start);
    if (previous == "struct" || previous == "union") names.emplace_back(word);
    previous = word;
  }
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brindle;
  using namespace brindle::fuzz;
  MemoryWatch::install();
  MemoryWatch::reset();
  {
    const Input in = split(data, size);
    const std::vector<std::string> names = declared_types(as_text(in.schema.view()));
    const std::string name =
        in.control == 0xff || names.empty() ? "no::Such" : names[(in.control >> 1) % names.size()];
    const char* encoding = (in.control & 1) != 0 ? "ros2idl" : "omgidl";
    Result<std::unique_ptr<Decoder>> made = create_decoder(encoding, in.schema.view(), name);
    if (made) {
      const auto* layered = dynamic_cast<const LayeredDecoder*>(made->get());
      FUZZ_CHECK(layered != nullptr, "an IDL decoder that is not layered");
      check_walks(**made, layered->schema(), in.payload.view(), in.control, false);
      const std::vector<std::string> paths = selected_paths(layered->schema(), in.control);
      const FieldSelection selection(paths);
      check_plans(**made, layered->schema(), in.payload.view(), selection);
      check_json(**made, in.payload.view(), selection, in.control);
    }
  }
  check_memory(size);
  return 0;
}
