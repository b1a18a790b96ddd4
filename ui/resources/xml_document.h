#pragma once
// Parsing of the framework's XML documents: UTF-8 (a byte-order mark is allowed), TinyXML in its
// UTF-8 mode. Where a document does not parse, the error position is kept for the people who
// write layouts.

#include <tinyxml.h>

#include <string>
#include <string_view>

namespace ui {

struct XmlError {
    int line = 0;   // 1-based; 0 when unknown
    int column = 0; // 1-based; 0 when unknown
    std::string message;
};

// Elements nest at most this deep in any document; deeper ones are refused before parsing.
inline constexpr int kMaxXmlDepth = 256;

// Parses `bytes` into `doc`; false with `error` filled (when given) when it does not parse or nests
// too deeply.
bool ParseXmlDocument(std::string_view bytes, TiXmlDocument& doc, XmlError* error = nullptr);

// Attribute text of an element; empty when absent.
std::string AttributeText(const TiXmlElement& element, const char* name);
// Integer attribute read as layouts read numbers; `fallback` when absent.
int AttributeInt(const TiXmlElement& element, const char* name, int fallback = 0);
// The element's text, decoded to wide text; empty when it has none.
std::wstring ElementText(const TiXmlElement& element);

} // namespace ui
