#pragma once
// Attributes by name: each view class declares a table of its own attributes, and SetAttribute
// tries the class's table before handing the name to its base. No chain of name comparisons per
// class, and a class's attribute list can be read in one place.

#include "ui/geometry/pos.h"

#include <string>
#include <string_view>

namespace ui {

template <class View> struct ViewAttribute {
    std::string_view name;
    // 1 when taken, negative for a value the view rejects (the old value stays).
    int (*set)(View& view, std::string_view value, bool loading);
};

// What ApplyAttribute answers for a name its table does not hold (the base class is asked next).
constexpr int kNotInTable = -1000;

// The table's answer for `name`, or kNotInTable.
template <class View, std::size_t N>
int ApplyAttribute(const ViewAttribute<View> (&table)[N], View& view, std::string_view name,
                   std::string_view value, bool loading) {
    for (const auto& entry : table) {
        if (entry.name == name)
            return entry.set(view, value, loading);
    }
    return kNotInTable;
}

// The class and type of a data member named by its pointer.
template <auto Field> struct MemberOf;
template <class V, class T, T V::*Field> struct MemberOf<Field> { using View = V; };

// Table entries for plain members: a decimal number or a text, repainting the view when a change
// comes after loading. Setting the value it already has costs nothing.
template <auto Field>
int SetNumberAndRepaint(typename MemberOf<Field>::View& view, std::string_view value,
                        bool loading) {
    const int number = ParseDecimalInt(value);
    if (view.*Field == number)
        return 1;
    view.*Field = number;
    if (!loading)
        view.Invalidate();
    return 1;
}

template <auto Field>
int SetTextAndRepaint(typename MemberOf<Field>::View& view, std::string_view value, bool loading) {
    if (view.*Field == value)
        return 1;
    view.*Field = std::string(value);
    if (!loading)
        view.Invalidate();
    return 1;
}

} // namespace ui
