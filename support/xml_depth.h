#pragma once
// How deep an XML text nests, told before a recursive parser (TinyXML) runs on it: a document
// nested thousands of levels deep would overflow the stack of a parser that recurses once per
// level.

#include <cstddef>
#include <optional>
#include <string_view>

namespace cf {

// The offset of the start tag that opens level maxDepth + 1, if the text has one. Comments, CDATA
// sections, declarations and other "<!" or "<?" markup nest nothing; a start tag ends at the first
// ">" outside its quoted attribute values and nests unless it is "/>"; an end tag closes one
// level. Where the parser would stop at an error the count carries on, which can only find a
// document deeper than it is.
std::optional<std::size_t> XmlTooDeepAt(std::string_view text, int maxDepth);

} // namespace cf
