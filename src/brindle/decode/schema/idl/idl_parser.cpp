/*
 * Compiles IDL schema bytes into a Schema in stages: a UTF-8 check, removal of non-IDL lines,
 * parsing, filing the definitions by scoped name in a Registry, and resolving the root through a
 * Builder. The registry keeps pointers into `definitions` and reads `prepared`, and both live
 * until the function returns. A builder failure is reported ahead of a missing root.
 */
#include "brindle/decode/schema/idl/idl_parser.hpp"

#include "brindle/decode/schema/idl/builder.hpp"
#include "brindle/decode/schema/idl/grammar.hpp"
#include "brindle/decode/schema/idl/prepare.hpp"
#include "brindle/decode/schema/idl/registry.hpp"
#include "brindle/text.hpp"

namespace brindle {

Result<Schema> IdlParser::parse(ByteView schema_data, std::string_view schema_name) const {
  const std::string_view text = as_text(schema_data);
  if (std::optional<std::string> bad = utf8_error(text)) {
    return fail_decode(cat("IDL schema not UTF-8: ", *bad));
  }

  const std::string prepared = idl::filter_lines(text);
  auto definitions = idl::parse_idl(prepared);
  if (!definitions) return fail_decode(cat("IDL parse error: ", definitions.error()));

  idl::Registry registry(prepared);
  std::vector<std::string> scope;
  registry.collect(*definitions, scope);

  const std::string root_name = idl::normalize_name(schema_name);
  idl::Builder builder(registry);
  const std::optional<std::size_t> root = builder.resolve_struct(root_name);
  if (builder.failure()) return fail_decode(*builder.failure());
  if (!root) return fail_decode(cat("IDL root type '", root_name, "' not found"));
  Schema schema{builder.take_structs(), *root};
  compile_members(schema);
  return schema;
}

}  // namespace brindle
