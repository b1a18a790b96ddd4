#pragma once
// Converters that hold their result in an inline buffer and fall back to the heap only for long
// texts, for the many short conversions at file and network boundaries. A null input gives a null
// result; an empty input gives an empty, terminated text.
//
// KUTF8ToUTF16Ex yields the program's wide text (wchar_t: UTF-16 on Windows, UTF-32 here); the
// name says what it meant where the program started out.

#include "support/utf.h"

#include <cstddef>
#include <memory>
#include <string_view>

namespace cf {

namespace detail {

// Shared storage of both converters: Char is the result's unit, N the inline capacity in units
// (terminator included). Convert(source, out, capacity) returns the units needed.
template <typename Char, std::size_t N> class InlineTextBuffer {
    static_assert(N >= 1, "the inline buffer must hold at least the terminator");

public:
    InlineTextBuffer() = default;
    InlineTextBuffer(const InlineTextBuffer&) = delete;
    InlineTextBuffer& operator=(const InlineTextBuffer&) = delete;

    const Char* Get() const { return text_; }
    operator const Char*() const { return text_; }
    std::size_t Length() const { return length_; }
    std::basic_string_view<Char> View() const {
        return text_ ? std::basic_string_view<Char>(text_, length_)
                     : std::basic_string_view<Char>();
    }
    bool OnHeap() const { return heap_ != nullptr; }

protected:
    template <typename Source, typename Convert> void Fill(Source source, Convert convert) {
        const std::size_t needed = convert(source, inline_, N - 1);
        if (needed < N) {
            inline_[needed] = Char();
            text_ = inline_;
        } else {
            // Too long for the inline buffer: convert again into one of the exact size.
            // An allocation failure raises std::bad_alloc.
            heap_ = std::make_unique<Char[]>(needed + 1);
            convert(source, heap_.get(), needed);
            heap_[needed] = Char();
            text_ = heap_.get();
        }
        length_ = needed;
    }

private:
    Char inline_[N];
    std::unique_ptr<Char[]> heap_;
    const Char* text_ = nullptr;
    std::size_t length_ = 0;
};

} // namespace detail

// UTF-8 (zero-terminated, or with a length) to wide text.
template <std::size_t N = 128> class KUTF8ToUTF16Ex : public detail::InlineTextBuffer<wchar_t, N> {
public:
    explicit KUTF8ToUTF16Ex(const char* utf8) {
        if (utf8)
            Convert(std::string_view(utf8));
    }
    KUTF8ToUTF16Ex(const char* utf8, std::size_t length) {
        if (utf8)
            Convert(std::string_view(utf8, length));
    }

private:
    void Convert(std::string_view utf8) {
        this->Fill(utf8, [](std::string_view s, wchar_t* out, std::size_t capacity) {
            return Utf8ToWide(s, out, capacity);
        });
    }
};

// Wide text (zero-terminated, or with a length) to UTF-8.
template <std::size_t N = 128> class KUTF16ToUTF8Ex : public detail::InlineTextBuffer<char, N> {
public:
    explicit KUTF16ToUTF8Ex(const wchar_t* wide) {
        if (wide)
            Convert(std::wstring_view(wide));
    }
    KUTF16ToUTF8Ex(const wchar_t* wide, std::size_t length) {
        if (wide)
            Convert(std::wstring_view(wide, length));
    }

private:
    void Convert(std::wstring_view wide) {
        this->Fill(wide, [](std::wstring_view s, char* out, std::size_t capacity) {
            return WideToUtf8(s, out, capacity);
        });
    }
};

} // namespace cf
