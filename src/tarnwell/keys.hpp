// The dict keys of one codec: a Python str for every member name of its
// schema, created once when the codec is built.
//
// Walkers pass member names as views into the schema's own strings, and the
// schema is immutable for the codec's life, so a name's address identifies
// it: the lookup is a pointer hash, with no hashing of text and no string
// creation per message. Names that do not come from the schema (a union
// element opened with its array's path) miss and are created per use.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "brindle/decode/schema/model.hpp"
#include "tarnwell/state.hpp"

namespace tarnwell {

class KeyTable {
 public:
  // `state` (the module's) must outlive the table.
  explicit KeyTable(const ModuleState& state) : state_(&state) {}
  KeyTable(const KeyTable&) = delete;
  KeyTable& operator=(const KeyTable&) = delete;
  ~KeyTable();

  // Creates the keys of every member of every structure of `schema`; equal
  // names share one interned str. Returns false with a Python error set.
  bool build(const brindle::Schema& schema);

  // The module state the table was built with, for the sinks and builders
  // that use the table.
  const ModuleState& state() const { return *state_; }

  // The key of the schema member whose name is this very view (borrowed,
  // owned by the table), or nullptr when the name is not the schema's own.
  PyObject* find(std::string_view name) const {
    if (mask_ != 0) {
      for (std::size_t i = slot_of(name.data());; i = (i + 1) & mask_) {
        const Slot& s = slots_[i];
        if (s.data == name.data() && s.size == name.size()) return s.key;
        if (s.data == nullptr) break;
      }
    }
    return nullptr;
  }

  // The key of field `id`, borrowed: fields numbered across the schema's
  // structures in order, member by member (StructLayout::first_field).
  PyObject* key(std::uint32_t id) const { return by_field_[id]; }
  PyObject* const* by_field() const { return by_field_.data(); }

  // A new dict for a structure value: for schema structure `shape` with
  // many members, a copy of a dict holding its keys in declaration order
  // (the members then replace the placeholders, in place, with no resize as
  // the dict grows); otherwise an empty dict. nullptr with a Python error set.
  [[gnu::always_inline]] PyObject* new_dict(std::uint32_t shape) const {
    if (shape < templates_.size() && templates_[shape] != nullptr) {
      return PyDict_Copy(templates_[shape]);
    }
    return PyDict_New();
  }

  // A fresh key (new reference) for a name the table does not hold, or
  // nullptr with a Python error set. The union discriminator's name
  // "$discriminator" gives the key "discriminator".
  PyObject* make_key(std::string_view name) const;

 private:
  const ModuleState* state_ = nullptr;
  struct Slot {
    const char* data = nullptr;
    std::size_t size = 0;
    PyObject* key = nullptr;  // owned
  };

  bool build_templates(const brindle::Schema& schema);

  std::size_t slot_of(const char* p) const {
    // Fibonacci hashing of the address; the low bits of heap and inline
    // string addresses are poorly spread on their own.
    const auto h = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p)) *
                   0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(h >> shift_);
  }

  std::vector<Slot> slots_;
  std::vector<PyObject*> by_field_;  // borrowed from slots_
  std::vector<PyObject*> templates_;  // owned; by structure, nullptr for small ones
  std::size_t mask_ = 0;
  int shift_ = 64;
};

}  // namespace tarnwell
