// Text preparation: the lines of an IDL schema as recordings store it that
// are not IDL are dropped before the grammar reads it.
#pragma once

#include <string>
#include <string_view>

namespace brindle::idl {

// Drops preprocessor lines ("#..."), separator lines (three or more "=" only)
// and "IDL:" header lines, with which "ros2idl" schemas concatenate the
// definitions of several types; joins the rest with line feeds.
//
// Everything else (comments, string and character literals, unions,
// enumerator values, "unsigned short", wide strings) is the grammar's: a
// text pass cannot tell a keyword inside a literal or an annotation from
// one that means what it says.
std::string filter_lines(std::string_view text);

}  // namespace brindle::idl
