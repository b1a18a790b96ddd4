/*
 * Keeps texts by id and splices them into other texts. AddDocument fills a table from parsed XML,
 * and SubstituteStringRefs scans a text from left to right and asks Lookup for each reference it
 * meets. The result is a copy, so the table must be filled before the texts that refer to it are
 * substituted.
 */
#include "ui/resources/string_table.h"

#include "ui/geometry/pos.h"
#include "ui/resources/xml_document.h"

#include <climits>
#include <cstdint>
#include <cstring>

namespace ui {
namespace {

// Wide-text form of the layout number reading: blanks, sign, leading digits.
int WideDecimalInt(std::wstring_view text) {
    // The number reader takes narrow text, so characters are copied up to the first non-ASCII one;
    // the cap keeps a long rest of the text from being copied for each reference.
    std::string narrow;
    for (const wchar_t c : text) {
        if (c > 0x7F)
            break;
        narrow.push_back(static_cast<char>(c));
        if (narrow.size() > 32)
            break;
    }
    return ParseDecimalInt(narrow);
}

} // namespace

int ChooseStringTableId(std::wstring_view tid1, std::wstring_view tid2) {
    return tid1 == L"11" && tid2 == L"1" ? kStringTableSecondBranding : kStringTableFirstBranding;
}

BkString& BkString::Instance() {
    static BkString instance;
    return instance;
}

std::wstring BkString::Lookup(int id) const {
    const auto it = table_.find(id);
    return it == table_.end() ? std::wstring() : it->second;
}

bool BkString::AddDocument(std::string_view xml, bool override) {
    TiXmlDocument doc;
    if (!ParseXmlDocument(xml, doc))
        return false;
    const TiXmlElement* root = doc.RootElement();
    if (std::strcmp(root->Value(), "string") != 0)
        return false;
    for (const TiXmlElement* s = root->FirstChildElement("s"); s; s = s->NextSiblingElement("s")) {
        const int id = AttributeInt(*s, "id");
        if (id <= 0)
            continue;
        // With override unset the first of two equal ids wins, even inside one document; with it
        // set the last one wins.
        if (!override && table_.count(id))
            continue;
        table_[id] = ElementText(*s);
    }
    return true;
}

std::wstring SubstituteStringRefs(std::wstring_view input, const BkString& table) {
    static constexpr std::wstring_view kToken = L"%str";
    std::wstring text(input);
    std::size_t from = 0;
    for (;;) {
        const std::size_t start = text.find(kToken, from);
        if (start == std::wstring::npos)
            break;
        const std::size_t numberAt = start + kToken.size();
        const int id = WideDecimalInt(std::wstring_view(text).substr(numberAt));
        if (id <= 0)
            break;
        const std::size_t close = text.find(L'%', numberAt);
        if (close == std::wstring::npos)
            break;
        const std::wstring replacement = table.Lookup(id);
        text.replace(start, close - start + 1, replacement);
        // The search resumes behind the inserted text, so a reference inside a replacement is not
        // expanded. For "a%str5%b" with "xy" as text 5, start is 1, close is 6 and from becomes 3.
        from = start + replacement.size();
    }
    return text;
}

std::wstring SubstituteStringRefs(std::wstring_view text) {
    return SubstituteStringRefs(text, BkString::Instance());
}

} // namespace ui
