/*
 * Tests RosMsgParser, which turns a ROS 1 or ROS 2 message definition into a Schema. The
 * definition is a root section followed by "MSG:" sections set apart by separator lines. Struct 0
 * is the root, and nested types get indices in pre-order of first reference. Helpers render each
 * struct as one line of name:Type tokens and check the invariants every parsed schema keeps, so
 * most cases compare short string lists. Full real-world definitions check struct order and field
 * metadata end to end. Smaller cases each pin one rule: built-in names per flavour, array
 * suffixes, lines that declare nothing, placeholder bytes, type lookup, UTF-8 checks and size
 * bounds.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindle/decode/factory.hpp"
#include "brindle/decode/schema/ros_msg.hpp"
#include "brindle/text.hpp"

namespace brindle {
namespace {

// ---------------------------------------------------------------------------
// Helpers: a schema rendered as one line per struct, "name:Type" per field.
// Types are the PrimKind name, "#i" for a nested struct at index i, "time" or
// "duration"; then "[n]" for a fixed array, "[]" for a sequence.

std::string elem_text(const ElemType& elem) {
  // Struct, time and duration tags return here; only Primitive falls through to the name table.
  switch (elem.tag) {
    case ElemType::Tag::Struct: return cat("#", elem.index);
    case ElemType::Tag::Time: return "time";
    case ElemType::Tag::Duration: return "duration";
    case ElemType::Tag::Primitive: break;
  }
  // Indexed by the numeric PrimKind value, so the entries must stay in the enum's declaration
  // order.
  static const char* const kNames[] = {"Bool",   "Int8",   "Int16",   "Int32",   "Int64",
                                       "UInt8",  "UInt16", "UInt32",  "UInt64",  "Float32",
                                       "Float64", "String", "WString"};
  return kNames[static_cast<int>(elem.prim)];
}

// A scalar gets no suffix. A 36-element fixed array of float64 named covariance renders as
// "covariance:Float64[36]", and a sequence of structs as "fields:#3[]".
std::string field_text(const FieldLayout& f) {
  std::string out = cat(f.name, ":", elem_text(f.elem));
  if (f.shape.is_fixed()) out += cat("[", f.shape.count, "]");
  if (f.shape.is_sequence()) out += "[]";
  return out;
}

// Checks what holds for every field and struct the parser makes, then renders.
std::vector<std::string> render(const Schema& schema) {
  std::vector<std::string> out;
  // The root is always struct 0, so a rendered "#1" is the first struct after the root.
  EXPECT_EQ(schema.root, 0u);
  for (const StructLayout& s : schema.structs) {
    // The ROS flavours never produce unions, union layouts or autoid hashes, and every struct is
    // appendable. Every field is non-optional and has no member id.
    EXPECT_FALSE(s.is_union);
    EXPECT_FALSE(s.union_layout.has_value());
    EXPECT_FALSE(s.autoid_hash);
    EXPECT_EQ(s.extensibility, Extensibility::Appendable);
    std::string line;
    for (const FieldLayout& f : s.fields) {
      EXPECT_FALSE(f.optional) << f.name;
      EXPECT_FALSE(f.member_id.has_value()) << f.name;
      // A struct reference must point inside structs; otherwise the rendered "#i" would name
      // nothing.
      if (f.elem.is_struct()) EXPECT_LT(f.elem.index, schema.structs.size()) << f.name;
      // dims must agree with shape: empty for a scalar, a single fixed dimension of the same
      // count, or a single sequence dimension.
      switch (f.shape.kind) {
        case FieldShape::Kind::Scalar: EXPECT_TRUE(f.dims.empty()) << f.name; break;
        case FieldShape::Kind::Fixed:
          EXPECT_EQ(f.dims, std::vector<ArrayDim>{ArrayDim::fixed(f.shape.count)}) << f.name;
          break;
        case FieldShape::Kind::Sequence:
          EXPECT_EQ(f.dims, std::vector<ArrayDim>{ArrayDim::sequence()}) << f.name;
          break;
      }
      if (!line.empty()) line += ' ';
      line += field_text(f);
    }
    // The placeholder is shown as a separate "+byte" token because it is not a field. A struct
    // with no fields renders as "+byte" alone.
    if (s.placeholder_byte) line += line.empty() ? "+byte" : " +byte";
    out.push_back(line);
  }
  return out;
}

// Every case passes the same type name, so no result here depends on it.
Result<Schema> parse(std::string_view text, bool ros2) {
  return RosMsgParser(ros2).parse(as_bytes(text), "ignored/Name");
}

// A parse error is recorded as a test failure and yields an empty list, which fails any comparison
// that expects rendered lines.
std::vector<std::string> parse_rendered(std::string_view text, bool ros2) {
  Result<Schema> schema = parse(text, ros2);
  if (!schema) {
    ADD_FAILURE() << schema.error().display();
    return {};
  }
  return render(*schema);
}

// Returns the first field with that name, or nullptr; callers assert it is non-null before using
// it.
const FieldLayout* find_field(const StructLayout& s, std::string_view name) {
  for (const FieldLayout& f : s.fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

using Labels = std::vector<std::string>;

// ---------------------------------------------------------------------------
// Definitions as recorders store them.

constexpr std::string_view kSep =
    "================================================================================\n";

// A ROS 2 Header section followed by the builtin_interfaces/Time section it refers to. Both begin
// with kSep, so the constant can be appended directly after any root text that references
// std_msgs/Header.
const std::string kHeader2 = std::string(kSep) +
                             R"(MSG: std_msgs/Header
# Standard metadata for higher-level stamped data types.
# This is generally used to communicate timestamped data
# in a particular coordinate frame.

# Two-integer timestamp that is expressed as seconds and nanoseconds.
builtin_interfaces/Time stamp

# Transform frame with which this data is associated.
string frame_id

)" + std::string(kSep) + R"(MSG: builtin_interfaces/Time
# This message communicates ROS Time defined here:
# https://design.ros2.org/articles/clock_and_time.html

# The seconds component, valid over all int32 values.
int32 sec

# The nanoseconds component, valid in the range [0, 10e9).
uint32 nanosec
)";

// Each field carries a ROS 2 default value as a third token, which must not change the field's
// type or make it a constant.
const std::string kQuaternion2 = std::string(kSep) + R"(MSG: geometry_msgs/Quaternion
# This represents an orientation in free space in quaternion form.

float64 x 0
float64 y 0
float64 z 0
float64 w 1
)";

// The comment block under the MSG line ends at a blank line, so none of it documents x, y or z.
const std::string kVector3_2 = std::string(kSep) + R"(MSG: geometry_msgs/Vector3
# This represents a vector in free space.

# This is semantically different than a point.
# A vector is always anchored at the origin.
# When a transform is applied to a vector, only the rotational component is applied.

float64 x
float64 y
float64 z
)";

// The root refers to PointField by bare name, and to Header through the appended kHeader2.
// PointField's type constants sit above a string field, with other fields between them and
// datatype, which lets the metadata test show they label nothing.
const std::string kPointCloud2 = R"(# This message holds a collection of N-dimensional points, which may
# contain additional information such as normals, intensity, etc. The
# point data is stored as a binary blob, its layout described by the
# contents of the "fields" array.
#
# The point cloud data may be organized 2d (image-like) or 1d (unordered).
# Point clouds organized as 2d images may be produced by camera depth sensors
# such as stereo or time-of-flight.

# Time of sensor data acquisition, and the coordinate frame ID (for 3d points).
std_msgs/Header header

# 2D structure of the point cloud. If the cloud is unordered, height is
# 1 and width is the length of the point cloud.
uint32 height
uint32 width

# Describes the channels and their layout in the binary data blob.
PointField[] fields

bool    is_bigendian # Is this data bigendian?
uint32  point_step   # Length of a point in bytes
uint32  row_step     # Length of a row in bytes
uint8[] data         # Actual point data, size is (row_step*height)

bool is_dense        # True if there are no invalid points

)" + kHeader2 + std::string(kSep) +
                                 R"(MSG: sensor_msgs/PointField
# This message holds the description of one point entry in the
# PointCloud2 message format.
uint8 INT8    = 1
uint8 UINT8   = 2
uint8 INT16   = 3
uint8 UINT16  = 4
uint8 INT32   = 5
uint8 UINT32  = 6
uint8 FLOAT32 = 7
uint8 FLOAT64 = 8

# Common PointField names are x, y, z, intensity, rgb, rgba
string name      # Name of field
uint32 offset    # Offset from start of point struct
uint8  datatype  # Datatype enumeration, see above
uint32 count     # How many elements in the field
)";

// The root text is one sequence field. Transform refers to Vector3 and Quaternion by bare name,
// and their sections come before Header's. Struct indices still follow first reference, not the
// order of the sections.
const std::string kTfMessage = "geometry_msgs/TransformStamped[] transforms\n\n" +
                               std::string(kSep) + R"(MSG: geometry_msgs/TransformStamped
# This expresses a transform from coordinate frame header.frame_id
# to the coordinate frame child_frame_id at the time of header.stamp
#
# This message is mostly used by the
# <a href="https://docs.ros.org/en/rolling/p/tf2/">tf2</a> package.
# See its documentation for more information.
#
# The child_frame_id is necessary in addition to the frame_id
# in the Header to communicate the full reference for the transform
# in a self contained message.

# The frame id in the header is used as the reference frame of this transform.
std_msgs/Header header

# The frame id of the child frame to which this transform points.
string child_frame_id

# Translation and rotation in 3-dimensions of child_frame_id from header.frame_id.
Transform transform

)" + std::string(kSep) + R"(MSG: geometry_msgs/Transform
# This represents the transform between two coordinate frames in free space.

Vector3 translation
Quaternion rotation

)" + kQuaternion2 + "\n" + kVector3_2 + "\n" + kHeader2;

// Twist refers to Vector3 twice, and two covariance arrays appear under different parents. The
// expected render shows that both references to one section share a single struct index.
const std::string kOdometry = R"(# This represents an estimate of a position and velocity in free space.
# The pose in this message should be specified in the coordinate frame given by header.frame_id
# The twist in this message should be specified in the coordinate frame given by the child_frame_id

# Includes the frame id of the pose parent.
std_msgs/Header header

# Frame id the pose points to. The twist is in this coordinate frame.
string child_frame_id

# Estimated pose that is typically relative to a fixed world frame.
geometry_msgs/PoseWithCovariance pose

# Estimated linear and angular velocity relative to child_frame_id.
geometry_msgs/TwistWithCovariance twist

)" + kHeader2 + std::string(kSep) +
                              R"(MSG: geometry_msgs/PoseWithCovariance
# This represents a pose in free space with uncertainty.

Pose pose

# Row-major representation of the 6x6 covariance matrix
# The orientation parameters use a fixed-axis representation.
# In order, the parameters are:
# (x, y, z, rotation about X axis, rotation about Y axis, rotation about Z axis)
float64[36] covariance

)" + std::string(kSep) + R"(MSG: geometry_msgs/Pose
# A representation of pose in free space, composed of position and orientation.

Point position
Quaternion orientation

)" + std::string(kSep) + R"(MSG: geometry_msgs/Point
# This contains the position of a point in free space
float64 x
float64 y
float64 z

)" + kQuaternion2 + "\n" + std::string(kSep) +
                              R"(MSG: geometry_msgs/TwistWithCovariance
# This expresses velocity in free space with uncertainty.

Twist twist

# Row-major representation of the 6x6 covariance matrix
# The orientation parameters use a fixed-axis representation.
# In order, the parameters are:
# (x, y, z, rotation about X axis, rotation about Y axis, rotation about Z axis)
float64[36] covariance

)" + std::string(kSep) + R"(MSG: geometry_msgs/Twist
# This expresses velocity in free space broken into its linear and angular parts.

Vector3  linear
Vector3  angular

)" + kVector3_2;

// byte constants OK through STALE sit above byte level, with a comment between them. Under ROS 2
// byte maps to UInt8, so they form a value table for level.
const std::string kDiagnosticArray =
    R"(# This message is used to send diagnostic information about the state of the robot.
std_msgs/Header header #for timestamp
DiagnosticStatus[] status # an array of components being reported on

)" + kHeader2 + std::string(kSep) +
    R"(MSG: diagnostic_msgs/DiagnosticStatus
# This message holds the status of an individual component of the robot.

# Possible levels of operations.
byte OK=0
byte WARN=1
byte ERROR=2
byte STALE=3

# Level of operation enumerated above.
byte level
# A description of the test/component reporting.
string name
# A description of the status.
string message
# A hardware unique string.
string hardware_id
# An array of values associated with the status.
KeyValue[] values

)" + std::string(kSep) + R"(MSG: diagnostic_msgs/KeyValue
# What to label this value when viewing.
string key
# A value to track over time.
string value
)";

// ROS 1: sensor_msgs/NavSatFix, with its Header and NavSatStatus sections.
const std::string kNavSatFix1 = R"(# Navigation Satellite fix for any Global Navigation Satellite System
#
# Specified using the WGS 84 reference ellipsoid

# header.stamp specifies the ROS time for this measurement (the
#        corresponding satellite time may be reported using the
#        sensor_msgs/TimeReference message).
#
# header.frame_id is the frame of reference reported by the satellite
#        receiver, usually the location of the antenna.  This is a
#        Euclidean frame relative to the vehicle, not a reference
#        ellipsoid.
Header header

# satellite fix status information
NavSatStatus status

# Latitude [degrees]. Positive is north of equator; negative is south.
float64 latitude

# Longitude [degrees]. Positive is east of prime meridian; negative is west.
float64 longitude

# Altitude [m]. Positive is above the WGS 84 ellipsoid
# (quiet NaN if no altitude is available).
float64 altitude

# Position covariance [m^2] defined relative to a tangential plane
# through the reported position. The components are East, North, and
# Up (ENU), in row-major order.
#
# Beware: this coordinate system exhibits singularities at the poles.

float64[9] position_covariance

# If the covariance of the fix is known, fill it in completely. If the
# GPS receiver provides the variance of each measurement, put them
# along the diagonal. If only Dilution of Precision is available,
# estimate an approximate covariance from that.

uint8 COVARIANCE_TYPE_UNKNOWN = 0
uint8 COVARIANCE_TYPE_APPROXIMATED = 1
uint8 COVARIANCE_TYPE_DIAGONAL_KNOWN = 2
uint8 COVARIANCE_TYPE_KNOWN = 3

uint8 position_covariance_type

================================================================================
MSG: std_msgs/Header
# Standard metadata for higher-level stamped data types.
# This is generally used to communicate timestamped data 
# in a particular coordinate frame.
# 
# sequence ID: consecutively increasing ID 
uint32 seq
#Two-integer timestamp that is expressed as:
# * stamp.sec: seconds (stamp_secs) since epoch (in Python the variable is called 'secs')
# * stamp.nsec: nanoseconds since stamp_secs (in Python the variable is called 'nsecs')
# time-handling sugar is provided by the client library
time stamp
#Frame this data is associated with
string frame_id

================================================================================
MSG: sensor_msgs/NavSatStatus
# Navigation Satellite fix status for any Global Navigation Satellite System

# Whether to output an augmented fix is determined by both the fix
# type and the last time differential corrections were received.  A
# fix is valid when status >= STATUS_FIX.

int8 STATUS_NO_FIX =  -1        # unable to fix position
int8 STATUS_FIX =      0        # unaugmented fix
int8 STATUS_SBAS_FIX = 1        # with satellite-based augmentation
int8 STATUS_GBAS_FIX = 2        # with ground-based augmentation

int8 status

# Bits defining which Global Navigation Satellite System signals were
# used by the receiver.

uint16 SERVICE_GPS =     1
uint16 SERVICE_GLONASS = 2
uint16 SERVICE_COMPASS = 4      # includes BeiDou.
uint16 SERVICE_GALILEO = 8

uint16 service
)";

// ---------------------------------------------------------------------------
// Real definitions

TEST(RosMsgDefinitions, CompileToExpectedStructs) {
  // structs holds the expected render lines in index order, root first.
  struct Case {
    const char* what;
    const std::string* text;
    bool ros2;
    std::vector<std::string> structs;
  };
  // Pre-order example from PointCloud2: header is #1, its stamp's Time section is #2, and
  // PointField only becomes #3 when the later fields sequence reaches it. In Odometry, linear and
  // angular both point at #9.
  const Case cases[] = {
      {"sensor_msgs/msg/PointCloud2",
       &kPointCloud2,
       true,
       {
           "header:#1 height:UInt32 width:UInt32 fields:#3[] is_bigendian:Bool "
           "point_step:UInt32 row_step:UInt32 data:UInt8[] is_dense:Bool",
           "stamp:#2 frame_id:String",
           "sec:Int32 nanosec:UInt32",
           "name:String offset:UInt32 datatype:UInt8 count:UInt32",
       }},
      {"tf2_msgs/msg/TFMessage",
       &kTfMessage,
       true,
       {
           "transforms:#1[]",
           "header:#2 child_frame_id:String transform:#4",
           "stamp:#3 frame_id:String",
           "sec:Int32 nanosec:UInt32",
           "translation:#5 rotation:#6",
           "x:Float64 y:Float64 z:Float64",
           "x:Float64 y:Float64 z:Float64 w:Float64",
       }},
      {"nav_msgs/msg/Odometry",
       &kOdometry,
       true,
       {
           "header:#1 child_frame_id:String pose:#3 twist:#7",
           "stamp:#2 frame_id:String",
           "sec:Int32 nanosec:UInt32",
           "pose:#4 covariance:Float64[36]",
           "position:#5 orientation:#6",
           "x:Float64 y:Float64 z:Float64",
           "x:Float64 y:Float64 z:Float64 w:Float64",
           "twist:#8 covariance:Float64[36]",
           "linear:#9 angular:#9",
           "x:Float64 y:Float64 z:Float64",
       }},
      {"diagnostic_msgs/msg/DiagnosticArray",
       &kDiagnosticArray,
       true,
       {
           "header:#1 status:#3[]",
           "stamp:#2 frame_id:String",
           "sec:Int32 nanosec:UInt32",
           "level:UInt8 name:String message:String hardware_id:String values:#4[]",
           "key:String value:String",
       }},
      {"sensor_msgs/NavSatFix (ROS 1)",
       &kNavSatFix1,
       false,
       {
           "header:#1 status:#2 latitude:Float64 longitude:Float64 altitude:Float64 "
           "position_covariance:Float64[9] position_covariance_type:UInt8",
           "seq:UInt32 stamp:time frame_id:String",
           "status:Int8 service:UInt16",
       }},
  };
  // Each definition is parsed once under its own flavour and compared as a whole list.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parse_rendered(*c.text, c.ros2), c.structs);
  }
}

TEST(RosMsgDefinitions, TypeNamesAreTheTokensAsWritten) {
  // type_name keeps the type token exactly as written, array suffix included and package not
  // added. For example, struct 3's Pose field keeps "Pose" even though it resolves to a
  // geometry_msgs section.
  Result<Schema> schema = parse(kOdometry, true);
  ASSERT_TRUE(schema);
  // Pairs of struct index and a type token expected on some field of that struct.
  const std::pair<std::size_t, const char*> expected[] = {
      {0, "std_msgs/Header"}, {0, "string"}, {0, "geometry_msgs/PoseWithCovariance"},
      {0, "geometry_msgs/TwistWithCovariance"}, {3, "Pose"}, {3, "float64[36]"},
  };
  for (const auto& [index, type_name] : expected) {
    bool found = false;
    // Looks for any field with the token, so field order and names do not matter here.
    for (const FieldLayout& f : schema->structs[index].fields) found |= f.type_name == type_name;
    EXPECT_TRUE(found) << index << " " << type_name;
  }
}

TEST(RosMsgDefinitions, MetadataOfRealDefinitions) {
  struct Case {
    const std::string* text;
    bool ros2;
    std::size_t struct_index;
    const char* field;
    std::optional<std::string> description;
    std::optional<Labels> labels;
  };
  // A comment block attaches to the next declaration only. So height takes the block above it and
  // width gets none. In NavSatFix, a blank line leaves position_covariance without a description.
  // level shows the field's own comment followed by its constants' documentation.
  const Case cases[] = {
      {&kPointCloud2, true, 0, "header",
       "Time of sensor data acquisition, and the coordinate frame ID (for 3d points).",
       std::nullopt},
      {&kPointCloud2, true, 0, "height",
       "2D structure of the point cloud. If the cloud is unordered, height is 1 and width is "
       "the length of the point cloud.",
       std::nullopt},
      {&kPointCloud2, true, 0, "width", std::nullopt, std::nullopt},
      {&kPointCloud2, true, 0, "is_bigendian", "Is this data bigendian?", std::nullopt},
      {&kPointCloud2, true, 0, "data", "Actual point data, size is (row_step*height)",
       std::nullopt},
      // The type constants sit above `name`, a string, with fields in between:
      // neither name nor neighbourhood ties them to `datatype`.
      {&kPointCloud2, true, 3, "datatype", "Datatype enumeration, see above", std::nullopt},
      {&kPointCloud2, true, 3, "name",
       "Common PointField names are x, y, z, intensity, rgb, rgba Name of field", std::nullopt},
      {&kDiagnosticArray, true, 0, "header",
       "This message is used to send diagnostic information about the state of the robot. "
       "for timestamp",
       std::nullopt},
      {&kDiagnosticArray, true, 3, "level",
       "Level of operation enumerated above. Possible levels of operations.",
       Labels{"OK", "WARN", "ERROR", "STALE"}},
      {&kDiagnosticArray, true, 4, "value", "A value to track over time.", std::nullopt},
      {&kNavSatFix1, false, 0, "altitude",
       "Altitude [m]. Positive is above the WGS 84 ellipsoid (quiet NaN if no altitude is "
       "available).",
       std::nullopt},
      {&kNavSatFix1, false, 0, "position_covariance_type", std::nullopt,
       Labels{"COVARIANCE_TYPE_UNKNOWN", "COVARIANCE_TYPE_APPROXIMATED",
              "COVARIANCE_TYPE_DIAGONAL_KNOWN", "COVARIANCE_TYPE_KNOWN"}},
      {&kNavSatFix1, false, 0, "position_covariance", std::nullopt, std::nullopt},
      {&kNavSatFix1, false, 1, "seq", "sequence ID: consecutively increasing ID", std::nullopt},
      {&kNavSatFix1, false, 1, "stamp",
       "Two-integer timestamp that is expressed as: * stamp.sec: seconds (stamp_secs) since "
       "epoch (in Python the variable is called 'secs') * stamp.nsec: nanoseconds since "
       "stamp_secs (in Python the variable is called 'nsecs') time-handling sugar is provided "
       "by the client library",
       std::nullopt},
      // -1 is not an unsigned number, so the names stay a plain list.
      {&kNavSatFix1, false, 2, "status", std::nullopt,
       Labels{"STATUS_NO_FIX", "STATUS_FIX", "STATUS_SBAS_FIX", "STATUS_GBAS_FIX"}},
      {&kNavSatFix1, false, 2, "service", std::nullopt,
       Labels{"", "SERVICE_GPS", "SERVICE_GLONASS", "", "SERVICE_COMPASS", "", "", "",
              "SERVICE_GALILEO"}},
  };
  for (const Case& c : cases) {
    // Traces by "struct.field", since one text is parsed again for several cases.
    SCOPED_TRACE(cat(c.struct_index, ".", c.field));
    // Each case parses its text afresh, so a failure in one case cannot affect the structs seen by
    // another.
    Result<Schema> schema = parse(*c.text, c.ros2);
    ASSERT_TRUE(schema);
    ASSERT_LT(c.struct_index, schema->structs.size());
    const FieldLayout* f = find_field(schema->structs[c.struct_index], c.field);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->description, c.description);
    EXPECT_EQ(f->labels, c.labels);
  }
}

// Puts a \r before every \n. Both the structs and the multi-line description of struct 1's stamp
// must come out the same, so no \r survives inside joined comments.
TEST(RosMsgDefinitions, CrlfLinesParseLikeLf) {
  for (const std::string* text : {&kNavSatFix1, &kOdometry}) {
    std::string crlf;
    for (const char ch : *text) {
      if (ch == '\n') crlf += '\r';
      crlf += ch;
    }
    // Both parses use ROS 1 rules; only the line endings differ between them.
    Result<Schema> lf_schema = parse(*text, false);
    Result<Schema> crlf_schema = parse(crlf, false);
    ASSERT_TRUE(lf_schema && crlf_schema);
    EXPECT_EQ(render(*crlf_schema), render(*lf_schema));
    const FieldLayout* lf = find_field(lf_schema->structs[1], "stamp");
    const FieldLayout* cr = find_field(crlf_schema->structs[1], "stamp");
    ASSERT_TRUE(lf && cr);
    EXPECT_EQ(cr->description, lf->description);
  }
}

// The encoding name picks the flavour. byte and char swap signedness between ROS 1 and ROS 2, so
// the rendered types show which rules ran.
TEST(RosMsgDefinitions, CreateDecoderUsesTheFlavour) {
  const std::string text = "byte a\nchar b\n";
  const std::pair<const char*, const char*> cases[] = {
      {"ros1msg", "a:Int8 b:UInt8"},
      {"ros2msg", "a:UInt8 b:Int8"},
  };
  for (const auto& [encoding, expected] : cases) {
    auto decoder = create_decoder(encoding, as_bytes(text), "pkg/Msg");
    ASSERT_TRUE(decoder) << decoder.error().display();
    // The decoder is expected to be a LayeredDecoder, which exposes the parsed schema for
    // rendering.
    const auto* layered = dynamic_cast<const LayeredDecoder*>(decoder->get());
    ASSERT_NE(layered, nullptr);
    EXPECT_EQ(render(layered->schema()), std::vector<std::string>{expected}) << encoding;
  }
  // The UTF-8 check also runs on the create_decoder path. "int32 a\n" is 8 bytes, so the bad byte
  // is reported at index 8.
  auto bad = create_decoder("ros2msg", as_bytes("int32 a\n\xff"), "pkg/Msg");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), DecodeError::decode(
                             "ROS schema not UTF-8: invalid utf-8 sequence of 1 bytes from index 8"));
}

// ---------------------------------------------------------------------------
// The rules, case by case

TEST(RosMsgParser, BuiltinTypesPerFlavour) {
  // Each built-in token with its expected render under ROS 1 and under ROS 2.
  struct Case {
    const char* type;
    const char* ros1;
    const char* ros2;
  };
  // Only byte and char differ between the flavours, and wstring renders as String in both.
  const Case cases[] = {
      {"bool", "Bool", "Bool"},          {"int8", "Int8", "Int8"},
      {"uint8", "UInt8", "UInt8"},       {"int16", "Int16", "Int16"},
      {"uint16", "UInt16", "UInt16"},    {"int32", "Int32", "Int32"},
      {"uint32", "UInt32", "UInt32"},    {"int64", "Int64", "Int64"},
      {"uint64", "UInt64", "UInt64"},    {"float32", "Float32", "Float32"},
      {"float64", "Float64", "Float64"}, {"string", "String", "String"},
      {"wstring", "String", "String"},   {"byte", "Int8", "UInt8"},
      {"char", "UInt8", "Int8"},         {"time", "time", "time"},
      {"duration", "duration", "duration"},
  };
  for (const Case& c : cases) {
    // A one-line definition declaring a single field v of the given type.
    const std::string text = cat(c.type, " v\n");
    EXPECT_EQ(parse_rendered(text, false), std::vector<std::string>{cat("v:", c.ros1)}) << c.type;
    EXPECT_EQ(parse_rendered(text, true), std::vector<std::string>{cat("v:", c.ros2)}) << c.type;
  }
  // Built-in names match exactly: these name nested types, which are absent.
  EXPECT_EQ(parse_rendered("Int32 a\nFLOAT64 b\nTime c\n", true), std::vector<std::string>{""});
}

// A decimal count, optionally with a leading +, that fits in 64 bits gives a fixed array;
// 18446744073709551615 still fits. A bound like <=3, a minus sign, a letter suffix, hex, a bare +
// or a count one past that limit gives a sequence. [0] stays fixed with count 0.
TEST(RosMsgParser, ArraySuffixes) {
  struct Case {
    const char* line;
    const char* field;
    const char* type_name;
  };
  const Case cases[] = {
      {"uint8[] data", "data:UInt8[]", "uint8[]"},
      {"float64[9] m", "m:Float64[9]", "float64[9]"},
      {"int32[<=3] v", "v:Int32[]", "int32[<=3]"},
      {"int32[+4] w", "w:Int32[4]", "int32[+4]"},
      {"int32[-1] z", "z:Int32[]", "int32[-1]"},
      {"int32[0] e", "e:Int32[0]", "int32[0]"},
      {"int32[3u] u", "u:Int32[]", "int32[3u]"},
      {"int32[+] p", "p:Int32[]", "int32[+]"},
      {"int32[0x10] h", "h:Int32[]", "int32[0x10]"},
      {"int32[18446744073709551615] big", "big:Int32[18446744073709551615]",
       "int32[18446744073709551615]"},
      {"int32[18446744073709551616] over", "over:Int32[]", "int32[18446744073709551616]"},
      {"int32[5 n", "n:Int32[5]", "int32[5"},       // no "]": the count runs to the end
      {"int32[5]xyz t", "t:Int32[5]", "int32[5]xyz"},  // text after "]" is ignored
      {"string[<=5] names", "names:String[]", "string[<=5]"},
      {"time[2] stamps", "stamps:time[2]", "time[2]"},
  };
  // type_name is checked separately because the render shows only the resolved shape, not the
  // token.
  for (const Case& c : cases) {
    Result<Schema> schema = parse(c.line, true);
    ASSERT_TRUE(schema) << c.line;
    EXPECT_EQ(render(*schema), std::vector<std::string>{c.field}) << c.line;
    ASSERT_EQ(schema->structs[0].fields.size(), 1u) << c.line;
    EXPECT_EQ(schema->structs[0].fields[0].type_name, c.type_name);
  }
}

// A line whose first two tokens are followed by = is a constant and declares no field. When the =
// only appears inside a third token, that token is a default value and the field stays. Lines with
// one token, comment lines and unresolved types also add nothing, so b follows a directly.
TEST(RosMsgParser, LinesThatDeclareNoField) {
  struct Case {
    const char* text;
    const char* root;
  };
  const Case cases[] = {
      {"int32 a\nint32 X=5\nint32 b\n", "a:Int32 b:Int32"},
      {"int32 a\nint32 X = 5\nint32 b\n", "a:Int32 b:Int32"},
      {"int32 a\nstring S=a\nint32 b\n", "a:Int32 b:Int32"},
      {"int32 a\nstring S= with spaces # and a comment\nint32 b\n", "a:Int32 b:Int32"},
      {"int32 a\nint32 X =5\nstring S =\"x y\"\nint32 b\n", "a:Int32 b:Int32"},
      {"int32 a\nint32\nint32 b\n", "a:Int32 b:Int32"},
      {"int32 a\n# int32 commented\n   # indented comment\nint32 b\n", "a:Int32 b:Int32"},
      {"int32 a\nUnknownType u\npkg/Missing m\nint32 b\n", "a:Int32 b:Int32"},
      // A ROS 2 default value is a third token and ignored.
      {"int32 x 5\n", "x:Int32"},
      {"string s \"hello world\"\n", "s:String"},
      // A default value holding "=" is still a default value.
      {"string url \"http://x/?a=b\"\nint32 n\n", "url:String n:Int32"},
      {"string s a=b\nint32[] v [1, 2]\nstring e \"==\"\n", "s:String v:Int32[] e:String"},
      // Trailing comments and odd spacing do not change the field.
      {"int32 x # the x\n", "x:Int32"},
      {"  \tint32\t\tx  # spaced\n", "x:Int32"},
      {"int32 x#glued\n", "x:Int32"},
      // Unicode white space separates and trims like ASCII blanks.
      {"\xC2\xA0int32\xE2\x80\x83x\xE3\x80\x80\n", "x:Int32"},
  };
  // Every case parses under ROS 2, and the root alone is expected, so no case may create a nested
  // struct.
  for (const Case& c : cases) {
    EXPECT_EQ(parse_rendered(c.text, true), std::vector<std::string>{c.root}) << c.text;
  }
}

// Bounded strings are plain strings on the wire: dropping them would shift
// every member after them.
TEST(RosMsgParser, BoundedStringsAreStrings) {
  // In both flavours a bound on string or wstring keeps the String kind. "string<=4[<=2]" becomes
  // a sequence of strings.
  for (const bool ros2 : {false, true}) {
    EXPECT_EQ(parse_rendered("int32 a\nstring<=8 s\nwstring<=3 w\nstring<=4[<=2] v\nint32 b\n",
                             ros2),
              std::vector<std::string>{"a:Int32 s:String w:String v:String[] b:Int32"});
  }
}

// ROS 2 writes one placeholder byte for a type that declares no fields; ROS 1
// writes nothing. The byte is no member: the type has no fields. A type whose
// declared fields all fail to resolve gets no placeholder: its text did
// declare fields.
TEST(RosMsgParser, TypesWithoutFields) {
  // sep lets a case open a nested section inline, as a recorder writes it.
  const std::string sep(kSep);
  const std::string placeholder = "+byte";
  struct Case {
    std::string text;
    std::vector<std::string> ros1;
    std::vector<std::string> ros2;
  };
  // Root line first, then nested structs. The root "Unknown u" declared a field that did not
  // resolve, so it stays empty without a placeholder. The declared but empty pkg/Empty gets
  // "+byte" only under ROS 2.
  const Case cases[] = {
      {"", {""}, {placeholder}},
      {"\n\n# only a comment\nint32 X=1\n", {""}, {placeholder}},
      {"Unknown u\n", {""}, {""}},
      {"pkg/Empty[] e\nint32 b\n" + sep + "MSG: pkg/Empty\n",
       {"e:#1[] b:Int32", ""},
       {"e:#1[] b:Int32", placeholder}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_rendered(c.text, false), c.ros1) << c.text;
    EXPECT_EQ(parse_rendered(c.text, true), c.ros2) << c.text;
  }
}

// Cases for how a type token finds its section: by full name, ROS 2 spelling, or last component.
// They also cover how separators and MSG lines divide the text.
TEST(RosMsgParser, NestedTypeResolution) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> structs;
  };
  const std::string sep(kSep);
  // Pre-order example: root fields a then b. A becomes #1, its C and D become #2 and #3, and only
  // then does B take #4; each later C reuses #2. Header and std_msgs/Header are separate spellings
  // and give two identical structs, while std_msgs/msg/Header and std_msgs/Header share one.
  const Case cases[] = {
      {"bare Header finds std_msgs/Header by last component",
       "Header header\nint32 a\n" + sep + "MSG: std_msgs/Header\nuint32 seq\n",
       {"header:#1 a:Int32", "seq:UInt32"}},
      {"without a Header section the field is absent", "Header header\nint32 a\n",
       {"a:Int32"}},
      {"ROS 2 spelling finds a ROS 1 style section through its short name",
       "std_msgs/msg/Header h\n" + sep + "MSG: std_msgs/Header\nuint32 seq\n",
       {"h:#1", "seq:UInt32"}},
      {"short spelling finds a ROS 2 style section, registered under both names",
       "std_msgs/Header h\n" + sep + "MSG: std_msgs/msg/Header\nuint32 seq\n",
       {"h:#1", "seq:UInt32"}},
      {"two spellings of one section give two identical entries",
       "Header a\nstd_msgs/Header b\nHeader c\n" + sep + "MSG: std_msgs/Header\nuint32 seq\n",
       {"a:#1 b:#2 c:#1", "seq:UInt32", "seq:UInt32"}},
      {"ROS 2 and short spellings share one entry",
       "std_msgs/msg/Header a\nstd_msgs/Header b\n" + sep + "MSG: std_msgs/Header\nuint32 seq\n",
       {"a:#1 b:#1", "seq:UInt32"}},
      {"pre-order: a nested type's own types come before later siblings",
       "A a\nB b\n" + sep + "MSG: p/B\nC c\n" + sep + "MSG: p/A\nC c\nD d\n" + sep +
           "MSG: p/C\nint8 x\n" + sep + "MSG: p/D\nC c\n",
       {"a:#1 b:#4", "c:#2 d:#3", "x:Int8", "c:#2", "c:#2"}},
      {"a later section with the same name replaces the earlier one",
       "p/T t\n" + sep + "MSG: p/T\nint8 old\n" + sep + "MSG: p/T\nint16 new\n",
       {"t:#1", "new:Int16"}},
      {"a later MSG line in the same section renames it",
       "p/U u\n" + sep + "MSG: p/T\nMSG: p/U\nint8 x\n", {"u:#1", "x:Int8"}},
      {"a section without a MSG line is dropped", "p/T t\n" + sep + "int8 x\n", {""}},
      {"the MSG name is trimmed", "p/T t\n" + sep + "MSG:   p/T  \nint8 x\n",
       {"t:#1", "x:Int8"}},
      {"five = characters separate too", "a/B b\n=====\nMSG: a/B\nint8 x\nint8 y\n",
       {"b:#1", "x:Int8 y:Int8"}},
      {"an indented separator is an ordinary line of the current section",
       "int8 r\n  =====\nMSG: a/B\nint8 x\n", {"r:Int8 x:Int8"}},
      {"three = characters do not separate", "int8 r\n===\nint8 x\n", {"r:Int8 x:Int8"}},
      {"a MSG line before the first separator only names the root",
       "MSG: pkg/Root\nint8 a\npkg/Root[] again\n", {"a:Int8"}},
      {"a type first reached as T resolves its own T[] field to itself",
       "T t\n" + sep + "MSG: pkg/T\nint8 v\nT[] children\n",
       {"t:#1", "v:Int8 children:#1[]"}},
      {"mutual recursion through sequences",
       "pkg/A a\n" + sep + "MSG: pkg/A\npkg/B[] b\n" + sep + "MSG: pkg/B\npkg/A[] a\n",
       {"a:#1", "b:#2[]", "a:#1[]"}},
      {"a nested section named like the root type is an ordinary section",
       "pkg/Root r\n" + sep + "MSG: pkg/Root\nint8 a\n", {"r:#1", "a:Int8"}},
      {"a type token with a \"]\" before its \"[\" reads as a sequence",
       "A]b[3] odd\n" + sep + "MSG: p/A]b\nint8 x\n", {"odd:#1[]", "x:Int8"}},
      {"the current section's package plays no part",
       "pkg/A a\n" + sep + "MSG: pkg/A\nPoint p\n" + sep + "MSG: other/Point\nint8 x\n",
       {"a:#1", "p:#2", "x:Int8"}},
  };
  // All cases use ROS 2 rules. The trace names the rule when a list differs.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parse_rendered(c.text, true), c.structs);
  }
}

TEST(RosMsgParser, NotUtf8) {
  struct Case {
    std::string bytes;
    const char* error;
  };
  // The reported index is the byte offset where the bad sequence starts. The text reports how many
  // bytes form the invalid sequence, or says "incomplete" when the text ends inside a sequence.
  const Case cases[] = {
      {"int32 a\n\xff", "invalid utf-8 sequence of 1 bytes from index 8"},
      {std::string("a\x80", 2), "invalid utf-8 sequence of 1 bytes from index 1"},
      {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\xe2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"ab\xe2", "incomplete utf-8 byte sequence from index 2"},
      {"a\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // a surrogate
      {"\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong
      {"xyz\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 3"},
      {"\xf0\x9f\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // > U+10FFFF
      {"\xf5", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xc3\xa9\xff\xc3\xa9", "invalid utf-8 sequence of 1 bytes from index 2"},
  };
  for (const Case& c : cases) {
    // The UTF-8 check comes before any flavour-specific rule, so both flavours must give the same
    // error.
    for (const bool ros2 : {false, true}) {
      Result<Schema> schema = parse(c.bytes, ros2);
      ASSERT_FALSE(schema) << c.error;
      EXPECT_EQ(schema.error(), DecodeError::decode(cat("ROS schema not UTF-8: ", c.error)));
    }
  }
  // Well-formed multi-byte text is accepted, in comments and in names.
  EXPECT_EQ(parse_rendered("# \xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80\nint8 caf\xc3\xa9\n", true),
            std::vector<std::string>{"caf\xc3\xa9:Int8"});
}

// A long chain of types, each holding the next, is read without deep native
// recursion and keeps its order.
TEST(RosMsgParser, DeepNestingDoesNotRecurse) {
  // Section T_i holds a field naming T_(i+1) and an int8 v. The text starts with a root field
  // naming T0, so the chain has 50000 sections below the root.
  constexpr int kDepth = 50000;
  std::string text = "p/T0 next\n";
  for (int i = 0; i < kDepth; ++i) {
    // Each iteration closes the previous section with a five-character separator, which is enough
    // to start a new one.
    text += cat("=====\nMSG: p/T", i, "\np/T", i + 1, " next\nint8 v\n");
  }
  Result<Schema> schema = parse(text, false);
  ASSERT_TRUE(schema);
  // One struct for the root and one for each section; T50000 has no section, so it adds no struct.
  ASSERT_EQ(schema->structs.size(), static_cast<std::size_t>(kDepth) + 1);
  for (int i = 1; i < kDepth; ++i) {
    const auto& fields = schema->structs[i].fields;
    // Struct i is section T_(i-1), whose next field points at struct i+1, just after it, with v as
    // its second field.
    ASSERT_EQ(fields.size(), 2u) << i;
    ASSERT_EQ(fields[0].elem, ElemType::structure(i + 1)) << i;
  }
  // Wraps the last struct in a schema of its own so render's checks apply to it. Its next field is
  // dropped because nothing defines the type it names.
  EXPECT_EQ(render(Schema{{schema->structs.back()}, 0}), std::vector<std::string>{"v:Int8"});
}

// One large section named through many spellings would be copied once per
// spelling; past a size bound the copies share the first entry instead.
TEST(RosMsgParser, CopiesUnderManySpellingsAreBounded) {
  // 4000 root fields name the single q/Big section through 4000 package spellings. Each spelling
  // finds it by its last component.
  constexpr int kSpellings = 4000;
  constexpr int kFields = 4000;
  std::string text;
  // Spellings p0/Big through p3999/Big, each with its own field name f0 to f3999.
  for (int i = 0; i < kSpellings; ++i) text += cat("p", i, "/Big f", i, "\n");
  text += "=====\nMSG: q/Big\n";
  for (int i = 0; i < kFields; ++i) text += cat("int32 field_with_a_longer_name_", i, "\n");
  Result<Schema> schema = parse(text, false);
  ASSERT_TRUE(schema);
  const auto& root = schema->structs[0].fields;
  ASSERT_EQ(root.size(), static_cast<std::size_t>(kSpellings));
  // The first spelling gets the first copy, right after the root.
  EXPECT_EQ(root[0].elem, ElemType::structure(1));
  // Far fewer copies than spellings, and every field still points at one.
  EXPECT_LT(schema->structs.size(), static_cast<std::size_t>(kSpellings) / 4);
  // Whether a field points at its own copy or at a shared entry, that struct must hold all 4000
  // fields.
  for (const FieldLayout& f : root) {
    ASSERT_TRUE(f.elem.is_struct());
    EXPECT_EQ(schema->structs[f.elem.index].fields.size(), static_cast<std::size_t>(kFields));
  }
}

}  // namespace
}  // namespace brindle
