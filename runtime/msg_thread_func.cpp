/*
 * Runs or drops queued cross-thread calls and frees what travels with them. Both paths end in
 * DiscardMsgThreadCall, so a record must go to just one of the two functions, once, and is invalid
 * afterwards.
 */
#include "runtime/msg_thread_func.h"

#include "platform/clock.h"

#include <string>

namespace {

// Without the release flag the arguments stay the caller's. Value calls carry plain numbers, so
// the flag has no effect on them. Either argument may be null.
void ReleaseArguments(const MsgThreadCallRecord& record) {
    if (!record.release) {
        return;
    }
    if (record.kind == kMsgThreadCallRefArgs) {
        for (std::uintptr_t argument : {record.first, record.second}) {
            if (auto* ref = reinterpret_cast<IMsgThreadRefArg*>(argument)) {
                ref->Release();
            }
        }
    } else if (record.kind == kMsgThreadCallOwnedArgs) {
        for (std::uintptr_t argument : {record.first, record.second}) {
            delete reinterpret_cast<IMsgThreadOwnedArg*>(argument);
        }
    }
}

} // namespace

// A tick count of 3000000000 is printed as -1294967296.
std::wstring MsgThreadCallMessageName(std::uint32_t tickCount) {
    // The tick count is printed as a signed 32-bit number.
    return L"{CEB2733C-F957-46dc-9E4A-540CB8B1B257}_" +
           std::to_wstring(static_cast<std::int32_t>(tickCount));
}

std::uint32_t RegisterMsgThreadCallMessage() {
    const auto tick = static_cast<std::uint32_t>(platform::TickCountMs());
    return platform::RegisterWindowMessage(MsgThreadCallMessageName(tick));
}

void RunMsgThreadCall(MsgThreadCallRecord* record) {
    if (record == nullptr) {
        return;
    }
    IMsgThreadFunc* target = record->target;
    if (target != nullptr) {
        switch (record->kind) {
        case kMsgThreadCallValues:
            target->CallValues(record->first, record->second);
            break;
        case kMsgThreadCallRefArgs:
            // With one argument null the call is skipped, yet the other is still released below if
            // the flag is set.
            if (record->first != 0 && record->second != 0) {
                target->CallRefArgs(reinterpret_cast<IMsgThreadRefArg*>(record->first),
                                    reinterpret_cast<IMsgThreadRefArg*>(record->second));
            }
            break;
        case kMsgThreadCallOwnedArgs:
            if (record->first != 0 && record->second != 0) {
                target->CallOwnedArgs(reinterpret_cast<IMsgThreadOwnedArg*>(record->first),
                                      reinterpret_cast<IMsgThreadOwnedArg*>(record->second));
            }
            break;
        default:
            break;
        }
    }
    // Reached for a null target or an unknown kind too, so the record is freed in each case.
    DiscardMsgThreadCall(record);
}

void DiscardMsgThreadCall(MsgThreadCallRecord* record) {
    if (record == nullptr) {
        return;
    }
    // Arguments go first, while the target still exists; the record goes last because it holds the
    // pointers to both.
    ReleaseArguments(*record);
    if (record->target != nullptr) {
        record->target->Destroy();
    }
    delete record;
}
