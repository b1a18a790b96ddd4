#pragma once
// The remote switch document and its evaluation: which switches of which groups this installation
// gets, given its package variant number (TryNo) and its install channel values.
//
// Document (UTF-8 XML, root element of any name):
//
//     <switches>
//       <group name="report">
//         <switch id="1" name="main_page_detail_report_switch" on="0,3" percent="50">
//           <productid tid1="11" tid2="" tod1="" tod2="" ver=""/>
//         </switch>
//       </group>
//     </switches>
//
// A switch is kept when its "on" list names our TryNo (a list starting with -1 retires the switch)
// and, if it has productid conditions, one of them matches our identity. A kept switch is then on
// for roughly "percent" out of 100 loads: the draw is made afresh at every load.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Fields compare ignoring case; an empty field of a condition matches anything.
struct ProductCondition {
    std::wstring tid1, tid2, tod1, tod2, ver;
};

// Who we are, for the conditions: the install channel values; tod1, tod2 and ver stay empty.
struct SwitchIdentity {
    std::wstring tid1, tid2, tod1, tod2, ver;
};

struct SwitchEntry {
    std::int32_t id = 0; // kept for reference, never consulted
    std::wstring name;
    std::vector<std::int32_t> on;
    std::int32_t percent = 100;
    bool enabled = false; // the rollout decision of this load
    std::vector<ProductCondition> conditions;
};

// Group name (exact) -> its kept switches in document order.
using SwitchGroups = std::map<std::wstring, std::vector<SwitchEntry>>;

// Gives the number r of one rollout draw (r >= 0); a switch is on when percent >= r % 100 + 1.
using RolloutDraw = std::function<int()>;

// The program's draw: re-seeds the C library's generator with the millisecond tick count and
// takes one rand().
int DrawRolloutNumber();

// "1, 2,,-3" -> {1, 2, -3}: split at commas, empty tokens skipped, a token that is no number
// reads 0.
std::vector<std::int32_t> ParseOnList(std::wstring_view text);

// Signed decimal in the manner of an XML integer attribute: leading white space, an optional sign,
// digits up to the first other character (clamped to the 32-bit range). Nothing without digits.
std::optional<std::int32_t> ParseAttributeInt(std::string_view text);

bool ConditionMatches(const ProductCondition& condition, const SwitchIdentity& identity);

// Whether a kept switch with this percent is on for the draw r.
bool IsRolledOut(std::int32_t percent, int draw);

// ASCII-only case folding comparison, used for switch names and identity fields.
bool EqualsIgnoringCase(std::wstring_view a, std::wstring_view b);

// Nesting deeper than this is refused before parsing: no real switch document comes near it, and
// the XML parser recurses once per level.
inline constexpr int kMaxSwitchDocumentDepth = 256;

// Whether the text would be taken as a switch document at all: XML with a root element that the
// parser reads without error, not nested too deeply.
bool IsSwitchDocument(std::string_view utf8);

// Evaluates a whole document. Nothing when it is no switch document (see above);
// otherwise the groups with a non-empty name, a later group replacing an earlier one of the same
// name. The draw is asked once per kept switch.
std::optional<SwitchGroups> EvaluateSwitchDocument(std::string_view utf8, std::int32_t tryNo,
                                                   const SwitchIdentity& identity,
                                                   const RolloutDraw& draw = DrawRolloutNumber);
