/* A small console program the process tests start. The first argument picks what it does:
 *   echo ARG...        prints each ARG on a line of its own (UTF-8) and exits with 0
 *   exit CODE          exits with CODE
 *   sleep MS           sleeps MS milliseconds, then exits with 0
 *   env NAME...        prints NAME=value (or NAME!) for each NAME
 *   spawn EXE PIDFILE  starts "EXE sleep 600000", writes its process id to PIDFILE, then sleeps
 *   spawn-exit EXE PIDFILE  the same, but exits with 0 once the file is written
 *   signal VALUE       sets the event whose handle value (decimal) is VALUE, if it holds one
 *   window             shows no window but owns one; WM_CLOSE ends it with exit code 7
 *   cmdline FILE ...   writes its whole command line, as it received it, into FILE (UTF-8)
 */
#include <windows.h>

#include <stdlib.h>
#include <string.h>
#include <wchar.h>

static void WriteWide(const wchar_t* text, size_t length) {
    char buffer[8192];
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text, (int)length, buffer, sizeof(buffer), NULL,
                                    NULL);
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), buffer, (DWORD)bytes, &written, NULL);
}

static void WriteLine(const wchar_t* text) {
    WriteWide(text, wcslen(text));
    WriteWide(L"\n", 1);
}

static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CLOSE) {
        DestroyWindow(window);
        return 0;
    }
    if (message == WM_DESTROY) {
        PostQuitMessage(7);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

static int RunWindow(void) {
    WNDCLASSW windowClass;
    memset(&windowClass, 0, sizeof(windowClass));
    windowClass.lpfnWndProc = WindowProc;
    windowClass.hInstance = GetModuleHandleW(NULL);
    windowClass.lpszClassName = L"PelorinChildStubWindow";
    RegisterClassW(&windowClass);
    if (!CreateWindowExW(0, windowClass.lpszClassName, L"stub", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10,
                         NULL, NULL, windowClass.hInstance, NULL))
        return 90;
    MSG message;
    while (GetMessageW(&message, NULL, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return (int)message.wParam;
}

static int Spawn(const wchar_t* program, const wchar_t* pidFile, int stay) {
    wchar_t commandLine[4096];
    swprintf(commandLine, 4096, L"\"%ls\" sleep 600000", program);
    STARTUPINFOW startup;
    memset(&startup, 0, sizeof(startup));
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info;
    if (!CreateProcessW(program, commandLine, NULL, NULL, FALSE, CREATE_NO_WINDOW, NULL, NULL,
                        &startup, &info))
        return 91;
    HANDLE file = CreateFileW(pidFile, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return 92;
    char text[32];
    int length = wsprintfA(text, "%lu", (unsigned long)info.dwProcessId);
    DWORD written = 0;
    WriteFile(file, text, (DWORD)length, &written, NULL);
    CloseHandle(file);
    if (stay)
        Sleep(600000);
    return 0;
}

int wmain(int argc, wchar_t** argv) {
    if (argc < 2)
        return 99;
    const wchar_t* mode = argv[1];
    if (wcscmp(mode, L"echo") == 0) {
        for (int i = 2; i < argc; ++i)
            WriteLine(argv[i]);
        return 0;
    }
    if (wcscmp(mode, L"cmdline") == 0 && argc >= 3) {
        const wchar_t* line = GetCommandLineW();
        char buffer[8192];
        const int bytes = WideCharToMultiByte(CP_UTF8, 0, line, (int)wcslen(line), buffer,
                                              sizeof(buffer), NULL, NULL);
        HANDLE file = CreateFileW(argv[2], GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, NULL);
        DWORD written = 0;
        const BOOL ok = file != INVALID_HANDLE_VALUE &&
                        WriteFile(file, buffer, (DWORD)bytes, &written, NULL);
        if (file != INVALID_HANDLE_VALUE)
            CloseHandle(file);
        return ok ? 0 : 1;
    }
    if (wcscmp(mode, L"exit") == 0 && argc == 3)
        return _wtoi(argv[2]);
    if (wcscmp(mode, L"sleep") == 0 && argc == 3) {
        Sleep((DWORD)_wtoi(argv[2]));
        return 0;
    }
    if (wcscmp(mode, L"env") == 0) {
        for (int i = 2; i < argc; ++i) {
            const wchar_t* value = _wgetenv(argv[i]);
            WriteWide(argv[i], wcslen(argv[i]));
            if (value == NULL) {
                WriteLine(L"!");
            } else {
                WriteWide(L"=", 1);
                WriteLine(value);
            }
        }
        return 0;
    }
    if (wcscmp(mode, L"spawn") == 0 && argc == 4)
        return Spawn(argv[2], argv[3], 1);
    if (wcscmp(mode, L"spawn-exit") == 0 && argc == 4)
        return Spawn(argv[2], argv[3], 0);
    if (wcscmp(mode, L"signal") == 0 && argc == 3) {
        SetEvent((HANDLE)(ULONG_PTR)_wtoi64(argv[2]));
        return 0;
    }
    if (wcscmp(mode, L"window") == 0)
        return RunWindow();
    return 98;
}
