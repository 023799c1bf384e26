#pragma once
// The numbered items of the settings file (sections CGI0, ISAPI0, ShellExec0,
// Directory0 and so on) and the four lists that hold them in section order.
// Items are plain records, filled by the settings reader and then only read.
// Each list owns its items; the settings model owns the lists.
#include <memory>
#include <string>
#include <vector>

namespace zuvo {

// An interpreter mapping (CGI family) or an extension library mapping (ISAPI family).
class TCGI {
public:
    std::string Path;                     // interpreter or extension library; may hold path macros
    std::vector<std::string> Extensions;  // extensions with their dot, such as ".php"
    std::string Params;                   // CGI: format whose "%s" takes the script path; ISAPI: kept, unused
};

// A folder created at start, emptied at start and/or at shutdown on request.
class THTTPDirectory {
public:
    std::string Path;
    bool ClearOnStartUp = false;
    bool ClearOnShutDown = false;
};

// An external program started at the end of start-up.
class TShellExec {
public:
    std::string Path;
    std::string Params;
    std::string DefaultDir;
    std::string ShowModal;  // window mode as text
    int Wait = 0;           // pause after the start, in milliseconds
    bool ExecAndWait = false;
};

// Raise the lists' errors (plat::Exception).
[[noreturn]] void RaiseListIndexError(int index);
[[noreturn]] void RaiseNilItemError();

template <class T>
class TItemList {
public:
    TItemList() = default;
    TItemList(const TItemList&) = delete;
    TItemList& operator=(const TItemList&) = delete;

    // Appends the item and gives its index; a null item is refused.
    int Add(std::unique_ptr<T> item) {
        if (!item) RaiseNilItemError();
        items_.push_back(std::move(item));
        return static_cast<int>(items_.size()) - 1;
    }
    // The item at a 0-based index; an index out of range raises plat::Exception.
    T& Items(int index) const {
        if (index < 0 || index >= Count()) RaiseListIndexError(index);
        return *items_[static_cast<size_t>(index)];
    }
    int Count() const { return static_cast<int>(items_.size()); }
    // Removes and frees every item.
    void Clear() { items_.clear(); }

private:
    std::vector<std::unique_ptr<T>> items_;
};

class TCGIList : public TItemList<TCGI> {};
class TISAPIList : public TItemList<TCGI> {};
class TDirerctoriesList : public TItemList<THTTPDirectory> {};
class TShellExecList : public TItemList<TShellExec> {};

}  // namespace zuvo
