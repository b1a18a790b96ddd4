#include "cloud/switch_config.h"

#include "platform/clock.h"
#include "support/ini_wrapper.h"
#include "support/text.h"
#include "support/utf.h"
#include "support/xml_depth.h"

#include <tinyxml.h>

#include <climits>
#include <cstdlib>

namespace {

std::wstring WideAttribute(const TiXmlElement& element, const char* name) {
    const char* value = element.Attribute(name);
    return value ? cf::Utf8ToWide(value) : std::wstring();
}

std::int32_t IntAttribute(const TiXmlElement& element, const char* name, std::int32_t fallback) {
    const char* value = element.Attribute(name);
    if (!value)
        return fallback;
    return ParseAttributeInt(value).value_or(fallback);
}

wchar_t FoldAscii(wchar_t c) {
    return c >= L'A' && c <= L'Z' ? c - L'A' + L'a' : c;
}

// The first child node with this value, then every element after it. The first one counts only
// when it is an element itself.
template <typename Visit>
void ForEachFrom(const TiXmlNode& parent, const char* firstValue, Visit visit) {
    const TiXmlNode* first = parent.FirstChild(firstValue);
    if (!first)
        return;
    if (const TiXmlElement* element = first->ToElement())
        visit(*element);
    for (const TiXmlElement* e = first->NextSiblingElement(); e; e = e->NextSiblingElement())
        visit(*e);
}

// Parses the text into `document` and gives its root element; null when the text is no switch
// document. The parser lets text without any element pass ("<<<" reads as unknown nodes), so a
// missing root counts as a failure too.
const TiXmlElement* ParseDocument(std::string_view utf8, TiXmlDocument& document) {
    // The parser steps over a multi-byte character by the length its first byte announces, so a
    // cut-off sequence at the end of the text would make it read past the terminator. Invalid
    // sequences become U+FFFD first, as they would in the attribute texts anyway.
    const std::string text = cf::WideToUtf8(cf::Utf8ToWide(utf8));
    // The parser recurses once per level: a text nested too deep is refused before it runs.
    if (cf::XmlTooDeepAt(text, kMaxSwitchDocumentDepth))
        return nullptr;
    document.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
    if (document.Error())
        return nullptr;
    return document.RootElement();
}

ProductCondition ReadCondition(const TiXmlElement& element) {
    ProductCondition condition;
    condition.tid1 = WideAttribute(element, "tid1");
    condition.tid2 = WideAttribute(element, "tid2");
    condition.tod1 = WideAttribute(element, "tod1");
    condition.tod2 = WideAttribute(element, "tod2");
    condition.ver = WideAttribute(element, "ver");
    return condition;
}

// One switch element into an entry; nothing when it is not for us.
std::optional<SwitchEntry> EvaluateSwitch(const TiXmlElement& element, std::int32_t tryNo,
                                          const SwitchIdentity& identity, const RolloutDraw& draw) {
    SwitchEntry entry;
    entry.id = IntAttribute(element, "id", 0);
    entry.name = WideAttribute(element, "name");
    entry.on = ParseOnList(WideAttribute(element, "on"));
    entry.percent = IntAttribute(element, "percent", 100);
    ForEachFrom(element, "productid", [&](const TiXmlElement& condition) {
        entry.conditions.push_back(ReadCondition(condition));
    });

    // -1 first retires a switch for every package.
    if (!entry.on.empty() && entry.on.front() == -1)
        return std::nullopt;
    bool forPackage = false;
    for (std::int32_t number : entry.on)
        forPackage = forPackage || number == tryNo;
    bool forIdentity = entry.conditions.empty();
    for (const ProductCondition& condition : entry.conditions)
        forIdentity = forIdentity || ConditionMatches(condition, identity);
    if (!forPackage || !forIdentity)
        return std::nullopt;

    entry.enabled = IsRolledOut(entry.percent, draw ? draw() : DrawRolloutNumber());
    return entry;
}

} // namespace

int DrawRolloutNumber() {
    std::srand(static_cast<unsigned>(platform::TickCountMs()));
    return std::rand();
}

std::vector<std::int32_t> ParseOnList(std::wstring_view text) {
    std::vector<std::int32_t> numbers;
    while (!text.empty()) {
        const std::size_t comma = text.find(L',');
        const std::wstring_view token = text.substr(0, comma);
        if (!token.empty())
            numbers.push_back(cf::WToI(token));
        if (comma == std::wstring_view::npos)
            break;
        text.remove_prefix(comma + 1);
    }
    return numbers;
}

std::optional<std::int32_t> ParseAttributeInt(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    if (i >= text.size() || text[i] < '0' || text[i] > '9')
        return std::nullopt;
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (value <= static_cast<long long>(INT_MAX) + 1)
            value = value * 10 + (text[i] - '0');
    }
    if (negative)
        value = -value;
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<std::int32_t>(value);
}

bool EqualsIgnoringCase(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (FoldAscii(a[i]) != FoldAscii(b[i]))
            return false;
    }
    return true;
}

bool ConditionMatches(const ProductCondition& condition, const SwitchIdentity& identity) {
    const std::pair<const std::wstring*, const std::wstring*> fields[] = {
        {&condition.tid1, &identity.tid1}, {&condition.tid2, &identity.tid2},
        {&condition.tod1, &identity.tod1}, {&condition.tod2, &identity.tod2},
        {&condition.ver, &identity.ver},
    };
    for (const auto& [wanted, ours] : fields) {
        if (!wanted->empty() && !EqualsIgnoringCase(*wanted, *ours))
            return false;
    }
    return true;
}

bool IsRolledOut(std::int32_t percent, int draw) {
    return percent >= 1 && percent >= draw % 100 + 1;
}

bool IsSwitchDocument(std::string_view utf8) {
    TiXmlDocument document;
    return ParseDocument(utf8, document) != nullptr;
}

std::optional<SwitchGroups> EvaluateSwitchDocument(std::string_view utf8, std::int32_t tryNo,
                                                   const SwitchIdentity& identity,
                                                   const RolloutDraw& draw) {
    TiXmlDocument document;
    const TiXmlElement* root = ParseDocument(utf8, document);
    if (!root)
        return std::nullopt;

    SwitchGroups groups;
    for (const TiXmlElement* group = root->FirstChildElement("group"); group;
         group = group->NextSiblingElement("group")) {
        const std::wstring name = WideAttribute(*group, "name");
        if (name.empty())
            continue;
        std::vector<SwitchEntry> entries;
        ForEachFrom(*group, "switch", [&](const TiXmlElement& element) {
            if (auto entry = EvaluateSwitch(element, tryNo, identity, draw))
                entries.push_back(std::move(*entry));
        });
        groups[name] = std::move(entries);
    }
    return groups;
}
