// Evaluates arbitrary text as a switch document. Whatever the text, the evaluation must agree with
// the document check, and every switch it keeps must really be meant for the package and identity
// it was evaluated for. The input repeated many times over is tried too, as one level of a deep
// document: however a level is disguised, the check before parsing must keep the parser's
// recursion bounded (an overflowing stack ends the run).
#include "cloud/switch_config.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (size > 0 && size <= 64) {
        std::string deep;
        deep.reserve(200000 + size);
        while (deep.size() < 200000)
            deep.append(text);
        if (EvaluateSwitchDocument(deep, 0, {}, [] { return 0; }).has_value() !=
            IsSwitchDocument(deep))
            std::abort();
    }
    const std::int32_t tryNo = static_cast<std::int32_t>(size % 4);
    SwitchIdentity identity;
    identity.tid1 = L"ch";
    identity.tid2 = L"1";

    int draws = 0;
    const auto groups = EvaluateSwitchDocument(text, tryNo, identity, [&] { return draws++; });
    if (groups.has_value() != IsSwitchDocument(text))
        std::abort();
    if (!groups)
        return 0;

    int kept = 0;
    for (const auto& [name, entries] : *groups) {
        if (name.empty())
            std::abort();
        for (const SwitchEntry& entry : entries) {
            ++kept;
            if (entry.on.empty() || entry.on.front() == -1)
                std::abort();
            bool listed = false;
            for (std::int32_t number : entry.on)
                listed = listed || number == tryNo;
            if (!listed)
                std::abort();
            bool matches = entry.conditions.empty();
            for (const ProductCondition& condition : entry.conditions)
                matches = matches || ConditionMatches(condition, identity);
            if (!matches)
                std::abort();
            if (entry.enabled && entry.percent < 1)
                std::abort();
        }
    }
    // One draw per kept switch, and only for those. (A later group of the same name replaces an
    // earlier one, so kept switches can be fewer than draws.)
    if (kept > draws)
        std::abort();
    return 0;
}
