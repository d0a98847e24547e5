/*
 * Parses one section of a line-based message definition into fields, each with optional value
 * labels and a description, using small UTF-8 text helpers for white-space trimming and splitting,
 * line splitting, unsigned parsing and Unicode upper-casing. parse_section first classifies lines
 * into fields, constants and breaks, turning '#' comments into docs or end-of-line comments.
 * attach_constants then gives each constant to at most one field, first by upper-cased name prefix
 * through a PrefixTrie, then by base type and position. make_labels and make_description turn each
 * field's constants into a name list or a value-indexed table, plus extra description text, with a
 * caller-held budget capping the total table size.
 */
#include "brindle/decode/schema/ros_meta.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>

namespace brindle {

namespace ros_text {

namespace {

// One UTF-8 character at the front of `text`: its code point and length, or
// code point -1 and length 1 for a byte that does not start a well-formed
// sequence (only possible when a caller hands in text that is not UTF-8).
struct Decoded {
  std::int32_t cp;
  std::size_t len;
};

// Takes the sequence length from the lead byte, folds in six bits from each continuation byte,
// then rejects results that are not characters; the caller must pass non-empty text. Example:
// bytes C3 A9 give 0x03 from the lead, then (0x03 << 6) | 0x29 = 0xE9, length 2. Lead bytes C0, C1
// and F5 upward are refused outright, and a broken sequence marks only its first byte invalid, so
// a scan resumes at the next byte.
Decoded decode_one(std::string_view text) {
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len;
  std::int32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return {-1, 1};
  }
  // A sequence cut short by the end of the view is invalid rather than read past the end.
  if (text.size() < len) return {-1, 1};
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  static constexpr std::int32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // kMin is indexed by sequence length: E0 80 80 decodes to 0, below kMin[3] = 0x800, so it is
  // rejected as an overlong form.
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, len};
}

// Writes the shortest UTF-8 form by range: below 0x80 one byte, below 0x800 two, below 0x10000
// three, and four for everything above; the code point is expected to be no larger than U+10FFFF.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The Unicode White_Space characters.
bool is_space(std::int32_t cp) {
  // ASCII white space is the space plus the run 0x09 to 0x0D (tab, line feed, vertical tab, form
  // feed, carriage return).
  if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D);
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Length of the white-space character at the front of `text`, 0 if none.
std::size_t leading_space(std::string_view text) {
  // An invalid byte decodes to -1 and counts as non-space, so trimming stops at it.
  const Decoded d = decode_one(text);
  return d.cp >= 0 && is_space(d.cp) ? d.len : 0;
}

// Length of the white-space character at the end of `text`, 0 if none. Every
// non-ASCII white-space character is two or three bytes long.
std::size_t trailing_space(std::string_view text) {
  // Steps back one to three bytes and stops at the first length whose tail decodes as exactly one
  // whole character; a shorter tail ending mid-character starts with a continuation byte and
  // fails. Example: text ending in C2 A0 fails at length 1 and decodes at length 2 to U+00A0, a
  // space, so 2 is returned. A four-byte character at the end fails all three lengths and reads as
  // no space.
  for (std::size_t len = 1; len <= 3 && len <= text.size(); ++len) {
    const std::string_view tail = text.substr(text.size() - len);
    const Decoded d = decode_one(tail);
    if (d.cp >= 0 && d.len == len) return is_space(d.cp) ? len : 0;
  }
  return 0;
}

// Simple upper-case mappings as runs: every `stride`-th code point from
// `first` to `last` maps to itself plus `delta`.
struct UpperRun {
  std::int32_t first, last, stride, delta;
};
// Must stay sorted by first, as the upper_bound search in to_upper requires: a code point is
// checked only against the last run starting at or before it.
constexpr UpperRun kUpperRuns[] = {
    {0x61, 0x7A, 1, -32}, {0xB5, 0xB5, 1, 743}, {0xE0, 0xF6, 1, -32}, {0xF8, 0xFE, 1, -32},
    {0xFF, 0xFF, 1, 121}, {0x101, 0x12F, 2, -1}, {0x131, 0x131, 1, -232}, {0x133, 0x137, 2, -1},
    {0x13A, 0x148, 2, -1}, {0x14B, 0x177, 2, -1}, {0x17A, 0x17E, 2, -1}, {0x17F, 0x17F, 1, -300},
    {0x180, 0x180, 1, 195}, {0x183, 0x185, 2, -1}, {0x188, 0x188, 1, -1}, {0x18C, 0x18C, 1, -1},
    {0x192, 0x192, 1, -1}, {0x195, 0x195, 1, 97}, {0x199, 0x199, 1, -1}, {0x19A, 0x19A, 1, 163},
    {0x19E, 0x19E, 1, 130}, {0x1A1, 0x1A5, 2, -1}, {0x1A8, 0x1A8, 1, -1}, {0x1AD, 0x1AD, 1, -1},
    {0x1B0, 0x1B0, 1, -1}, {0x1B4, 0x1B6, 2, -1}, {0x1B9, 0x1B9, 1, -1}, {0x1BD, 0x1BD, 1, -1},
    {0x1BF, 0x1BF, 1, 56}, {0x1C5, 0x1C5, 1, -1}, {0x1C6, 0x1C6, 1, -2}, {0x1C8, 0x1C8, 1, -1},
    {0x1C9, 0x1C9, 1, -2}, {0x1CB, 0x1CB, 1, -1}, {0x1CC, 0x1CC, 1, -2}, {0x1CE, 0x1DC, 2, -1},
    {0x1DD, 0x1DD, 1, -79}, {0x1DF, 0x1EF, 2, -1}, {0x1F2, 0x1F2, 1, -1}, {0x1F3, 0x1F3, 1, -2},
    {0x1F5, 0x1F5, 1, -1}, {0x1F9, 0x21F, 2, -1}, {0x223, 0x233, 2, -1}, {0x23C, 0x23C, 1, -1},
    {0x23F, 0x240, 1, 10815}, {0x242, 0x242, 1, -1}, {0x247, 0x24F, 2, -1}, {0x250, 0x250, 1, 10783},
    {0x251, 0x251, 1, 10780}, {0x252, 0x252, 1, 10782}, {0x253, 0x253, 1, -210}, {0x254, 0x254, 1, -206},
    {0x256, 0x257, 1, -205}, {0x259, 0x259, 1, -202}, {0x25B, 0x25B, 1, -203}, {0x25C, 0x25C, 1, 42319},
    {0x260, 0x260, 1, -205}, {0x261, 0x261, 1, 42315}, {0x263, 0x263, 1, -207}, {0x265, 0x265, 1, 42280},
    {0x266, 0x266, 1, 42308}, {0x268, 0x268, 1, -209}, {0x269, 0x269, 1, -211}, {0x26A, 0x26A, 1, 42308},
    {0x26B, 0x26B, 1, 10743}, {0x26C, 0x26C, 1, 42305}, {0x26F, 0x26F, 1, -211}, {0x271, 0x271, 1, 10749},
    {0x272, 0x272, 1, -213}, {0x275, 0x275, 1, -214}, {0x27D, 0x27D, 1, 10727}, {0x280, 0x280, 1, -218},
    {0x282, 0x282, 1, 42307}, {0x283, 0x283, 1, -218}, {0x287, 0x287, 1, 42282}, {0x288, 0x288, 1, -218},
    {0x289, 0x289, 1, -69}, {0x28A, 0x28B, 1, -217}, {0x28C, 0x28C, 1, -71}, {0x292, 0x292, 1, -219},
    {0x29D, 0x29D, 1, 42261}, {0x29E, 0x29E, 1, 42258}, {0x345, 0x345, 1, 84}, {0x371, 0x373, 2, -1},
    {0x377, 0x377, 1, -1}, {0x37B, 0x37D, 1, 130}, {0x3AC, 0x3AC, 1, -38}, {0x3AD, 0x3AF, 1, -37},
    {0x3B1, 0x3C1, 1, -32}, {0x3C2, 0x3C2, 1, -31}, {0x3C3, 0x3CB, 1, -32}, {0x3CC, 0x3CC, 1, -64},
    {0x3CD, 0x3CE, 1, -63}, {0x3D0, 0x3D0, 1, -62}, {0x3D1, 0x3D1, 1, -57}, {0x3D5, 0x3D5, 1, -47},
    {0x3D6, 0x3D6, 1, -54}, {0x3D7, 0x3D7, 1, -8}, {0x3D9, 0x3EF, 2, -1}, {0x3F0, 0x3F0, 1, -86},
    {0x3F1, 0x3F1, 1, -80}, {0x3F2, 0x3F2, 1, 7}, {0x3F3, 0x3F3, 1, -116}, {0x3F5, 0x3F5, 1, -96},
    {0x3F8, 0x3F8, 1, -1}, {0x3FB, 0x3FB, 1, -1}, {0x430, 0x44F, 1, -32}, {0x450, 0x45F, 1, -80},
    {0x461, 0x481, 2, -1}, {0x48B, 0x4BF, 2, -1}, {0x4C2, 0x4CE, 2, -1}, {0x4CF, 0x4CF, 1, -15},
    {0x4D1, 0x52F, 2, -1}, {0x561, 0x586, 1, -48}, {0x10D0, 0x10FA, 1, 3008}, {0x10FD, 0x10FF, 1, 3008},
    {0x13F8, 0x13FD, 1, -8}, {0x1C80, 0x1C80, 1, -6254}, {0x1C81, 0x1C81, 1, -6253}, {0x1C82, 0x1C82, 1, -6244},
    {0x1C83, 0x1C84, 1, -6242}, {0x1C85, 0x1C85, 1, -6243}, {0x1C86, 0x1C86, 1, -6236}, {0x1C87, 0x1C87, 1, -6181},
    {0x1C88, 0x1C88, 1, 35266}, {0x1D79, 0x1D79, 1, 35332}, {0x1D7D, 0x1D7D, 1, 3814}, {0x1D8E, 0x1D8E, 1, 35384},
    {0x1E01, 0x1E95, 2, -1}, {0x1E9B, 0x1E9B, 1, -59}, {0x1EA1, 0x1EFF, 2, -1}, {0x1F00, 0x1F07, 1, 8},
    {0x1F10, 0x1F15, 1, 8}, {0x1F20, 0x1F27, 1, 8}, {0x1F30, 0x1F37, 1, 8}, {0x1F40, 0x1F45, 1, 8},
    {0x1F51, 0x1F57, 2, 8}, {0x1F60, 0x1F67, 1, 8}, {0x1F70, 0x1F71, 1, 74}, {0x1F72, 0x1F75, 1, 86},
    {0x1F76, 0x1F77, 1, 100}, {0x1F78, 0x1F79, 1, 128}, {0x1F7A, 0x1F7B, 1, 112}, {0x1F7C, 0x1F7D, 1, 126},
    {0x1FB0, 0x1FB1, 1, 8}, {0x1FBE, 0x1FBE, 1, -7205}, {0x1FD0, 0x1FD1, 1, 8}, {0x1FE0, 0x1FE1, 1, 8},
    {0x1FE5, 0x1FE5, 1, 7}, {0x214E, 0x214E, 1, -28}, {0x2170, 0x217F, 1, -16}, {0x2184, 0x2184, 1, -1},
    {0x24D0, 0x24E9, 1, -26}, {0x2C30, 0x2C5F, 1, -48}, {0x2C61, 0x2C61, 1, -1}, {0x2C65, 0x2C65, 1, -10795},
    {0x2C66, 0x2C66, 1, -10792}, {0x2C68, 0x2C6C, 2, -1}, {0x2C73, 0x2C73, 1, -1}, {0x2C76, 0x2C76, 1, -1},
    {0x2C81, 0x2CE3, 2, -1}, {0x2CEC, 0x2CEE, 2, -1}, {0x2CF3, 0x2CF3, 1, -1}, {0x2D00, 0x2D25, 1, -7264},
    {0x2D27, 0x2D27, 1, -7264}, {0x2D2D, 0x2D2D, 1, -7264}, {0xA641, 0xA66D, 2, -1}, {0xA681, 0xA69B, 2, -1},
    {0xA723, 0xA72F, 2, -1}, {0xA733, 0xA76F, 2, -1}, {0xA77A, 0xA77C, 2, -1}, {0xA77F, 0xA787, 2, -1},
    {0xA78C, 0xA78C, 1, -1}, {0xA791, 0xA793, 2, -1}, {0xA794, 0xA794, 1, 48}, {0xA797, 0xA7A9, 2, -1},
    {0xA7B5, 0xA7C3, 2, -1}, {0xA7C8, 0xA7CA, 2, -1}, {0xA7D1, 0xA7D1, 1, -1}, {0xA7D7, 0xA7D9, 2, -1},
    {0xA7F6, 0xA7F6, 1, -1}, {0xAB53, 0xAB53, 1, -928}, {0xAB70, 0xABBF, 1, -38864}, {0xFF41, 0xFF5A, 1, -32},
    {0x10428, 0x1044F, 1, -40}, {0x104D8, 0x104FB, 1, -40}, {0x10597, 0x105A1, 1, -39}, {0x105A3, 0x105B1, 1, -39},
    {0x105B3, 0x105B9, 1, -39}, {0x105BB, 0x105BC, 1, -39}, {0x10CC0, 0x10CF2, 1, -64}, {0x118C0, 0x118DF, 1, -32},
    {0x16E60, 0x16E7F, 1, -32}, {0x1E922, 0x1E943, 1, -34},
};

// Characters whose upper case is more than one character.
struct UpperMulti {
  std::int32_t cp;
  std::array<std::uint32_t, 3> to;  // unused slots are 0
};
// Must stay sorted by cp for the lower_bound search in to_upper; zero slots in `to` are skipped on
// output.
constexpr UpperMulti kUpperMulti[] = {
    {0xDF, {0x53, 0x53, 0x0}}, {0x149, {0x2BC, 0x4E, 0x0}}, {0x1F0, {0x4A, 0x30C, 0x0}},
    {0x390, {0x399, 0x308, 0x301}}, {0x3B0, {0x3A5, 0x308, 0x301}}, {0x587, {0x535, 0x552, 0x0}},
    {0x1E96, {0x48, 0x331, 0x0}}, {0x1E97, {0x54, 0x308, 0x0}}, {0x1E98, {0x57, 0x30A, 0x0}},
    {0x1E99, {0x59, 0x30A, 0x0}}, {0x1E9A, {0x41, 0x2BE, 0x0}}, {0x1F50, {0x3A5, 0x313, 0x0}},
    {0x1F52, {0x3A5, 0x313, 0x300}}, {0x1F54, {0x3A5, 0x313, 0x301}}, {0x1F56, {0x3A5, 0x313, 0x342}},
    {0x1F80, {0x1F08, 0x399, 0x0}}, {0x1F81, {0x1F09, 0x399, 0x0}}, {0x1F82, {0x1F0A, 0x399, 0x0}},
    {0x1F83, {0x1F0B, 0x399, 0x0}}, {0x1F84, {0x1F0C, 0x399, 0x0}}, {0x1F85, {0x1F0D, 0x399, 0x0}},
    {0x1F86, {0x1F0E, 0x399, 0x0}}, {0x1F87, {0x1F0F, 0x399, 0x0}}, {0x1F88, {0x1F08, 0x399, 0x0}},
    {0x1F89, {0x1F09, 0x399, 0x0}}, {0x1F8A, {0x1F0A, 0x399, 0x0}}, {0x1F8B, {0x1F0B, 0x399, 0x0}},
    {0x1F8C, {0x1F0C, 0x399, 0x0}}, {0x1F8D, {0x1F0D, 0x399, 0x0}}, {0x1F8E, {0x1F0E, 0x399, 0x0}},
    {0x1F8F, {0x1F0F, 0x399, 0x0}}, {0x1F90, {0x1F28, 0x399, 0x0}}, {0x1F91, {0x1F29, 0x399, 0x0}},
    {0x1F92, {0x1F2A, 0x399, 0x0}}, {0x1F93, {0x1F2B, 0x399, 0x0}}, {0x1F94, {0x1F2C, 0x399, 0x0}},
    {0x1F95, {0x1F2D, 0x399, 0x0}}, {0x1F96, {0x1F2E, 0x399, 0x0}}, {0x1F97, {0x1F2F, 0x399, 0x0}},
    {0x1F98, {0x1F28, 0x399, 0x0}}, {0x1F99, {0x1F29, 0x399, 0x0}}, {0x1F9A, {0x1F2A, 0x399, 0x0}},
    {0x1F9B, {0x1F2B, 0x399, 0x0}}, {0x1F9C, {0x1F2C, 0x399, 0x0}}, {0x1F9D, {0x1F2D, 0x399, 0x0}},
    {0x1F9E, {0x1F2E, 0x399, 0x0}}, {0x1F9F, {0x1F2F, 0x399, 0x0}}, {0x1FA0, {0x1F68, 0x399, 0x0}},
    {0x1FA1, {0x1F69, 0x399, 0x0}}, {0x1FA2, {0x1F6A, 0x399, 0x0}}, {0x1FA3, {0x1F6B, 0x399, 0x0}},
    {0x1FA4, {0x1F6C, 0x399, 0x0}}, {0x1FA5, {0x1F6D, 0x399, 0x0}}, {0x1FA6, {0x1F6E, 0x399, 0x0}},
    {0x1FA7, {0x1F6F, 0x399, 0x0}}, {0x1FA8, {0x1F68, 0x399, 0x0}}, {0x1FA9, {0x1F69, 0x399, 0x0}},
    {0x1FAA, {0x1F6A, 0x399, 0x0}}, {0x1FAB, {0x1F6B, 0x399, 0x0}}, {0x1FAC, {0x1F6C, 0x399, 0x0}},
    {0x1FAD, {0x1F6D, 0x399, 0x0}}, {0x1FAE, {0x1F6E, 0x399, 0x0}}, {0x1FAF, {0x1F6F, 0x399, 0x0}},
    {0x1FB2, {0x1FBA, 0x399, 0x0}}, {0x1FB3, {0x391, 0x399, 0x0}}, {0x1FB4, {0x386, 0x399, 0x0}},
    {0x1FB6, {0x391, 0x342, 0x0}}, {0x1FB7, {0x391, 0x342, 0x399}}, {0x1FBC, {0x391, 0x399, 0x0}},
    {0x1FC2, {0x1FCA, 0x399, 0x0}}, {0x1FC3, {0x397, 0x399, 0x0}}, {0x1FC4, {0x389, 0x399, 0x0}},
    {0x1FC6, {0x397, 0x342, 0x0}}, {0x1FC7, {0x397, 0x342, 0x399}}, {0x1FCC, {0x397, 0x399, 0x0}},
    {0x1FD2, {0x399, 0x308, 0x300}}, {0x1FD3, {0x399, 0x308, 0x301}}, {0x1FD6, {0x399, 0x342, 0x0}},
    {0x1FD7, {0x399, 0x308, 0x342}}, {0x1FE2, {0x3A5, 0x308, 0x300}}, {0x1FE3, {0x3A5, 0x308, 0x301}},
    {0x1FE4, {0x3A1, 0x313, 0x0}}, {0x1FE6, {0x3A5, 0x342, 0x0}}, {0x1FE7, {0x3A5, 0x308, 0x342}},
    {0x1FF2, {0x1FFA, 0x399, 0x0}}, {0x1FF3, {0x3A9, 0x399, 0x0}}, {0x1FF4, {0x38F, 0x399, 0x0}},
    {0x1FF6, {0x3A9, 0x342, 0x0}}, {0x1FF7, {0x3A9, 0x342, 0x399}}, {0x1FFC, {0x3A9, 0x399, 0x0}},
    {0xFB00, {0x46, 0x46, 0x0}}, {0xFB01, {0x46, 0x49, 0x0}}, {0xFB02, {0x46, 0x4C, 0x0}},
    {0xFB03, {0x46, 0x46, 0x49}}, {0xFB04, {0x46, 0x46, 0x4C}}, {0xFB05, {0x53, 0x54, 0x0}},
    {0xFB06, {0x53, 0x54, 0x0}}, {0xFB13, {0x544, 0x546, 0x0}}, {0xFB14, {0x544, 0x535, 0x0}},
    {0xFB15, {0x544, 0x53B, 0x0}}, {0xFB16, {0x54E, 0x546, 0x0}}, {0xFB17, {0x544, 0x53D, 0x0}},
};

}  // namespace

// Strips whole Unicode white-space characters, not only ASCII ones, from both ends and returns a
// view into the input. All-space input becomes empty, and an invalid byte at either end stops the
// strip there.
std::string_view trim(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = leading_space(text);
    if (n == 0) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    const std::size_t n = trailing_space(text);
    if (n == 0) break;
    text.remove_suffix(n);
  }
  return text;
}

// Tokens are maximal runs of non-space characters, as views into `text`; any run of white space is
// one separator, and leading or trailing space yields no empty token. `start` is npos while
// between tokens.
std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> tokens;
  // A declaration line has two or three tokens: one allocation for them.
  tokens.reserve(4);
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < text.size()) {
    // PERF NOTE: schema text is ASCII but for its comments, and this runs
    // over every line of every schema a codec is built from: an ASCII byte
    // is classified without decoding it.
    const auto byte = static_cast<unsigned char>(text[i]);
    std::size_t n = 1;
    bool space;
    if (byte < 0x80) {
      space = is_space(byte);
    } else {
      // A non-ASCII byte is decoded so a multi-byte space is recognised and skipped whole; an
      // invalid byte advances by one and counts as part of a token.
      const Decoded d = decode_one(text.substr(i));
      n = d.len;
      space = d.cp >= 0 && is_space(d.cp);
    }
    if (space) {
      if (start != std::string_view::npos) tokens.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  // Closes a token that runs to the end of the text.
  if (start != std::string_view::npos) tokens.push_back(text.substr(start));
  return tokens;
}

// Splits at each '\n' and drops a '\r' right before it; a final line without '\n' is kept, but a
// trailing '\n' adds no empty line. Example: "a\r\n\nb" gives "a", "", "b". A '\r' at the very end
// of the text, with no '\n' after it, stays in the last line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Accepts an optional leading '+' followed by one or more decimal digits and nothing else; empty
// text, a lone '+', a '-', spaces or any other character give nullopt.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Rejects a digit before value * 10 + digit could pass UINT64_MAX: "18446744073709551615"
    // parses, "18446744073709551616" gives nullopt.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// ASCII letters are shifted directly; any other valid character is looked up first among the
// multi-character mappings, then in the runs, and copied unchanged if neither applies. Invalid
// bytes are copied one at a time as they are, so the output can be longer than the input but never
// loses bytes.
std::string to_upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : static_cast<char>(c));
      ++i;
      continue;
    }
    const Decoded d = decode_one(text.substr(i));
    if (d.cp < 0) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    i += d.len;
    // Binary search over kUpperMulti, which is ordered by cp.
    const auto* multi = std::lower_bound(
        std::begin(kUpperMulti), std::end(kUpperMulti), d.cp,
        [](const UpperMulti& m, std::int32_t cp) { return m.cp < cp; });
    if (multi != std::end(kUpperMulti) && multi->cp == d.cp) {
      for (const std::uint32_t to : multi->to) {
        if (to != 0) append_utf8(out, to);
      }
      continue;
    }
    // The last run starting at or before the code point.
    const auto* run = std::upper_bound(
        std::begin(kUpperRuns), std::end(kUpperRuns), d.cp,
        [](std::int32_t cp, const UpperRun& r) { return cp < r.first; });
    std::int32_t mapped = d.cp;
    // upper_bound found the first run starting after the code point, so stepping back gives the
    // candidate run, which applies only within its last and on its stride. Example: a run {10, 16,
    // 2, -1} maps 12 to 11 but leaves 13, whose offset 3 is not a multiple of 2.
    if (run != std::begin(kUpperRuns)) {
      --run;
      if (d.cp <= run->last && (d.cp - run->first) % run->stride == 0) mapped += run->delta;
    }
    append_utf8(out, static_cast<std::uint32_t>(mapped));
  }
  return out;
}

}  // namespace ros_text

namespace {

using ros_text::split_whitespace;
using ros_text::trim;

// One classified line of a section. Names, types and values are views into
// the section text; comments are built from several lines and owned.
struct Item {
  // Break stands for a blank line or a rule of '#' after a declaration; it ends the downward
  // neighbourhood scan in attach_constants but not the upward one.
  enum class Kind : std::uint8_t { Field, Constant, Break };

  Kind kind = Kind::Break;
  std::string_view name;
  std::string_view type;
  std::string_view value;  // Constant: the text after "=", trimmed
  std::string doc;         // Constant: the comment lines above it
  // Field: the lines above and the end-of-line comment, absent when both are
  // empty. Constant: the end-of-line comment, possibly empty.
  std::optional<std::string> comment;
};

// What the last declaration or blank line was; comment lines leave it alone.
enum class Prev : std::uint8_t { None, Break, Field, Constant };

// Drops any array suffix, so "uint8[]" and "uint8[4]" both compare as "uint8"; a type without '['
// is returned whole.
std::string_view type_base(std::string_view type) { return type.substr(0, type.find('[')); }

std::string join(const std::vector<std::string_view>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

// Appends a continuation line to an end-of-line comment.
void extend_comment(std::string& comment, std::string_view more) {
  if (!comment.empty()) comment.push_back(' ');
  comment.append(more);
}

// Reads the section line by line, holding comment lines in `pending` until the next declaration
// takes them as its doc, and returns Field, Constant and Break items in section order. `prev`
// tracks the last declaration so that indented comment lines can continue its end-of-line comment.
std::vector<Item> classify(std::string_view text) {
  std::vector<Item> items;
  std::vector<std::string_view> pending;  // comment lines since the last declaration
  Prev prev = Prev::None;

  // Comments above a blank line belong to nothing and are dropped. A Break is recorded only right
  // after a declaration, so runs of blank lines, or blanks at the start or after a skipped line,
  // add none.
  const auto blank = [&] {
    pending.clear();
    if (prev != Prev::None && prev != Prev::Break) items.push_back(Item{});
    prev = Prev::Break;
  };

  for (const std::string_view line : ros_text::split_lines(text)) {
    const std::string_view t = trim(line);
    if (t.empty()) {
      blank();
      continue;
    }
    if (t.front() == '#') {
      std::string_view body = t;
      while (!body.empty() && body.front() == '#') body.remove_prefix(1);
      body = trim(body);
      if (body.empty()) {  // a rule of "#" characters separates like a blank line
        blank();
        continue;
      }
      // An indented comment right below a declaration continues that
      // declaration's end-of-line comment; any other belongs to what follows.
      const bool indented = line.front() == ' ' || line.front() == '\t';
      // Comment lines leave `prev` unchanged, so several indented lines in a row all extend the
      // same declaration's comment.
      if (indented && prev == Prev::Field && !items.empty() &&
          items.back().kind == Item::Kind::Field) {
        std::optional<std::string>& comment = items.back().comment;
        if (comment) {
          extend_comment(*comment, body);
        } else {
          comment.emplace(body);
        }
      } else if (indented && prev == Prev::Constant && !items.empty() &&
                 items.back().kind == Item::Kind::Constant) {
        // A constant's comment is always engaged, possibly empty, so it can be extended without a
        // check.
        extend_comment(*items.back().comment, body);
      } else {
        pending.push_back(body);
      }
      continue;
    }

    // The first '#' ends the declaration; the rest, trimmed, is its end-of-line comment.
    const std::size_t hash = t.find('#');
    const std::string_view decl = trim(t.substr(0, hash));
    const std::string_view eol =
        hash == std::string_view::npos ? std::string_view() : trim(t.substr(hash + 1));
    // Pending comments are consumed here even if the line then turns out to be no declaration.
    std::string doc = join(pending, " ");
    pending.clear();

    // A line with '=' is a constant only if the text before the '=' is exactly two tokens, a type
    // and a name; otherwise the whole line is read as a field below.
    if (const std::size_t eq = decl.find('='); eq != std::string_view::npos) {
      const std::vector<std::string_view> left = split_whitespace(decl.substr(0, eq));
      if (left.size() == 2) {
        Item item;
        item.kind = Item::Kind::Constant;
        item.type = left[0];
        item.name = left[1];
        item.value = trim(decl.substr(eq + 1));
        item.doc = std::move(doc);
        item.comment.emplace(eol);
        items.push_back(std::move(item));
        prev = Prev::Constant;
        continue;
      }
    }

    const std::vector<std::string_view> tokens = split_whitespace(decl);
    // Fewer than two tokens is no declaration: the line is skipped, and `prev` is reset so that
    // following indented comments do not extend an earlier item.
    if (tokens.size() < 2) {
      prev = Prev::None;
      continue;
    }
    Item item;
    item.kind = Item::Kind::Field;
    // Any tokens after the second are ignored.
    item.type = tokens[0];
    item.name = tokens[1];
    // Doc and end-of-line comment are joined with one space: doc "Speed" and comment "m/s" give
    // "Speed m/s".
    if (!doc.empty() && !eol.empty()) {
      item.comment.emplace(std::move(doc));
      item.comment->push_back(' ');
      item.comment->append(eol);
    } else if (!doc.empty()) {
      item.comment.emplace(std::move(doc));
    } else if (!eol.empty()) {
      item.comment.emplace(eol);
    }
    items.push_back(std::move(item));
    prev = Prev::Field;
  }
  return items;
}

// Marks an unowned constant and a trie node that ends no key; as the largest size_t it loses every
// std::min against a real rank.
constexpr std::size_t kFree = static_cast<std::size_t>(-1);

// Keys with a rank each; answers the best (lowest) rank among the keys that
// are prefixes of a text, in one pass over the text. The edges live in one
// open-addressed table sized for every character of every key, so building
// it allocates twice, not once per character.
class PrefixTrie {
 public:
  // Capacity is the smallest power of two, at least 16, that is at least twice the key characters;
  // each inserted character adds at most one edge, so the table stays at most half full and every
  // probe meets an empty slot. The power of two lets `find` wrap with a mask.
  explicit PrefixTrie(std::size_t total_key_chars) {
    std::size_t capacity = 16;
    while (capacity < 2 * total_key_chars) capacity *= 2;
    slots_.assign(capacity, Slot{kEmpty, 0});
    rank_.reserve(total_key_chars + 1);
    rank_.push_back(kFree);
  }

  // Keeps the first (best) rank given for a key.
  void insert(std::string_view key, std::size_t rank) {
    std::size_t node = 0;
    for (const char c : key) node = child(node, c);
    rank_[node] = std::min(rank_[node], rank);
  }

  // Follows the text's bytes from the root until an edge is missing, keeping the lowest rank of
  // any key ending along the way. Example: keys "MODE_" (rank 1) and "MODE_EXT_" (rank 0) give 0
  // for "MODE_EXT_ON", 1 for "MODE_ON" and kFree for "MOTOR".
  std::size_t best_prefix(std::string_view text) const {
    std::size_t best = kFree;
    std::size_t node = 0;
    for (const char c : text) {
      const Slot& slot = slots_[find(edge(node, c))];
      if (slot.key == kEmpty) break;
      node = slot.node;
      best = std::min(best, rank_[node]);
    }
    return best;
  }

 private:
  struct Slot {
    std::uint64_t key;
    std::size_t node;
  };
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};

  // Packs the parent node above the byte, so each (node, byte) pair gets its own key.
  static std::uint64_t edge(std::size_t node, char c) {
    return (static_cast<std::uint64_t>(node) << 8) | static_cast<unsigned char>(c);
  }

  // The slot holding `key`, or the empty slot where it would go.
  std::size_t find(std::uint64_t key) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 20) & mask;
    while (slots_[at].key != kEmpty && slots_[at].key != key) at = (at + 1) & mask;
    return at;
  }

  // New nodes are numbered by their index in rank_, in creation order, and start with no rank.
  std::size_t child(std::size_t node, char c) {
    const std::uint64_t key = edge(node, c);
    Slot& slot = slots_[find(key)];
    if (slot.key == kEmpty) {
      slot = Slot{key, rank_.size()};
      rank_.push_back(kFree);
    }
    return slot.node;
  }

  std::vector<Slot> slots_;
  std::vector<std::size_t> rank_;  // per node; the root is node 0
};

// For every item, the ordinal of the field a constant is attached to, or
// kFree. Entries of fields and breaks stay kFree.
std::vector<std::size_t> attach_constants(const std::vector<Item>& items,
                                          const std::vector<std::size_t>& field_items) {
  std::vector<std::size_t> owner(items.size(), kFree);

  // By name prefix: MODE_EXT_ON belongs to mode_ext rather than to mode, so
  // longer names are tried first (equal lengths in section order). The keys
  // ("{upper-cased name}_") go into a trie that a constant's name is walked
  // down once, so matching costs the name's length whatever the number of
  // fields or of "_" in it. Most sections hold no constants at all and skip
  // the trie.
  const bool any_constant = std::any_of(items.begin(), items.end(), [](const Item& item) {
    return item.kind == Item::Kind::Constant;
  });
  if (!any_constant) return owner;

  // `order` lists field ordinals by name length, longest first; a field's rank is its position
  // there, so along one trie walk a deeper key always has the lower rank.
  std::vector<std::size_t> order(field_items.size());
  for (std::size_t f = 0; f < order.size(); ++f) order[f] = f;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return items[field_items[a]].name.size() > items[field_items[b]].name.size();
  });
  std::vector<std::string> upper_keys(order.size());
  std::size_t total_key_chars = 0;
  for (std::size_t rank = 0; rank < order.size(); ++rank) {
    // Keys are upper-cased field names plus '_', while constant names are walked as written, so
    // only upper-case constants match; the '_' keeps field "mod" from claiming "MODE_X".
    upper_keys[rank] = ros_text::to_upper(items[field_items[order[rank]]].name);
    upper_keys[rank].push_back('_');
    total_key_chars += upper_keys[rank].size();
  }
  PrefixTrie keys(total_key_chars);
  for (std::size_t rank = 0; rank < order.size(); ++rank) keys.insert(upper_keys[rank], rank);
  if (!order.empty()) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (items[i].kind != Item::Kind::Constant) continue;
      if (const std::size_t best = keys.best_prefix(items[i].name); best != kFree) {
        // best is a rank and is mapped back to the field ordinal through order.
        owner[i] = order[best];
      }
    }
  }

  // By neighbourhood: free constants of the field's base type directly above
  // it (blank lines do not separate) and directly below it (up to a blank).
  std::vector<std::size_t> collected;
  // Fields are visited in section order, and owners are written only after both scans of a field.
  // Example: "uint8 a", "uint8 X=1", blank, "uint8 Y=2", "uint8 b": a takes X from below; b's
  // upward scan takes Y, passes the Break, finds X owned and stops at a.
  for (std::size_t f = 0; f < field_items.size(); ++f) {
    const std::size_t at = field_items[f];
    const std::string_view base = type_base(items[at].type);
    const auto takes = [&](const Item& item, std::size_t index) {
      return item.kind == Item::Kind::Constant && owner[index] == kFree &&
             type_base(item.type) == base;
    };
    collected.clear();
    // Upward: over constants and breaks, up to the previous field.
    for (std::size_t j = at; j-- > 0;) {
      if (items[j].kind == Item::Kind::Field) break;
      if (takes(items[j], j)) collected.push_back(j);
    }
    // Downward: over constants only; a Break or a field ends the scan.
    for (std::size_t j = at + 1; j < items.size(); ++j) {
      if (items[j].kind != Item::Kind::Constant) break;
      if (takes(items[j], j)) collected.push_back(j);
    }
    for (const std::size_t j : collected) owner[j] = f;
  }
  return owner;
}

// If every value is an unsigned integer and the largest is within kMaxLabelValue and the remaining
// budget, builds a table indexed by value, empty where no constant has that value, and charges
// largest + 1 to the budget. Otherwise returns the names in section order. Example: A = 0 and C =
// 2 give {"A", "", "C"} at a cost of 3.
std::vector<std::string> make_labels(const std::vector<const Item*>& constants,
                                     std::uint64_t& table_budget) {
  std::vector<std::string> labels;
  if (constants.empty()) return labels;
  std::vector<std::uint64_t> values;
  values.reserve(constants.size());
  for (const Item* c : constants) {
    const std::optional<std::uint64_t> v = ros_text::parse_unsigned(trim(c->value));
    // Stopping at the first failure leaves values shorter than constants, which selects the plain
    // name list below.
    if (!v) break;
    values.push_back(*v);
  }
  if (values.size() == constants.size()) {
    const std::uint64_t largest = *std::max_element(values.begin(), values.end());
    if (largest <= kMaxLabelValue && largest + 1 <= table_budget) {
      table_budget -= largest + 1;
      labels.resize(largest + 1);
      for (std::size_t i = 0; i < constants.size(); ++i) {
        // When constants share a value, the later one in section order overwrites the earlier.
        labels[values[i]] = std::string(constants[i]->name);
      }
      return labels;
    }
  }
  labels.reserve(constants.size());
  for (const Item* c : constants) labels.emplace_back(c->name);
  return labels;
}

// Appends the distinct docs of the attached constants, in order and joined with ". ", to the
// field's comment with its trailing dots removed. Example: comment "Mode." and docs "Off", "On",
// "Off" give "Mode. Off. On". With no docs the field's comment is returned as it is, possibly
// absent.
std::optional<std::string> make_description(const Item& field,
                                            const std::vector<const Item*>& constants) {
  std::vector<std::string_view> docs;
  std::unordered_map<std::string_view, bool> seen;
  for (const Item* c : constants) {
    if (c->doc.empty() || !seen.try_emplace(c->doc, true).second) continue;
    docs.push_back(c->doc);
  }
  if (docs.empty()) return field.comment;
  std::string joined = join(docs, ". ");
  if (!field.comment) return joined;
  std::string_view comment = *field.comment;
  while (!comment.empty() && comment.back() == '.') comment.remove_suffix(1);
  std::string out(comment);
  out.append(". ");
  out.append(joined);
  return out;
}

}  // namespace

// Yields one ParsedField per Field item, in section order; constants never become fields
// themselves, only labels and description text of the field that owns them. table_budget shrinks
// with every value-indexed table built, so sections given the same counter share one cap.
std::vector<ParsedField> parse_section(std::string_view text, std::uint64_t& table_budget) {
  const std::vector<Item> items = classify(text);
  std::vector<std::size_t> field_items;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].kind == Item::Kind::Field) field_items.push_back(i);
  }
  const std::vector<std::size_t> owner = attach_constants(items, field_items);

  // Attached constants per field, in section order.
  std::vector<std::vector<const Item*>> attached(field_items.size());
  // Walking the items in order keeps each field's constants in section order, which fixes the
  // order of names and docs downstream.
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (owner[i] != kFree) attached[owner[i]].push_back(&items[i]);
  }

  std::vector<ParsedField> out;
  out.reserve(field_items.size());
  for (std::size_t f = 0; f < field_items.size(); ++f) {
    const Item& field = items[field_items[f]];
    ParsedField parsed;
    parsed.name = std::string(field.name);
    parsed.labels = make_labels(attached[f], table_budget);
    parsed.description = make_description(field, attached[f]);
    out.push_back(std::move(parsed));
  }
  return out;
}

// Gives this section alone a fresh budget of kLabelTableBudget.
std::vector<ParsedField> parse_section(std::string_view text) {
  std::uint64_t budget = kLabelTableBudget;
  return parse_section(text, budget);
}

}  // namespace brindle
