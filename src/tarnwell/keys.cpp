#include "tarnwell/keys.hpp"

#include <bit>

#include "tarnwell/cache.hpp"
#include "tarnwell/py_ref.hpp"

namespace tarnwell {

KeyTable::~KeyTable() {
  for (Slot& s : slots_) Py_XDECREF(s.key);
}

PyObject* KeyTable::make_key(std::string_view name) {
  if (name == "$discriminator") {
    Py_INCREF(cache.key_discriminator);
    return cache.key_discriminator;
  }
  PyObject* key = PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()),
                                       "surrogateescape");
  if (key != nullptr) PyUnicode_InternInPlace(&key);
  return key;
}

bool KeyTable::build(const brindle::Schema& schema) {
  std::size_t count = 0;
  for (const brindle::StructLayout& s : schema.structs) count += s.fields.size();
  if (count == 0) return true;

  // At most half full, so probe runs stay short.
  by_field_.reserve(count);
  const std::size_t capacity = std::bit_ceil(count * 2);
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
  return true;
}

}  // namespace tarnwell
