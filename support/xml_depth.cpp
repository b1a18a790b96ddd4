#include "support/xml_depth.h"

namespace cf {
namespace {

// Position just past the first `end` at or after `from`; the text's end when there is none.
std::size_t PastNext(std::string_view text, std::size_t from, std::string_view end) {
    const std::size_t found = text.find(end, from);
    return found == std::string_view::npos ? text.size() : found + end.size();
}

// The parser takes every byte from 127 up as a letter (the start of a UTF-8 name).
bool StartsElementName(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || byte == '_' ||
           byte >= 0x7F;
}

bool StartsWithIgnoringCase(std::string_view text, std::size_t at, std::string_view prefix) {
    if (text.size() - at < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[at + i];
        c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        if (c != prefix[i])
            return false;
    }
    return true;
}

} // namespace

// Where a start tag opens one level deeper than `maxDepth`, if one does. The parser recurses
// once per level, so this is decided on the text before it runs. The text is split into markup as
// the parser splits it: comments, CDATA sections, declarations and other "<!" or "<?" markup nest
// nothing and end where the parser ends them (at the earliest, so nothing they might hide is
// missed); a start tag ends at the first ">" outside its quoted attribute values and nests unless
// it is "/>"; an end tag closes one level. Past a point where the parser would stop at an error
// the count carries on, which can only find a document deeper than it is.
std::optional<std::size_t> XmlTooDeepAt(std::string_view text, int maxDepth) {
    int depth = 0;
    std::size_t i = text.find('<');
    while (i < text.size()) {
        if (text.compare(i, 4, "<!--") == 0) {
            i = PastNext(text, i + 4, "-->");
        } else if (text.compare(i, 9, "<![CDATA[") == 0) {
            i = PastNext(text, i + 9, "]]>");
        } else if (i + 1 < text.size() && text[i + 1] == '/') {
            depth = depth > 0 ? depth - 1 : 0; // at the top level it is unknown markup
            i = PastNext(text, i + 2, ">");
        } else if (StartsWithIgnoringCase(text, i, "<?xml") || i + 1 >= text.size() ||
                   !StartsElementName(text[i + 1])) {
            i = PastNext(text, i + 1, ">");
        } else {
            const std::size_t tag = i;
            char quote = '\0';
            bool afterEquals = false;
            std::size_t j = i + 1;
            for (; j < text.size(); ++j) {
                const char c = text[j];
                if (quote != '\0') {
                    if (c == quote)
                        quote = '\0';
                } else if ((c == '"' || c == '\'') && afterEquals) {
                    quote = c;
                } else if (c == '>') {
                    break;
                }
                if (c == '=')
                    afterEquals = true;
                else if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
                    afterEquals = false;
            }
            if (j >= text.size())
                j = text.size(); // unfinished: the parser fails here, after opening it
            if (text[j - 1] != '/' && ++depth > maxDepth)
                return tag;
            i = j + 1;
        }
        i = text.find('<', i);
    }
    return std::nullopt;
}

} // namespace cf
