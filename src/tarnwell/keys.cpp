#include "tarnwell/keys.hpp"

#include <bit>

#include "pyedge/py_ref.hpp"
#include "tarnwell/state.hpp"

namespace tarnwell {

using pyedge::PyRef;

namespace {

// A dict grows (allocates anew and inserts everything again) when its sixth
// key goes in; copying a dict of all the keys is cheaper from there on, and
// dearer below.
constexpr std::size_t kTemplateKeys = 6;

}  // namespace

KeyTable::~KeyTable() {
  for (PyObject* t : templates_) Py_XDECREF(t);
  for (Slot& s : slots_) Py_XDECREF(s.key);
}

PyObject* KeyTable::make_key(std::string_view name) const {
  if (name == brindle::kDiscriminatorField) {
    Py_INCREF(state_->key_discriminator);
    return state_->key_discriminator;
  }
  PyObject* key = PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()),
                                       "surrogateescape");
  if (key != nullptr) PyUnicode_InternInPlace(&key);
  return key;
}

bool KeyTable::build(const brindle::Schema& schema) {
  // Keys go in by field id (structure by structure, member by member), so
  // that by_field_[id] is the key of field `id`.
  const std::size_t count = schema.field_count;
  if (count == 0) return true;

  // At most a quarter full: addresses are hashed, and a table at half load
  // averaged one extra probe a lookup on some schemas.
  by_field_.reserve(count);
  const std::size_t capacity = std::bit_ceil(count * 4);
  slots_.assign(capacity, Slot{});
  mask_ = capacity - 1;
  shift_ = 64 - std::countr_zero(capacity);

  for (const brindle::StructLayout& s : schema.structs) {
    for (const brindle::FieldLayout& f : s.fields) {
      const std::string_view name = f.name;
      std::size_t i = slot_of(name.data());
      while (slots_[i].data != nullptr) i = (i + 1) & mask_;
      // Interning makes equal names share one object.
      PyObject* key = make_key(name);
      if (key == nullptr) return false;
      slots_[i] = Slot{name.data(), name.size(), key};
      by_field_.push_back(key);
    }
  }
  return build_templates(schema);
}

bool KeyTable::build_templates(const brindle::Schema& schema) {
  templates_.assign(schema.structs.size(), nullptr);
  for (std::size_t s = 0; s < schema.structs.size(); ++s) {
    const std::size_t fields = schema.structs[s].fields.size();
    if (fields < kTemplateKeys || schema.structs[s].is_union) continue;
    PyRef dict(PyDict_New());
    if (!dict) return false;
    const std::size_t first = schema.structs[s].first_field;
    for (std::size_t i = first; i < first + fields; ++i) {
      if (PyDict_SetItem(dict.get(), by_field_[i], Py_None) != 0) return false;
    }
    if (PyDict_Size(dict.get()) >= static_cast<Py_ssize_t>(kTemplateKeys)) {
      templates_[s] = dict.release();
    }
  }
  return true;
}

}  // namespace tarnwell
