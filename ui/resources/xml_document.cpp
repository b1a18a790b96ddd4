#include "ui/resources/xml_document.h"

#include "support/utf.h"
#include "ui/geometry/pos.h"

namespace ui {

bool ParseXmlDocument(std::string_view bytes, TiXmlDocument& doc, XmlError* error) {
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF")
        bytes.remove_prefix(3);
    const std::string text(bytes); // TinyXML reads a terminated string
    doc.Clear();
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
    const char* text = element.GetText();
    return text ? cf::Utf8ToWide(text) : std::wstring();
}

} // namespace ui
