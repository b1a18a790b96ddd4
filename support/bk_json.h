#pragma once
// The program's JSON document model. A Document owns a tree of values; Handles are light,
// copyable references into it (a value and the container it sits in) that never own anything.
//
// Reading is strict in its own way: numbers are integers only, strings take the usual escapes,
// a root value must be a bool, an integer, a string, an array or an object (never null), and text
// after the root value is not looked at. Writing produces the same forms, optionally pretty-printed
// with CR LF line ends.

#include "support/utf.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cf::BkJson {

enum Kind : int {
    kNull = 1,
    kObject = 2,
    kBool = 3,
    kString = 4,
    kLong = 5,     // 32-bit signed integer
    kLongLong = 6, // 64-bit signed integer
    kArray = 8,
};

// Parser error codes, recorded with the 1-based line and column where reading stopped.
enum ErrorCode : int {
    kErrorNone = 0,
    kErrorObjectStart = 1, // "{" expected
    kErrorStringStart = 3, // quotation mark expected
    kErrorStringEnd = 4,   // text ended inside a string
    kErrorMinusAtEnd = 5,  // text ended after a minus sign
    kErrorColon = 6,       // ":" expected after a member name
    kErrorSeparator = 7,   // "," or the closing bracket expected
    kErrorEscape = 8,      // invalid escape sequence
    kErrorUnreadable = 9,  // unreadable value (also: nesting deeper than kMaxDepth)
    kErrorArrayStart = 10, // "[" expected
};

// Containers nested deeper than this fail to read (error 9 at the container that is one too
// deep), so that hostile input cannot exhaust the stack.
inline constexpr int kMaxDepth = 512;

struct Error {
    int code = kErrorNone;
    int line = -1;
    int column = -1;
};

class Reader;

class Value {
public:
    virtual ~Value() = default;
    // Reads this value from the reader's position; on failure the reader holds the error.
    virtual bool Parse(Reader& reader) = 0;
    // Appends this value's text. `indent` is the current indentation, `step` its increment.
    virtual void Write(std::wstring& out, bool pretty, int indent, int step) const = 0;

    Kind GetKind() const { return kind_; }
    Value* Parent() const { return parent_; }
    int Index() const { return index_; } // position in a parent array, -1 otherwise

    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;

protected:
    explicit Value(Kind kind) : kind_(kind) {}

private:
    friend class ValueObject;
    friend class ValueArray;
    friend class Handle;
    Kind kind_;
    Value* parent_ = nullptr;
    int index_ = -1;
};

class ValueNull : public Value {
public:
    ValueNull() : Value(kNull) {}
    bool Parse(Reader& reader) override;
    void Write(std::wstring& out, bool pretty, int indent, int step) const override;
};

class ValueBool : public Value {
public:
    explicit ValueBool(bool value = false) : Value(kBool), value(value) {}
    bool Parse(Reader& reader) override;
    void Write(std::wstring& out, bool pretty, int indent, int step) const override;
    bool value;
};

class ValueString : public Value {
public:
    explicit ValueString(std::wstring value = {}) : Value(kString), value(std::move(value)) {}
    bool Parse(Reader& reader) override;
    void Write(std::wstring& out, bool pretty, int indent, int step) const override;
    std::wstring value;
};

class ValueLong : public Value {
public:
    explicit ValueLong(std::int32_t value = 0) : Value(kLong), value(value) {}
    bool Parse(Reader& reader) override;
    void Write(std::wstring& out, bool pretty, int indent, int step) const override;
    std::int32_t value;
};

class ValueLongLong : public Value {
public:
    explicit ValueLongLong(std::int64_t value = 0) : Value(kLongLong), value(value) {}
    bool Parse(Reader& reader) override;
    void Write(std::wstring& out, bool pretty, int indent, int step) const override;
    std::int64_t value;
};

class ValueObject : public Value {
public:
    using Members = std::map<std::wstring, std::unique_ptr<Value>, Utf16OrdinalLess>;

    ValueObject() : Value(kObject) {}
    bool Parse(Reader& reader) override;
    void Write(std::wstring& out, bool pretty, int indent, int step) const override;

    const Members& GetMembers() const { return members_; }
    Value* Find(std::wstring_view key) const;
    // Sets (or replaces) a member and returns the stored value.
    Value* Set(std::wstring_view key, std::unique_ptr<Value> value);

private:
    friend class Handle;
    Members members_;
};

class ValueArray : public Value {
public:
    ValueArray() : Value(kArray) {}
    bool Parse(Reader& reader) override;
    void Write(std::wstring& out, bool pretty, int indent, int step) const override;

    const std::vector<std::unique_ptr<Value>>& GetElements() const { return elements_; }
    Value* Append(std::unique_ptr<Value> value);

private:
    friend class Handle;
    std::vector<std::unique_ptr<Value>> elements_;
};

class Handle {
public:
    Handle() = default;
    Handle(Value* parent, Value* value) : parent_(parent), value_(value) {}
    virtual ~Handle() = default;
    Handle(const Handle&) = default;
    Handle& operator=(const Handle&) = default;

    // The member's handle on an object (a missing member is created as null). A value of another
    // kind that sits in a container is replaced there by an empty object first. Anything else
    // (an empty handle, a non-object root) gives the empty handle.
    Handle Member(std::wstring_view key);
    // The element's handle on an array, extending it with nulls up to the index; a value of
    // another kind in a container is replaced by an empty array first. A negative index, an empty
    // handle or a non-array root give the empty handle.
    Handle Element(int index);

    // Look-ups that never change the document; missing members and elements give the empty handle.
    Handle Find(std::wstring_view key) const;
    Handle At(int index) const;

    // The text of a string value, else null.
    const wchar_t* GetString() const;
    // A 64-bit integer, or a 32-bit one sign-extended; 0 for any other kind.
    std::int64_t GetInt64() const;
    bool GetBool() const; // false for anything but true
    bool HasMember(std::wstring_view key) const;

    Kind GetKind() const { return value_ ? value_->GetKind() : kNull; } // nothing reads as null
    bool IsEmpty() const { return value_ == nullptr; }
    int Size() const; // elements of an array, members of an object, else 0
    std::vector<std::wstring> Keys() const;
    Value* Get() const { return value_; }
    Value* Parent() const { return parent_; }

    // Replace the value in its container (or the root of a document) by a new one of the given
    // kind. False for an empty handle and for a value that has no place to be replaced in.
    bool SetNull();
    bool SetBool(bool value);
    bool SetInt(std::int32_t value);
    bool SetInt64(std::int64_t value);
    bool SetString(std::wstring_view value);
    bool SetObject(); // an empty object
    bool SetArray();  // an empty array

    // Appends the value's text; false (and nothing written) for an empty handle.
    bool Write(std::wstring& out, bool pretty = false, int indent = 0, int step = 4) const;
    std::wstring ToText(bool pretty = false, int indent = 0, int step = 4) const;

protected:
    // Puts `value` where the current value is and points this handle at it; null when the
    // current value has no place to be replaced in.
    virtual Value* Replace(std::unique_ptr<Value> value);

    Value* parent_ = nullptr;
    Value* value_ = nullptr;
};

class Document : public Handle {
public:
    Document() = default;
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    // Reads `text` (up to its first NUL character) as a root bool, 64-bit integer, 32-bit
    // integer, string, array or object, trying them in that order. On failure there is no root
    // and the error of the last attempt (object) is recorded.
    bool Parse(std::wstring_view text);

    // As Handle::Member/Element, but a document without a root first gets an empty object
    // (Member) or an empty array (Element) as its root.
    Handle Member(std::wstring_view key);
    Handle Element(int index);

    const Error& GetError() const { return error_; }
    Value* Root() const { return root_.get(); }
    void Clear();

protected:
    Value* Replace(std::unique_ptr<Value> value) override;

private:
    std::unique_ptr<Value> root_;
    Error error_;
};

} // namespace cf::BkJson
