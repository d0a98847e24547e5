#include "brindle/decode/schema/idl/registry.hpp"

#include "brindle/decode/schema/idl/scan.hpp"

namespace brindle::idl {

std::string join_scope(const std::vector<std::string>& scope, std::string_view name) {
  std::string out;
  for (const std::string& part : scope) {
    out.append(part);
    out.append("::");
  }
  out.append(name);
  return out;
}

std::string normalize_name(std::string_view name) {
  const std::string_view t = trim(name);
  std::string out;
  out.reserve(t.size());
  for (const char c : t) {
    if (c == '/') {
      out.append("::");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// ------------------------------------------------------------ suffix index

namespace {

// Polynomial hash modulo the Mersenne prime 2^61 - 1, fed from the right so
// that every suffix's hash falls out of one pass over the key.
constexpr std::uint64_t kHashModulus = (std::uint64_t{1} << 61) - 1;
constexpr std::uint64_t kHashBase = 1000003;

std::uint64_t hash_step(std::uint64_t h, char c) {
  const unsigned __int128 v =
      static_cast<unsigned __int128>(h) * kHashBase + static_cast<unsigned char>(c) + 1;
  return static_cast<std::uint64_t>(v % kHashModulus);
}

std::uint64_t hash_from_right(std::string_view s) {
  std::uint64_t h = 0;
  for (std::size_t i = s.size(); i-- > 0;) h = hash_step(h, s[i]);
  return h;
}

bool ends_with_component(std::string_view key, std::string_view name) {
  if (key == name) return true;
  return key.size() >= name.size() + 2 && key.ends_with(name) &&
         key.substr(key.size() - name.size() - 2, 2) == "::";
}

}  // namespace

void SuffixIndex::add(const std::string& key) {
  std::uint64_t h = 0;
  for (std::size_t i = key.size(); i-- > 0;) {
    h = hash_step(h, key[i]);
    if (i == 0 || (i >= 2 && key[i - 1] == ':' && key[i - 2] == ':')) {
      Slot& slot = slots_[h];
      if (slot.count++ == 0) slot.key = &key;
    }
  }
}

const std::string* SuffixIndex::unique(std::string_view name) const {
  const auto it = slots_.find(hash_from_right(name));
  if (it == slots_.end() || it->second.count != 1) return nullptr;
  return ends_with_component(*it->second.key, name) ? it->second.key : nullptr;
}

// ------------------------------------------------------------ definitions

std::optional<std::size_t> EnumDef::ordinal_of(std::string_view name) const {
  if (ordinals_.size() == 0 && !names.empty()) {
    for (std::size_t i = 0; i < names.size(); ++i) ordinals_.try_emplace(names[i], i);
  }
  const auto it = ordinals_.find(name);
  return it == ordinals_.end() ? std::nullopt : std::optional<std::size_t>(it->second);
}

Extensibility extensibility_of(const std::vector<Annotation>& annotations) {
  for (const Annotation& a : annotations) {
    const std::string_view last = a.name.last();
    if (last == "final") return Extensibility::Final;
    if (last == "appendable") return Extensibility::Appendable;
    if (last == "mutable") return Extensibility::Mutable;
  }
  return Extensibility::Appendable;
}

bool asks_for_hashed_ids(const std::vector<Annotation>& annotations) {
  const auto names_hash = [](const ConstExpr& e) {
    return e.kind == ConstExpr::Kind::Name && e.name.last() == "HASH";
  };
  for (const Annotation& a : annotations) {
    if (a.name.last() != "autoid") continue;
    switch (a.params) {
      case Annotation::Params::None: return true;
      case Annotation::Params::Single:
        if (names_hash(a.single)) return true;
        break;
      case Annotation::Params::Named:
        for (const AnnotationParam& p : a.named) {
          if (p.name == "value" && names_hash(p.value)) return true;
        }
        break;
    }
  }
  return false;
}

std::optional<std::string> Registry::key_for(const std::vector<std::string>& scope,
                                             std::string_view name) {
  const std::size_t length = scope_bytes_ + (scope.empty() ? 0 : 2) + name.size();
  if (length > kRegistryKeyBudget - key_bytes_) return std::nullopt;
  key_bytes_ += length;
  return join_scope(scope, name);
}

void Registry::collect(const std::vector<Definition>& definitions, std::vector<std::string>& scope) {
  for (const Definition& d : definitions) {
    switch (d.kind) {
      case Definition::Kind::Module: {
        const std::size_t added = d.name.size() + (scope.empty() ? 0 : 2);
        scope.push_back(d.name);
        scope_bytes_ += added;
        collect(d.definitions, scope);
        scope_bytes_ -= added;
        scope.pop_back();
        break;
      }
      case Definition::Kind::Struct: {
        std::optional<std::string> key = key_for(scope, d.name);
        if (!key) break;
        struct_defs.insert(std::move(*key), StructEntry{&d, extensibility_of(d.annotations),
                                                        asks_for_hashed_ids(d.annotations)});
        break;
      }
      case Definition::Kind::Enum: {
        std::optional<std::string> key = key_for(scope, d.name);
        if (!key) break;
        EnumDef def;
        def.names = d.enumerators;
        enum_defs.insert(std::move(*key), std::move(def));
        break;
      }
      case Definition::Kind::Typedef:
        for (std::size_t i = 0; i < d.declarators.size(); ++i) {
          std::optional<std::string> key = key_for(scope, d.declarators[i].name);
          if (!key) break;
          // A second declarator of the same name in the same typedef keeps
          // the first one's dimensions.
          if (const TypedefEntry* earlier = typedef_defs.find(*key);
              earlier != nullptr && earlier->definition == &d) {
            continue;
          }
          typedef_defs.insert(std::move(*key), TypedefEntry{&d, i});
        }
        break;
      case Definition::Kind::Const: {
        std::optional<std::string> key = key_for(scope, d.name);
        if (key) const_defs.insert(std::move(*key), &d.value);
        break;
      }
      case Definition::Kind::StructForward:
      case Definition::Kind::Other: break;
    }
  }
}

std::optional<std::pair<std::string_view, const StructEntry*>> Registry::lookup_struct(
    std::string_view name) const {
  if (auto found = struct_defs.find_entry(name)) return found;
  return suffix_lookup(struct_defs, name);
}

const EnumDef* Registry::find_enum(std::string_view name) const {
  if (const EnumDef* exact = enum_defs.find(name)) return exact;
  const auto found = suffix_lookup(enum_defs, name);
  return found ? found->second : nullptr;
}

std::optional<std::pair<std::string_view, const TypedefEntry*>> Registry::find_typedef(
    std::string_view name) const {
  if (auto found = typedef_defs.find_entry(name)) return found;
  return suffix_lookup(typedef_defs, name);
}

std::string_view scope_of(std::string_view key) {
  const std::size_t at = key.rfind("::");
  return at == std::string_view::npos ? std::string_view() : key.substr(0, at);
}

}  // namespace brindle::idl
