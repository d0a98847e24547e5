/*
 * Stores the numeric and time leaves StatsSink receives under their dotted paths, and copies
 * packed elements into the machine's byte order. Both event handlers go through put, so a path
 * reported twice keeps its last value.
 */
#include "brindle/decode/wire/sink.hpp"

#include <algorithm>

namespace brindle {

// The map's transparent comparator lets find take the view directly, so a std::string is built
// only when the path is new.
void StatsSink::put(std::string_view path, ScalarValue value) {
  auto it = map_.find(path);
  if (it != map_.end()) {
    it->second = value;
  } else {
    map_.emplace(std::string(path), value);
  }
}

void StatsSink::scalar(std::string_view path, std::string_view, ScalarValue value) {
  put(path, value);
}

void StatsSink::time(std::string_view path, std::string_view, std::uint32_t sec,
                     std::uint32_t nsec) {
  std::string key(path);
  const std::size_t base = key.size();
  key += ".sec";
  put(key, ScalarValue::from_uint(sec));
  key.resize(base);
  key += ".nsec";
  put(key, ScalarValue::from_uint(nsec));
  // For sec 3 and nsec 500000000 the path itself gets the Float 3.5.
  put(path, ScalarValue::from_float(static_cast<double>(sec) + static_cast<double>(nsec) * 1e-9));
}

void push_native_endian(std::vector<std::uint8_t>& out, ByteView data, std::size_t elem_size,
                        bool native) {
  if (native) {
    out.insert(out.end(), data.begin(), data.end());
    return;
  }
  // With elem_size 4 and 10 bytes, whole is 2: eight bytes are swapped and the last two are
  // dropped.
  const std::size_t whole = elem_size == 0 ? 0 : data.size() / elem_size;
  const std::size_t start = out.size();
  out.resize(start + whole * elem_size);
  std::uint8_t* dst = out.data() + start;
  const std::uint8_t* src = data.data();
  for (std::size_t e = 0; e < whole; ++e) {
    std::reverse_copy(src, src + elem_size, dst);
    src += elem_size;
    dst += elem_size;
  }
}

}  // namespace brindle
