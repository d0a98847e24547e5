/*
 * Checks small shared helpers one at a time: field paths joined by join_path and by the walkers'
 * PathBuffer, shortened ROS type names, the display text of each DecodeError kind, what
 * create_decoder does with unknown and JSON encodings, hex and cat formatting, lossy UTF-8 repair
 * and the UTF-8 check, and log routing. The tests share no state except the log backend. The log
 * test expects no backend to be installed when it starts, and it checks that its ScopedBackend
 * leaves none behind.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "brindle/decode/factory.hpp"
#include "brindle/decode/wire/path_buffer.hpp"
#include "brindle/error.hpp"
#include "brindle/log.hpp"
#include "brindle/ros_types.hpp"
#include "brindle/text.hpp"

namespace brindle {
namespace {

// An empty prefix yields the name alone; otherwise a dot joins the two. Only the exact name
// nanosec is rewritten to nsec, so stamp + nanosec gives stamp.nsec while nanosecs stays as
// written.
TEST(JoinPath, Cases) {
  struct Case {
    const char* prefix;
    const char* name;
    const char* expected;
  };
  const Case cases[] = {
      {"", "x", "x"},
      {"a.b", "x", "a.b.x"},
      {"stamp", "nanosec", "stamp.nsec"},
      {"", "nanosec", "nsec"},
      {"a", "nanosecs", "a.nanosecs"},
      {"a", "nsec", "a.nsec"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(join_path(c.prefix, c.name), c.expected) << c.prefix << " + " << c.name;
    // The walkers' path buffer follows the same rule.
    PathBuffer buffer;
    // Pushing the prefix and then the name from base 0 must give the same text. An empty prefix
    // adds nothing, so the name after it gets no leading dot.
    buffer.push(0, c.prefix);
    buffer.push(0, c.name);
    EXPECT_EQ(buffer.from(0), c.expected);
  }
}

// size() serves as a mark to truncate back to. A base taken from it makes later pushes behave as
// if the buffer were empty: from(base) reads only the subtree, its first name gets no dot, and
// nanosec still turns into nsec.
TEST(PathBuffer, BaseGivesASubtreeAnEmptyPrefix) {
  PathBuffer buffer;
  buffer.push(0, "pose");
  const std::size_t mark = buffer.size();
  buffer.push(0, "position");
  EXPECT_EQ(buffer.from(0), "pose.position");
  buffer.truncate(mark);
  const std::size_t base = buffer.size();
  buffer.push(base, "a_member_name_longer_than_sixteen_bytes");
  EXPECT_EQ(buffer.from(base), "a_member_name_longer_than_sixteen_bytes");
  buffer.push(base, "nanosec");
  EXPECT_EQ(buffer.from(base), "a_member_name_longer_than_sixteen_bytes.nsec");
  // Reading from 0 shows the subtree joined to pose without a dot, because its first push saw an
  // empty prefix at base.
  EXPECT_EQ(buffer.from(0), "posea_member_name_longer_than_sixteen_bytes.nsec");
}

// Only a three-part name whose middle part is exactly msg loses that part. A middle srv, four
// parts, or msg in another place leave the name unchanged. Empty outer parts are kept, so pkg/msg/
// gives pkg/.
TEST(ShortenTypeName, Cases) {
  const std::pair<const char*, const char*> cases[] = {
      {"std_msgs/msg/Header", "std_msgs/Header"},
      {"geometry_msgs/msg/Point", "geometry_msgs/Point"},
      {"std_msgs/Header", "std_msgs/Header"},
      {"Point", "Point"},
      {"a/srv/B", "a/srv/B"},
      {"a/b/c/d", "a/b/c/d"},
      {"a/msg/b/c", "a/msg/b/c"},
      {"pkg/msg/", "pkg/"},
      {"/msg/T", "/T"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(shorten_type_name(in), out) << in;
}

// Every kind's display puts its own label before the message text given at construction.
TEST(DecodeError, DisplayOfEveryVariant) {
  using K = DecodeError::Kind;
  const std::pair<K, const char*> cases[] = {
      {K::Mcap, "MCAP error: x"},
      {K::RosBag, "ROS bag error: x"},
      {K::UnsupportedEncoding, "Unsupported schema encoding: x"},
      {K::Decode, "Decode error: x"},
      {K::Unsupported, "unsupported field, message not decodable: x"},
      {K::Io, "IO error: x"},
      {K::Json, "JSON error: x"},
      {K::Protobuf, "Protobuf decode error: x"},
  };
  for (const auto& [kind, display] : cases) {
    EXPECT_EQ((DecodeError{kind, "x"}.display()), display);
  }
  // Pins the numeric value of Protobuf, so renumbering the kinds fails here.
  EXPECT_EQ(static_cast<int>(K::Protobuf), 7);
}

// Encoding names match only exactly. A different case, an added space or the empty text is refused
// as UnsupportedEncoding, and the message repeats the text unchanged.
TEST(CreateDecoder, UnknownEncodingsFailWithTheTextAsGiven) {
  for (std::string_view encoding : {"ROS2MSG", "", "cdr", " ros2msg", "ros2msg ", "JSON"}) {
    auto decoder = create_decoder(encoding, {}, "x");
    ASSERT_FALSE(decoder.has_value()) << encoding;
    EXPECT_EQ(decoder.error().kind, DecodeError::Kind::UnsupportedEncoding);
    EXPECT_EQ(decoder.error().display(), std::string("Unsupported schema encoding: ") +
                                             std::string(encoding));
  }
}

// json and jsonschema decoders are built whatever the schema bytes and name, but decode_into
// reports a Decode error instead of filling the sink.
TEST(CreateDecoder, JsonConstructsAndRefusesMaterialization) {
  for (std::string_view encoding : {"json", "jsonschema"}) {
    auto decoder = create_decoder(encoding, as_bytes("anything at all"), "any name");
    ASSERT_TRUE(decoder.has_value()) << encoding;
    StatsSink sink;
    auto result = (*decoder)->decode_into(as_bytes("{}"), sink);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(),
              "Decode error: full materialization is not supported for this decoder");
  }
}

// hex_upper pads to the given width with upper-case digits, hex_byte gives two lower-case digits,
// and cat concatenates mixed arguments in their decimal forms.
TEST(Text, HexAndCat) {
  EXPECT_EQ(hex_upper(4, 4), "0004");
  EXPECT_EQ(hex_upper(0xABCD, 4), "ABCD");
  EXPECT_EQ(hex_byte(2), "02");
  EXPECT_EQ(hex_byte(0xAF), "af");
  EXPECT_EQ(cat("needed ", 4, " more bytes at offset ", std::size_t{12}),
            "needed 4 more bytes at offset 12");
}

// Each maximal invalid subpart becomes one U+FFFD, written EF BF BD. A truncated sequence such as
// E2 82 is one subpart, while ED A0 80 is three, since A0 cannot follow ED.
TEST(Text, Utf8LossyReplacesEachMaximalInvalidSubpart) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},              // truncated 3-byte sequence: one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [in, out] : cases) {
    std::string got;
    append_utf8_lossy(got, in);
    EXPECT_EQ(got, out);
    // Text counts as valid exactly when its lossy copy equals it.
    EXPECT_EQ(is_valid_utf8(in), in == out);
  }
}

// The ASCII fast path reads whole words, the last one overlapping: a
// non-ASCII byte (or a broken sequence) at any place of texts of every
// length up to a few words is seen, as the byte-by-byte reference sees it.
TEST(Text, Utf8CheckSeesEveryPlaceOfEveryLength) {
  // One inserted sequence of each kind: a valid two-byte one, a lone invalid byte, a truncated
  // three-byte one and a valid four-byte one.
  const std::string inserts[] = {"\xC3\xA9", "\xFF", "\xE2\x82", "\xF0\x9F\x98\x80"};
  // Lengths 0 to 26 cover texts shorter than one word as well as texts spanning several, with each
  // insert tried at every position.
  for (std::size_t n = 0; n <= 26; ++n) {
    const std::string ascii(n, 'a');
    EXPECT_TRUE(is_valid_utf8(ascii)) << n;
    for (std::size_t at = 0; at <= n; ++at) {
      for (const std::string& insert : inserts) {
        std::string text = ascii;
        text.insert(at, insert);
        // An exact-size copy, so that the sanitizer build catches a word
        // read past the end.
        const std::unique_ptr<char[]> exact(new char[text.size()]);
        std::memcpy(exact.get(), text.data(), text.size());
        const std::string_view view(exact.get(), text.size());
        // utf8_error is the byte-by-byte reference, and the fast check must agree with it.
        EXPECT_EQ(is_valid_utf8(view), !utf8_error(view).has_value()) << n << " " << at;
      }
    }
  }
}

TEST(Log, RecordsReachTheInstalledBackendOnlyWhenEnabled) {
  // Before any backend is installed, records are dropped at every level.
  EXPECT_FALSE(log::log_enabled("brindle::x", log::Level::Debug)) << "no backend: dropped";
  log::CapturingBackend capture;
  // With max_level set to Info, Warn passes and Debug does not.
  capture.max_level = log::Level::Info;
  {
    log::ScopedBackend scope(&capture);
    EXPECT_TRUE(log::log_enabled("brindle::x", log::Level::Warn));
    EXPECT_FALSE(log::log_enabled("brindle::x", log::Level::Debug));
    log::emit("brindle::x", log::Level::Warn, "hello");
  }
  // The one Warn record emitted while the scope was alive reached the capture.
  auto records = capture.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "brindle::x");
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].message, "hello");
  // Leaving the scope uninstalled the backend.
  EXPECT_EQ(log::backend(), nullptr);
}

}  // namespace
}  // namespace brindle
