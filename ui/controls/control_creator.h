#pragma once
// Element creation: the built-in kinds first, then the window's control creator chain (the
// program's kinds, then the framework's extra kinds). Names nobody knows give null and the element
// is skipped with its subtree.

#include "ui/views/bk_window.h"

#include <memory>
#include <string_view>

namespace ui {

// The built-in kinds (dlg, text, button, img, ...); null for other names.
std::unique_ptr<CBkWindow> CreateBuiltinView(std::string_view elementName);

// The three creation stages for a child of a container whose creator is `creator`.
std::unique_ptr<CBkWindow> CreateChildView(std::string_view elementName,
                                           IBkControlCreator* creator);

// The framework's creator: listwnd, listitem, expendimg, linearlayout and the other extra kinds.
class CBkControlCreator : public IBkControlCreator {
public:
    std::unique_ptr<CBkWindow> CreateView(std::string_view elementName) override;
    // The creator this one defers to for names it does not know (none by default).
    void SetNext(IBkControlCreator* next) { next_ = next; }

private:
    IBkControlCreator* next_ = nullptr;
};

// The program's creator: loadingctrl, imagedlg, scaledlg, then the framework's kinds.
class KControlCreator : public IBkControlCreator {
public:
    std::unique_ptr<CBkWindow> CreateView(std::string_view elementName) override;

private:
    CBkControlCreator framework_;
};

// What a container is given as its creator: every stage in order (built-ins first). Views keep a
// pointer to it, so it must outlive the tree.
class LayoutCreator : public IBkControlCreator {
public:
    explicit LayoutCreator(IBkControlCreator* chain) : chain_(chain) {}
    std::unique_ptr<CBkWindow> CreateView(std::string_view elementName) override {
        return CreateChildView(elementName, chain_);
    }

private:
    IBkControlCreator* chain_;
};

} // namespace ui
