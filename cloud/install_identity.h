#pragma once
// The identity of this installation: the channel pair, version, install folder and package variant
// written by the setup program, and the install identifier (uuid) that the program creates itself
// when none exists. Every reader goes to the registry store (or the variant file) anew and returns
// an empty text, or 0, on any failure.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"

// Where the setup program leaves its records (machine-wide).
inline constexpr wchar_t kSetupKey[] = L"software\\Pelorin\\Setup";
inline constexpr wchar_t kUninstallKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Pelorin";
// The identifier the program stores itself, under the classes root.
inline constexpr wchar_t kIdentityKey[] =
    L"CLSID\\{2C675E20-89B2-4227-9628-70D1DDD40A3E}\\Implemented "
    L"Categories\\{252A0DA7-6E05-488f-A505-BA681C3FA822}";
inline constexpr wchar_t kUuidValue[] = L"uuid";
// Readers take texts of at most this many characters, terminator included.
inline constexpr size_t kIdentityTextBuffer = 260;

std::wstring ReadTid1();
std::wstring ReadTid2();
// The install folder, ending in the path separator when not empty.
std::wstring ReadInstallPath();
// Section "Common", key "TryNo" of the install folder's "ressrc/chs/uplive.svr"; 0 when absent.
int ReadTryNo();
std::wstring ReadDisplayVersion();
// The identifier under the classes root: the one that is reported and decides the A/B group.
std::wstring ReadInstallUuid();
// The alternate channel ("tid1" exactly "11" and "tid2" exactly "1") picks another string table.
bool IsAlternateChannel();

// A process-wide object made on first use. The first caller claims the slot with a compare-exchange
// and builds the object; callers arriving meanwhile sleep on the slot until it is published. The
// object lives until process exit.
template <class T> class FirstUseSlot {
public:
    constexpr FirstUseSlot() = default;
    FirstUseSlot(const FirstUseSlot&) = delete;
    FirstUseSlot& operator=(const FirstUseSlot&) = delete;

    template <class Make> T& Get(Make make) {
        T* current = slot_.load(std::memory_order_acquire);
        while (current == nullptr || current == Building()) {
            if (current == nullptr) {
                if (slot_.compare_exchange_strong(current, Building(), std::memory_order_acq_rel)) {
                    owned_.reset(make());
                    slot_.store(owned_.get(), std::memory_order_release);
                    slot_.notify_all();
                    return *owned_;
                }
                continue; // `current` now holds what another caller put there
            }
            slot_.wait(Building(), std::memory_order_acquire);
            current = slot_.load(std::memory_order_acquire);
        }
        return *current;
    }

private:
    // Marks the slot as under construction; never dereferenced.
    static T* Building() { return reinterpret_cast<T*>(&marker_); }

    alignas(T) static inline unsigned char marker_ = 0;
    std::atomic<T*> slot_{nullptr};
    std::unique_ptr<T> owned_;
};

// The pieces an install identifier is made of, in the order they are written.
struct Guid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::uint8_t data4[8] = {};
};

struct UuidSources {
    long randomNumber = 0;       // one draw of rand() seeded with the time in seconds
    std::optional<Guid> guid;    // nothing when none could be made (adds no text, as all zero)
    platform::LocalTime now;     // local time of the generation
    std::string hostName;        // the computer's name, its bytes as the system gives them
    std::uint64_t freeBytes = 0; // free bytes of the system volume (only the low 32 bits count)
};

// The text whose digest is the identifier.
std::string ComposeUuidText(const UuidSources& sources);
// MD5 of the bytes as 32 lower-case hexadecimal digits.
std::string Md5Hex(std::string_view bytes);

// Process-wide holder of the install identifier, loaded on first use: the setup's "uuid" wins over
// the one under the classes root.
class InstallIdentity {
public:
    static InstallIdentity& Instance();
    // Loads the identifier from the store. The program uses the one object of Instance().
    InstallIdentity();

    // Generates, keeps and stores an identifier when the object holds none. Safe on any thread.
    void EnsureUuid();
    std::wstring Uuid() const;

    // Gathers the local sources now and digests them: 32 lower-case hexadecimal digits.
    static std::wstring GenerateUuid();
    static UuidSources GatherUuidSources();

    InstallIdentity(const InstallIdentity&) = delete;
    InstallIdentity& operator=(const InstallIdentity&) = delete;
    ~InstallIdentity() = default;

private:
    mutable std::mutex lock_;
    std::wstring uuid_;
};
