#pragma once
// Command-line options of the form "/key:value" or "-key:value" (also "/key" alone), as the
// program's own command line and the one a second start forwards carry them.
//
// The text is scanned from the left: every '-' or '/' starts a key, which runs to the next ' ' or
// ':'. A value is only taken after ':' and runs to the next space, or, when it starts with a double
// quote, to the next double quote (the quotes are dropped). A key is kept once: a repeated key
// keeps its first value. Values are kept exactly as written.

#include <map>
#include <string>

class CCmdLineParser {
public:
    explicit CCmdLineParser(bool caseSensitive = false) : caseSensitive_(caseSensitive) {}
    virtual ~CCmdLineParser() = default;

    // Replaces the options with those of `text` (up to its first NUL). True when at least one
    // option was found. A null text returns false and changes nothing.
    bool Parse(const wchar_t* text);
    bool Parse(const std::wstring& text) { return Parse(text.c_str()); }

    // True with the option's value (empty for an option without one) when the key was given.
    bool GetVal(const std::wstring& key, std::wstring& value) const;
    bool HasKey(const std::wstring& key) const;

    const std::wstring& CommandLine() const { return commandLine_; }
    // Keys in plain code-unit order (lower-cased unless the parser is case-sensitive).
    const std::map<std::wstring, std::wstring>& Options() const { return options_; }
    bool CaseSensitive() const { return caseSensitive_; }

private:
    std::wstring Normalise(std::wstring key) const;
    void Store(std::wstring key, std::wstring value);

    std::wstring commandLine_;
    std::map<std::wstring, std::wstring> options_;
    bool caseSensitive_;
};
