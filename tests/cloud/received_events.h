#pragma once
// The usage events the stand-in receiver was sent, read back from the peers' request log, and the
// library that sends them.

#include "common/peers.h"
#include "platform/dynamic_library.h"
#include "platform/system_info.h"
#include "support/bk_json.h"
#include "support/utf.h"

#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>
#ifdef _WIN32
#include <windows.h>
#endif

namespace testpeers {

// Our usage-event library as built, beside this test program ("libinfostat.so", "infostat.dll").
inline std::filesystem::path BuiltUsageLibrary() {
    return std::filesystem::path(platform::ProgramFileDir()) /
           platform::SharedLibraryFileName(L"infostat");
}

#ifdef _WIN32
// Windows keeps a loaded library's file from being removed, and the program never unloads the
// usage library: a test that loaded a copy from its temporary folder unloads it (every load of
// it) before the folder goes.
inline void UnloadLibrary(const std::filesystem::path& file) {
    for (int load = 0; load < 1000; ++load) {
        const HMODULE module = ::GetModuleHandleW(file.c_str());
        if (module == nullptr || !::FreeLibrary(module))
            return;
    }
}
#endif

struct ReceivedEvent {
    std::wstring event;
    std::map<std::wstring, std::wstring> text;
    std::map<std::wstring, std::int64_t> numbers;
};

// Every event of every post to the receiver, in order. Each post must be JSON naming `project`.
inline std::vector<ReceivedEvent> ReceivedEvents(const Peers& peers, const std::wstring& project) {
    std::vector<ReceivedEvent> events;
    for (const LoggedRequest& request : peers.Requests()) {
        if (request.method != "POST" || request.path.rfind("/receiver", 0) != 0)
            continue;
        cf::BkJson::Document body;
        if (!body.Parse(cf::Utf8ToWide(request.body))) {
            ADD_FAILURE() << "receiver got something that is no JSON: " << request.body;
            continue;
        }
        EXPECT_STREQ(body.Find(L"project").GetString(), project.c_str());
        const cf::BkJson::Handle list = body.Find(L"events");
        for (int i = 0; i < list.Size(); ++i) {
            const cf::BkJson::Handle item = list.At(i);
            ReceivedEvent event;
            if (const wchar_t* name = item.Find(L"event").GetString())
                event.event = name;
            const cf::BkJson::Handle props = item.Find(L"properties");
            for (const std::wstring& key : props.Keys()) {
                const cf::BkJson::Handle value = props.Find(key);
                if (value.GetKind() == cf::BkJson::kString)
                    event.text[key] = value.GetString();
                else
                    event.numbers[key] = value.GetInt64();
            }
            events.push_back(std::move(event));
        }
    }
    return events;
}

} // namespace testpeers
