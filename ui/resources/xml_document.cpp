/*
 * Turns UTF-8 bytes into a TinyXML document and reads values out of its elements. ParseXmlDocument
 * strips the byte-order mark, checks the nesting depth and only then parses; on failure it fills
 * the caller's XmlError, using Locate where the parser has not run. The readers at the end turn a
 * missing attribute or text into an empty value or a fallback, so their callers need no null
 * checks.
 */
#include "ui/resources/xml_document.h"

#include "support/utf.h"
#include "support/xml_depth.h"
#include "ui/geometry/pos.h"

#include <optional>

namespace ui {
namespace {

// Line and column of `offset` counted as the parser counts them: "\n", "\r", "\r\n" and "\n\r"
// end a line, a tab moves to the next tab stop, a UTF-8 sequence is one column.
void Locate(std::string_view text, std::size_t offset, int tabSize, XmlError& error) {
    int row = 0, col = 0;
    for (std::size_t i = 0; i < offset;) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\n' || byte == '\r') {
            ++row;
            col = 0;
            const char pair = byte == '\n' ? '\r' : '\n';
            i += i + 1 < offset && text[i + 1] == pair ? 2 : 1;
            continue;
        }
        if (byte == '\t') {
            // Columns count from 0 here. With tab size 4, a tab at col 1 moves to (1 / 4 + 1) * 4
            // = 4.
            col = tabSize > 0 ? (col / tabSize + 1) * tabSize : col + 1;
            ++i;
            continue;
        }
        i += byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        ++col;
    }
    error.line = row + 1;
    error.column = col + 1;
}

} // namespace

bool ParseXmlDocument(std::string_view bytes, TiXmlDocument& doc, XmlError* error) {
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF")
        bytes.remove_prefix(3);
    doc.Clear();
    // TinyXML parses nested elements by recursion, so the depth must be limited before Parse
    // starts using the stack.
    if (const auto tooDeep = cf::XmlTooDeepAt(bytes, kMaxXmlDepth)) {
        if (error) {
            Locate(bytes, *tooDeep, doc.TabSize(), *error);
            error->message = "elements nested more than " + std::to_string(kMaxXmlDepth) + " deep";
        }
        return false;
    }
    const std::string text(bytes); // TinyXML reads a terminated string
    doc.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
    if (!doc.Error() && doc.RootElement())
        return true;
    if (error) {
        error->line = doc.Error() ? doc.ErrorRow() : 0;
        error->column = doc.Error() ? doc.ErrorCol() : 0;
        error->message = doc.Error() ? doc.ErrorDesc() : "no root element";
    }
    return false;
}

std::string AttributeText(const TiXmlElement& element, const char* name) {
    const char* value = element.Attribute(name);
    return value ? value : "";
}

int AttributeInt(const TiXmlElement& element, const char* name, int fallback) {
    const char* value = element.Attribute(name);
    return value ? ParseDecimalInt(value) : fallback;
}

std::wstring ElementText(const TiXmlElement& element) {
    // GetText returns text only when the element's first child is a text node, so "<s><b/>x</s>"
    // reads as empty.
    const char* text = element.GetText();
    return text ? cf::Utf8ToWide(text) : std::wstring();
}

} // namespace ui
