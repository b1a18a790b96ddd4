/*
 * Reads JSON text into a tree of values, lets handles walk and change that tree, and writes it
 * back as text. Document::Parse tries the root kinds in turn over one Reader; arrays and objects
 * read their children through Reader::ParseChild, which calls the Parse of the chosen kind, so
 * nesting is recursion bounded by a depth count. Containers own their children, while parent_ and
 * index_ point back up so that Handle::Replace can find a value's slot. Handles hold raw pointers
 * into the tree, so replacing a value or clearing the document leaves other handles to the old
 * values dangling.
 */
#include "support/bk_json.h"

#include "support/text.h"

#include <cstdio>
#include <cwchar>
#include <type_traits>

namespace cf::BkJson {

// Reading position over one text, with the error of the current attempt and the nesting depth.
class Reader {
public:
    // Keeps a view, not a copy, so the text must outlive the reader.
    explicit Reader(std::wstring_view text) : text_(text) {}

    bool AtEnd() const { return pos_ >= text_.size(); }
    // The current character, or NUL at the end of the text.
    wchar_t Peek() const { return pos_ < text_.size() ? text_[pos_] : L'\0'; }
    // No check for the end here: callers step only over a character they have already seen. A
    // position past the end would make Rest() throw, since substr does not accept it.
    void Advance() { ++pos_; }
    size_t Pos() const { return pos_; }
    void SetPos(size_t pos) { pos_ = pos; }
    std::wstring_view Rest() const { return text_.substr(pos_); }

    // Only the four blanks of JSON are skipped. Any other space character stays and is judged by
    // whoever reads next.
    void SkipWhitespace() {
        while (pos_ < text_.size()) {
            const wchar_t c = text_[pos_];
            if (c != L'\t' && c != L'\n' && c != L'\r' && c != L' ')
                break;
            ++pos_;
        }
    }

    // Records `code` at the current position. The innermost reader that knows what went wrong
    // records first; containers only add "unreadable value" for children that recorded nothing.
    bool Fail(int code) {
        // A second call overwrites the first record, which is why ParseChild looks at the code
        // before adding its own. The result is always false so that a reader can fail and return
        // in one statement.
        code_ = code;
        errorPos_ = pos_;
        return false;
    }
    int Code() const { return code_; }

    // Starts a new attempt from the beginning of the text.
    void Restart() {
        // All four fields go back together; a leftover depth or code from a failed attempt would
        // otherwise leak into the next one.
        pos_ = 0;
        code_ = kErrorNone;
        errorPos_ = 0;
        depth_ = 0;
    }

    // The level is counted even when it is refused, so a caller that gets false still has to call
    // Leave. Reads that fail further on skip Leave, and the next Restart resets the count.
    bool Enter() { return ++depth_ <= kMaxDepth; }
    void Leave() { --depth_; }

    Error ErrorRecord() const {
        Error error;
        error.code = code_;
        error.line = 1;
        size_t lineStart = 0;
        for (size_t i = 0; i < errorPos_ && i < text_.size(); ++i) {
            if (text_[i] == L'\n') {
                ++error.line;
                lineStart = i + 1;
            }
        }
        error.column = static_cast<int>(errorPos_ - lineStart) + 1;
        return error;
    }

    // Reads a value inside an array or object, chosen by its first character.
    std::unique_ptr<Value> ParseChild();
    // Reads a quoted string (a string value or a member name) into `out`.
    bool ParseQuoted(std::wstring& out);

private:
    std::wstring_view text_;
    size_t pos_ = 0;
    int code_ = kErrorNone;
    size_t errorPos_ = 0;
    int depth_ = 0;
};

namespace {

bool IsDigit(wchar_t c) {
    return c >= L'0' && c <= L'9';
}

// Reads the four hexadecimal digits of a \u escape at the start of `s`; -1 when they are not.
long FourHex(std::wstring_view s) {
    // The size is checked first because the digits are indexed directly. Unlike the loop in
    // ParseQuoted, this only looks ahead and moves no position.
    if (s.size() < 4)
        return -1;
    long value = 0;
    for (size_t i = 0; i < 4; ++i) {
        const int digit = cf::HexDigitValue(s[i]);
        if (digit < 0)
            return -1;
        value = value * 16 + digit;
    }
    return value;
}

// Reads "true"/"false"/"null"-style literals: all or nothing, the position is kept on failure.
bool ReadLiteral(Reader& reader, std::wstring_view literal) {
    // When less text is left than the literal needs, substr returns the shorter rest and the
    // comparison fails. What follows the literal is not examined: "nullx" matches here, and in an
    // array the x then fails as a missing separator.
    if (reader.Rest().substr(0, literal.size()) != literal)
        return false;
    reader.SetPos(reader.Pos() + literal.size());
    return true;
}

// Optional minus, then decimal digits accumulated with wrap-around in the unsigned type.
template <typename Signed> bool ReadInteger(Reader& reader, Signed& out) {
    using Unsigned = std::make_unsigned_t<Signed>;
    // Remembered so that a minus without digits can be given back.
    const size_t start = reader.Pos();
    bool negative = false;
    if (reader.Peek() == L'-') {
        negative = true;
        reader.Advance();
        // A minus as the very last character has its own error code, recorded just after the
        // minus.
        if (reader.AtEnd())
            return reader.Fail(kErrorMinusAtEnd);
    }
    // Nothing is recorded here, so for "-x" inside a container ParseChild adds the
    // unreadable-value error, placed at the minus because the position was put back.
    if (!IsDigit(reader.Peek())) {
        reader.SetPos(start);
        return false;
    }
    // Unsigned arithmetic keeps overflow defined. In a 64-bit type 18446744073709551617 is 2^64 +
    // 1 and comes out as 1; no error is raised for too many digits.
    Unsigned value = 0;
    while (IsDigit(reader.Peek())) {
        value = static_cast<Unsigned>(value * 10u + static_cast<Unsigned>(reader.Peek() - L'0'));
        reader.Advance();
    }
    // Negating in the unsigned type also covers the lowest value, whose magnitude the signed type
    // cannot hold. For "-5" the subtraction wraps, and the cast below brings it back to -5.
    if (negative)
        value = static_cast<Unsigned>(Unsigned(0) - value);
    out = static_cast<Signed>(value);
    return true;
}

// A count of zero or less adds nothing; cast to size_t, a negative one would ask for an enormous
// string.
void AppendSpaces(std::wstring& out, int count) {
    if (count > 0)
        out.append(static_cast<size_t>(count), L' ');
}

// Writes the short escapes that ParseQuoted understands, the slash included, so "a/b" is written
// as "a\/b" and reads back the same.
void WriteQuoted(std::wstring& out, std::wstring_view s) {
    out += L'"';
    for (const wchar_t c : s) {
        switch (c) {
        case L'"':
            out += L"\\\"";
            break;
        case L'/':
            out += L"\\/";
            break;
        case L'\\':
            out += L"\\\\";
            break;
        case L'\b':
            out += L"\\b";
            break;
        case L'\t':
            out += L"\\t";
            break;
        case L'\n':
            out += L"\\n";
            break;
        case L'\f':
            out += L"\\f";
            break;
        case L'\r':
            out += L"\\r";
            break;
        default:
            if (const auto unit = static_cast<std::make_unsigned_t<wchar_t>>(c);
                unit < 32 || (unit >= 127 && unit <= 255)) {
                wchar_t escaped[8];
                // Values reaching this line are at most 255, so the result is six characters plus
                // the terminator and fits in the buffer.
                std::swprintf(escaped, 8, L"\\u%04x", static_cast<unsigned>(c));
                out += escaped;
            } else {
                out += c;
            }
        }
    }
    out += L'"';
}

bool IsContainer(const Value& value) {
    return value.GetKind() == kObject || value.GetKind() == kArray;
}

} // namespace

// On success the position is just past the closing quote. On failure `out` may hold the part read
// so far, so callers must not use it.
bool Reader::ParseQuoted(std::wstring& out) {
    if (Peek() != L'"')
        return Fail(kErrorStringStart);
    Advance();
    out.clear();
    for (;;) {
        // Copy a run of plain characters at once.
        const size_t runStart = pos_;
        // Only a quote or a backslash ends a run, so raw line breaks and other control characters
        // inside a string are accepted unchanged.
        while (pos_ < text_.size() && text_[pos_] != L'"' && text_[pos_] != L'\\')
            ++pos_;
        out.append(text_.substr(runStart, pos_ - runStart));
        if (AtEnd())
            return Fail(kErrorStringEnd);
        if (Peek() == L'"') {
            Advance();
            return true;
        }
        Advance(); // the backslash
        // Whatever follows a backslash must be one of the escapes below; the end of the text
        // there counts as an invalid escape.
        switch (Peek()) {
        case L'"':
            out += L'"';
            break;
        case L'/':
            out += L'/';
            break;
        case L'\\':
            out += L'\\';
            break;
        case L'b':
            out += L'\b';
            break;
        case L'f':
            out += L'\f';
            break;
        case L'n':
            out += L'\n';
            break;
        case L'r':
            out += L'\r';
            break;
        case L't':
            out += L'\t';
            break;
        case L'u': {
            Advance();
            long value = 0;
            for (int i = 0; i < 4; ++i) {
                const int digit = cf::HexDigitValue(Peek());
                if (digit < 0)
                    return Fail(kErrorEscape);
                value = value * 16 + digit;
                Advance();
            }
            if (value == 0)
                return Fail(kErrorEscape);
            // Where wide characters are 32 bits, an escaped surrogate pair becomes the one
            // character it encodes; a lone surrogate is kept as it is.
            if constexpr (sizeof(wchar_t) > 2) {
                if (value >= 0xD800 && value <= 0xDBFF) {
                    const std::wstring_view rest = Rest();
                    if (rest.size() >= 6 && rest[0] == L'\\' && rest[1] == L'u') {
                        const long low = FourHex(rest.substr(2));
                        if (low >= 0xDC00 && low <= 0xDFFF) {
                            value = 0x10000 + ((value - 0xD800) << 10) + (low - 0xDC00);
                            // Steps over the second escape as a whole: backslash, u and four
                            // digits.
                            pos_ += 6;
                        }
                    }
                }
            }
            out += static_cast<wchar_t>(value);
            continue; // the digits have been consumed already
        }
        default:
            return Fail(kErrorEscape);
        }
        Advance();
    }
}

// One character is enough to choose the kind; the chosen Parse then checks the full syntax.
// Integers inside containers always become ValueLongLong. A fraction is not read: in "[1.5]" the
// number ends at 1 and the point then fails as a missing separator.
std::unique_ptr<Value> Reader::ParseChild() {
    const wchar_t c = Peek();
    std::unique_ptr<Value> value;
    if (c == L'"')
        value = std::make_unique<ValueString>();
    else if (c == L'-' || IsDigit(c))
        value = std::make_unique<ValueLongLong>();
    else if (c == L'[')
        value = std::make_unique<ValueArray>();
    else if (c == L'f' || c == L't')
        value = std::make_unique<ValueBool>();
    else if (c == L'n')
        value = std::make_unique<ValueNull>();
    else if (c == L'{')
        value = std::make_unique<ValueObject>();
    else {
        Fail(kErrorUnreadable);
        return nullptr;
    }
    if (!value->Parse(*this)) {
        // Keeps the more exact error of a nested reader; literals and a bare minus are the ones
        // that fail without recording.
        if (code_ == kErrorNone)
            Fail(kErrorUnreadable);
        return nullptr;
    }
    return value;
}

// --- reading ---------------------------------------------------------------------------------

bool ValueNull::Parse(Reader& reader) {
    return ReadLiteral(reader, L"null");
}

bool ValueBool::Parse(Reader& reader) {
    if (ReadLiteral(reader, L"true")) {
        value = true;
        return true;
    }
    if (ReadLiteral(reader, L"false")) {
        value = false;
        return true;
    }
    return false;
}

bool ValueString::Parse(Reader& reader) {
    return reader.ParseQuoted(value);
}

bool ValueLong::Parse(Reader& reader) {
    return ReadInteger(reader, value);
}

bool ValueLongLong::Parse(Reader& reader) {
    return ReadInteger(reader, value);
}

bool ValueArray::Parse(Reader& reader) {
    if (reader.Peek() != L'[')
        return reader.Fail(kErrorArrayStart);
    // Refuses nesting deeper than kMaxDepth before going down, which bounds the recursion through
    // ParseChild.
    if (!reader.Enter()) {
        reader.Leave();
        return reader.Fail(kErrorUnreadable);
    }
    reader.Advance();
    reader.SkipWhitespace();
    if (reader.Peek() == L']') {
        reader.Advance();
        reader.Leave();
        return true;
    }
    for (;;) {
        reader.SkipWhitespace();
        // After a comma a value must follow, so "[1,]" fails here with the closing bracket as an
        // unreadable value.
        std::unique_ptr<Value> element = reader.ParseChild();
        if (!element)
            return false;
        Append(std::move(element));
        reader.SkipWhitespace();
        const wchar_t c = reader.Peek();
        if (c == L',') {
            reader.Advance();
            continue;
        }
        if (c == L']') {
            reader.Advance();
            reader.Leave();
            return true;
        }
        return reader.Fail(kErrorSeparator);
    }
}

bool ValueObject::Parse(Reader& reader) {
    if (reader.Peek() != L'{')
        return reader.Fail(kErrorObjectStart);
    if (!reader.Enter()) {
        reader.Leave();
        return reader.Fail(kErrorUnreadable);
    }
    reader.Advance();
    reader.SkipWhitespace();
    if (reader.Peek() == L'}') {
        reader.Advance();
        reader.Leave();
        return true;
    }
    // One buffer serves all keys: ParseQuoted clears it each time and Set makes its own copy.
    std::wstring key;
    for (;;) {
        reader.SkipWhitespace();
        // A name is required after a comma too, so a trailing comma before the closing brace fails
        // as a missing string start.
        if (!reader.ParseQuoted(key))
            return false;
        reader.SkipWhitespace();
        if (reader.Peek() != L':')
            return reader.Fail(kErrorColon);
        reader.Advance();
        reader.SkipWhitespace();
        std::unique_ptr<Value> member = reader.ParseChild();
        if (!member)
            return false;
        Set(key, std::move(member)); // a repeated key keeps the later value
        reader.SkipWhitespace();
        const wchar_t c = reader.Peek();
        if (c == L',') {
            reader.Advance();
            continue;
        }
        if (c == L'}') {
            reader.Advance();
            reader.Leave();
            return true;
        }
        return reader.Fail(kErrorSeparator);
    }
}

// --- writing ---------------------------------------------------------------------------------

void ValueNull::Write(std::wstring& out, bool, int, int) const {
    out += L"null";
}

void ValueBool::Write(std::wstring& out, bool, int, int) const {
    out += value ? L"true" : L"false";
}

void ValueString::Write(std::wstring& out, bool, int, int) const {
    WriteQuoted(out, value);
}

void ValueLong::Write(std::wstring& out, bool, int, int) const {
    out += std::to_wstring(value);
}

void ValueLongLong::Write(std::wstring& out, bool, int, int) const {
    out += std::to_wstring(value);
}

// `indent` is the column of the line the array starts on, and children get indent + step. Both
// matter only in pretty output.
void ValueArray::Write(std::wstring& out, bool pretty, int indent, int step) const {
    bool multiline = false;
    if (pretty) {
        // Pretty output breaks lines only for two or more elements or for a nested container: one
        // number stays "[5]" and an empty array stays "[]".
        multiline = elements_.size() > 1;
        for (const auto& element : elements_)
            multiline = multiline || IsContainer(*element);
    }
    out += L'[';
    if (multiline)
        out += L"\r\n";
    for (size_t i = 0; i < elements_.size(); ++i) {
        if (i > 0)
            out += pretty ? L", " : L",";
        if (multiline)
            AppendSpaces(out, indent + step);
        elements_[i]->Write(out, pretty, indent + step, step);
    }
    if (multiline) {
        out += L"\r\n";
        AppendSpaces(out, indent);
    }
    out += L']';
}

// Members come out in the order of the map, not in the order they were added. Pretty output breaks
// the line even when there are no members, and puts the closing brace at `indent`; compact output
// has no blanks between tokens, as in {"a":1}.
void ValueObject::Write(std::wstring& out, bool pretty, int indent, int step) const {
    out += L'{';
    if (pretty)
        out += L"\r\n";
    size_t i = 0;
    for (const auto& [key, value] : members_) {
        // Counted by hand because the range loop gives no index; it keeps the comma off the final
        // member.
        const bool last = ++i == members_.size();
        if (pretty) {
            AppendSpaces(out, indent + step);
            WriteQuoted(out, key);
            out += L" : ";
            value->Write(out, true, indent + step, step);
            if (!last)
                out += L',';
            out += L"\r\n";
        } else {
            WriteQuoted(out, key);
            out += L':';
            value->Write(out, false, indent + step, step);
            if (!last)
                out += L',';
        }
    }
    if (pretty)
        AppendSpaces(out, indent);
    out += L'}';
}

// --- containers ------------------------------------------------------------------------------

Value* ValueObject::Find(std::wstring_view key) const {
    auto it = members_.find(key);
    return it == members_.end() ? nullptr : it->second.get();
}

// Takes ownership of `value`, which must not be null. An existing member under the key is
// destroyed, so handles to it or to anything below it become invalid.
Value* ValueObject::Set(std::wstring_view key, std::unique_ptr<Value> value) {
    value->parent_ = this;
    // Members have no position; -1 marks that, and Replace finds them by pointer.
    value->index_ = -1;
    // Taken before the move empties `value`; the object itself stays at the same address.
    Value* stored = value.get();
    // One search serves both cases: the result is either the equal key or the right hint for
    // inserting a new one.
    auto it = members_.lower_bound(key);
    if (it != members_.end() && !members_.key_comp()(key, it->first))
        it->second = std::move(value);
    else
        members_.emplace_hint(it, std::wstring(key), std::move(value));
    return stored;
}

Value* ValueArray::Append(std::unique_ptr<Value> value) {
    value->parent_ = this;
    // The size before the push is the position the element is about to get. Replace relies on this
    // index matching the slot.
    value->index_ = static_cast<int>(elements_.size());
    elements_.push_back(std::move(value));
    return elements_.back().get();
}

// --- handles ---------------------------------------------------------------------------------

Value* Handle::Replace(std::unique_ptr<Value> value) {
    // Puts `value` into the slot of the current one and points this handle at it. A value without
    // a parent has no slot to change, so the result is null and nothing happens.
    if (!value_ || !value_->parent_)
        return nullptr;
    // Read before the assignment below, which destroys the old value.
    Value* parent = value_->parent_;
    Value* stored = nullptr;
    if (parent->GetKind() == kArray) {
        auto& elements = static_cast<ValueArray*>(parent)->elements_;
        const int index = value_->index_;
        // The index is trusted only if the slot really holds this value; otherwise nothing is
        // replaced.
        if (index < 0 || static_cast<size_t>(index) >= elements.size() ||
            elements[static_cast<size_t>(index)].get() != value_)
            return nullptr;
        value->parent_ = parent;
        value->index_ = index;
        stored = value.get();
        elements[static_cast<size_t>(index)] = std::move(value);
    } else if (parent->GetKind() == kObject) {
        // A value does not know its key, so the members are searched by address. This takes time
        // in proportion to the object's size.
        auto& members = static_cast<ValueObject*>(parent)->members_;
        for (auto& [key, member] : members) {
            if (member.get() != value_)
                continue;
            value->parent_ = parent;
            value->index_ = -1;
            stored = value.get();
            member = std::move(value);
            break;
        }
    }
    if (!stored)
        return nullptr;
    // Only this handle follows the change; copies of it still point to the destroyed value.
    parent_ = parent;
    value_ = stored;
    return stored;
}

// Meant for building: a missing key is added as null, and a value that is not an object is
// replaced by an empty one, losing its content. A root of another kind has no parent, so it is
// left alone and the result is an empty handle. Use Find to look without changing.
Handle Handle::Member(std::wstring_view key) {
    if (!value_)
        return {};
    if (value_->GetKind() != kObject &&
        (!value_->parent_ || !Replace(std::make_unique<ValueObject>())))
        return {};
    auto* object = static_cast<ValueObject*>(value_);
    Value* member = object->Find(key);
    if (!member)
        member = object->Set(key, std::make_unique<ValueNull>());
    return Handle(object, member);
}

// Follows the same rules as Member, for arrays.
Handle Handle::Element(int index) {
    if (!value_ || index < 0)
        return {};
    if (value_->GetKind() != kArray &&
        (!value_->parent_ || !Replace(std::make_unique<ValueArray>())))
        return {};
    auto* array = static_cast<ValueArray*>(value_);
    // Fills the gap with nulls: asking for index 3 of a one-element array appends three and leaves
    // a size of 4. There is no upper limit on the index, so a large one allocates that many
    // values.
    while (array->elements_.size() <= static_cast<size_t>(index))
        array->Append(std::make_unique<ValueNull>());
    return Handle(array, array->elements_[static_cast<size_t>(index)].get());
}

// Never changes the tree; a missing key or another kind gives an empty handle.
Handle Handle::Find(std::wstring_view key) const {
    if (!value_ || value_->GetKind() != kObject)
        return {};
    auto* object = static_cast<ValueObject*>(value_);
    Value* member = object->Find(key);
    return member ? Handle(object, member) : Handle();
}

Handle Handle::At(int index) const {
    if (!value_ || value_->GetKind() != kArray || index < 0)
        return {};
    auto* array = static_cast<ValueArray*>(value_);
    if (static_cast<size_t>(index) >= array->elements_.size())
        return {};
    return Handle(array, array->elements_[static_cast<size_t>(index)].get());
}

// The pointer belongs to the stored string and ends with it, for example when the value is
// replaced. Null means "not a string", which differs from an empty string.
const wchar_t* Handle::GetString() const {
    if (!value_ || value_->GetKind() != kString)
        return nullptr;
    return static_cast<ValueString*>(value_)->value.c_str();
}

// Accepts both integer kinds, since SetInt stores a ValueLong and parsed members are
// ValueLongLong. Zero also stands for no value or another kind, so it does not prove that a number
// was there.
std::int64_t Handle::GetInt64() const {
    if (!value_)
        return 0;
    if (value_->GetKind() == kLongLong)
        return static_cast<ValueLongLong*>(value_)->value;
    if (value_->GetKind() == kLong)
        return static_cast<ValueLong*>(value_)->value;
    return 0;
}

bool Handle::GetBool() const {
    return value_ && value_->GetKind() == kBool && static_cast<ValueBool*>(value_)->value;
}

bool Handle::HasMember(std::wstring_view key) const {
    return value_ && value_->GetKind() == kObject &&
           static_cast<ValueObject*>(value_)->Find(key) != nullptr;
}

int Handle::Size() const {
    if (!value_)
        return 0;
    if (value_->GetKind() == kArray)
        return static_cast<int>(static_cast<ValueArray*>(value_)->elements_.size());
    if (value_->GetKind() == kObject)
        return static_cast<int>(static_cast<ValueObject*>(value_)->members_.size());
    return 0;
}

// The names are copies in map order, so the object may be changed while going through them.
std::vector<std::wstring> Handle::Keys() const {
    std::vector<std::wstring> keys;
    if (value_ && value_->GetKind() == kObject) {
        for (const auto& member : static_cast<ValueObject*>(value_)->members_)
            keys.push_back(member.first);
    }
    return keys;
}

// Like the setters below, this builds a new value and swaps it in instead of editing the old one,
// so the kind may change freely. False means there was no slot to put it in.
bool Handle::SetNull() {
    return Replace(std::make_unique<ValueNull>()) != nullptr;
}

bool Handle::SetBool(bool value) {
    return Replace(std::make_unique<ValueBool>(value)) != nullptr;
}

bool Handle::SetInt(std::int32_t value) {
    return Replace(std::make_unique<ValueLong>(value)) != nullptr;
}

bool Handle::SetInt64(std::int64_t value) {
    return Replace(std::make_unique<ValueLongLong>(value)) != nullptr;
}

// The text is copied before the old value is destroyed, so it may even be a view of the string
// being replaced.
bool Handle::SetString(std::wstring_view value) {
    return Replace(std::make_unique<ValueString>(std::wstring(value))) != nullptr;
}

bool Handle::SetObject() {
    return Replace(std::make_unique<ValueObject>()) != nullptr;
}

bool Handle::SetArray() {
    return Replace(std::make_unique<ValueArray>()) != nullptr;
}

// Appends to `out` without clearing it; with an empty handle `out` stays untouched.
bool Handle::Write(std::wstring& out, bool pretty, int indent, int step) const {
    if (!value_)
        return false;
    value_->Write(out, pretty, indent, step);
    return true;
}

// An empty handle gives an empty string; call Write to tell that case by its result.
std::wstring Handle::ToText(bool pretty, int indent, int step) const {
    std::wstring out;
    Write(out, pretty, indent, step);
    return out;
}

// --- document --------------------------------------------------------------------------------

bool Document::Parse(std::wstring_view text) {
    // The old tree goes first, so handles into it end here even if parsing fails, and `text` must
    // not view a string held by this document.
    Clear();
    // The text stands for a zero-terminated one: it ends at its first NUL.
    const size_t nul = text.find(L'\0');
    // With the text cut here, a NUL from Peek can only mean the end.
    if (nul != std::wstring_view::npos)
        text = text.substr(0, nul);

    Reader reader(text);
    // Scalars at the root must start at the first character; strings and containers may follow
    // white space.
    struct Attempt {
        std::unique_ptr<Value> (*make)();
        bool skipWhitespace;
    };
    // A root null is not among the kinds, so "null" alone does not parse, though it is fine inside
    // a container.
    static const Attempt kAttempts[] = {
        {[]() -> std::unique_ptr<Value> { return std::make_unique<ValueBool>(); }, false},
        {[]() -> std::unique_ptr<Value> { return std::make_unique<ValueLongLong>(); }, false},
        {[]() -> std::unique_ptr<Value> { return std::make_unique<ValueLong>(); }, false},
        {[]() -> std::unique_ptr<Value> { return std::make_unique<ValueString>(); }, true},
        {[]() -> std::unique_ptr<Value> { return std::make_unique<ValueArray>(); }, true},
        {[]() -> std::unique_ptr<Value> { return std::make_unique<ValueObject>(); }, true},
    };
    for (const Attempt& attempt : kAttempts) {
        // Each kind begins afresh, since the one before may have moved the position or recorded an
        // error.
        reader.Restart();
        if (attempt.skipWhitespace)
            reader.SkipWhitespace();
        std::unique_ptr<Value> value = attempt.make();
        // Success does not require the end of the text: "12 x" gives 12 and the rest is not looked
        // at.
        if (value->Parse(reader)) {
            root_ = std::move(value);
            value_ = root_.get();
            return true;
        }
    }
    // Restart has dropped the earlier records, so this one describes the last attempt, the object.
    error_ = reader.ErrorRecord();
    return false;
}

// An empty document becomes an object on first use, so a tree can be built without parsing. An
// existing root is kept, whatever its kind.
Handle Document::Member(std::wstring_view key) {
    if (!root_) {
        root_ = std::make_unique<ValueObject>();
        value_ = root_.get();
    }
    return Handle::Member(key);
}

Handle Document::Element(int index) {
    if (!root_) {
        root_ = std::make_unique<ValueArray>();
        value_ = root_.get();
    }
    return Handle::Element(index);
}

// The inherited pointers refer into the tree, so they are reset along with it.
void Document::Clear() {
    root_.reset();
    parent_ = nullptr;
    value_ = nullptr;
    error_ = Error();
}

// The root has no containing slot, so the whole tree is exchanged and the old one destroyed. With
// parent_ null, the document remains a handle to its own root.
Value* Document::Replace(std::unique_ptr<Value> value) {
    root_ = std::move(value);
    parent_ = nullptr;
    value_ = root_.get();
    return value_;
}

} // namespace cf::BkJson
