#pragma once
// The program's diagnostic log: one UTF-8 file per user under the roaming application data
// ("quillmoor/log/Pelorin.log.txt"), shared by every thread, rotated once per start at 5 MiB.
//
// A line is written in three steps on one thread: BeginLine (takes the log lock), any number of
// appends, EndLine (releases it). KLogLine does the three steps for a scope:
//
//     if (KLog::IsEnabled())
//         KLogLine() << L"nRet: " << ret;

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

class KLog {
public:
    static constexpr std::uint32_t kRotateSize = 0x500000;

    // Runs once per process: makes sure a "log" folder exists beside the program file and reads
    // the machine-wide switch. Called by the entry point; every other call runs it on demand.
    static void StaticInit();
    // Whether the machine-wide switch turned logging on (read once per process).
    static bool IsEnabled();

    static KLog& BeginLine();
    KLog& AppendText(const wchar_t* text);
    KLog& AppendText(const std::wstring& text) { return AppendText(text.c_str()); }
    KLog& AppendInt(long long value);
    KLog& AppendUInt(unsigned long value);
    void EndLine();

    // Full path of the log file; empty when the application-data folder is unknown.
    static std::wstring LogFilePath();

    ~KLog();

private:
    KLog();
    void WritePrefixIfNeeded();
    void WriteRaw(const std::string& utf8);

    std::FILE* file_ = nullptr;
    bool lineStarted_ = false;
    std::wstring path_;
};

// Writes one whole line for the lifetime of the object.
class KLogLine {
public:
    KLogLine() : log_(KLog::BeginLine()) {}
    ~KLogLine() { log_.EndLine(); }
    KLogLine(const KLogLine&) = delete;
    KLogLine& operator=(const KLogLine&) = delete;

    KLogLine& operator<<(const wchar_t* text) {
        log_.AppendText(text);
        return *this;
    }
    KLogLine& operator<<(const std::wstring& text) {
        log_.AppendText(text);
        return *this;
    }
    KLogLine& operator<<(int value) {
        log_.AppendInt(value);
        return *this;
    }
    KLogLine& operator<<(long long value) {
        log_.AppendInt(value);
        return *this;
    }
    KLogLine& operator<<(unsigned long value) {
        log_.AppendUInt(value);
        return *this;
    }
    KLogLine& operator<<(unsigned int value) {
        log_.AppendUInt(value);
        return *this;
    }

private:
    KLog& log_;
};
