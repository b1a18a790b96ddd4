#pragma once
// The string table: user-visible texts by positive id, referred to from layouts as "%str<id>%".
// Two branding tables exist (10002, 10003); the install channel chooses one at start.

#include <map>
#include <string>
#include <string_view>

namespace ui {

constexpr int kStringTableFirstBranding = 10002;
constexpr int kStringTableSecondBranding = 10003;
constexpr int kStringTableExtension = 160010;

// 10003 only for the channel pair tid1 "11" / tid2 "1"; 10002 for everything else.
int ChooseStringTableId(std::wstring_view tid1, std::wstring_view tid2);

class BkString {
public:
    static BkString& Instance();

    // The text of `id`; empty when there is none.
    std::wstring Lookup(int id) const;

    void Clear() { table_.clear(); }

    // Adds the entries of one `string` document (children `s` with "id" and their text). With
    // `override` unset an id already present keeps its text. False when the document does not parse
    // or its root is not `string`.
    bool AddDocument(std::string_view xml, bool override);

    void Set(int id, std::wstring text) { table_[id] = std::move(text); }
    std::size_t Size() const { return table_.size(); }

private:
    std::map<int, std::wstring> table_;
};

// Replaces every "%str<n>%" by the text of string n (empty when the table lacks it). A reference
// whose number is not positive, or that has no closing "%", ends the substitution and stays.
std::wstring SubstituteStringRefs(std::wstring_view text, const BkString& table);
std::wstring SubstituteStringRefs(std::wstring_view text);

} // namespace ui
