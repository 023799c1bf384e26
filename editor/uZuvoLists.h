#pragma once
// The numbered items of the settings file as the settings editor holds them.
// An extension-library mapping (ISAPI0, ISAPI1 ...) is a TISAPI with a path and
// its extensions; an interpreter mapping (CGI0, CGI1 ...) is a TCGI, which adds
// the parameter format. The editor never reads or writes Params for ISAPI
// sections. Folder and external-program items are the server's records.
//
// Each list owns its items: deleting an item, emptying a list and destroying
// it free the items. The dialog deletes and moves items while the program runs.
// Each item remembers the number of the file's section it was read from, so
// that a save keeps what that section held beside the editor's keys (comments,
// keys the editor does not know) with the item wherever it moved.
#include <memory>
#include <string>
#include <vector>

#include "server/config/uZuvoLists.h"

namespace editor {

class TISAPI {
public:
    virtual ~TISAPI() = default;
    std::string Path;                     // extension library, or interpreter for TCGI
    std::vector<std::string> Extensions;  // file extensions with their dot
};

class TCGI : public TISAPI {
public:
    std::string Params;  // parameter format; its "%s" takes the script path
};

using THTTPDirectory = zuvo::THTTPDirectory;
using TShellExec = zuvo::TShellExec;

template <class T>
class TOwnedList {
public:
    TOwnedList() = default;
    TOwnedList(const TOwnedList&) = delete;
    TOwnedList& operator=(const TOwnedList&) = delete;

    // Appends the item, which the list then owns; returns its index. A null
    // item is refused. `origin` is the number of the section it was read from,
    // -1 for a new item.
    int Add(std::unique_ptr<T> item, int origin = -1) {
        if (!item) zuvo::RaiseNilItemError();
        items_.push_back({std::move(item), origin});
        return Count() - 1;
    }
    // The item at a 0-based index; an index out of range raises plat::Exception.
    T& Items(int index) const {
        Check(index);
        return *items_[static_cast<size_t>(index)].item;
    }
    // The numbers of the sections the items were read from, in list order
    // (-1 for new items).
    std::vector<int> Origins() const {
        std::vector<int> out;
        for (const Entry& e : items_) out.push_back(e.origin);
        return out;
    }
    // After a save item i stands in section i.
    void NumberAsSaved() {
        for (size_t i = 0; i < items_.size(); ++i) items_[i].origin = static_cast<int>(i);
    }
    int Count() const { return static_cast<int>(items_.size()); }
    // Removes and frees the item at `index`.
    void Delete(int index) {
        Check(index);
        items_.erase(items_.begin() + index);
    }
    // Moves the item at `from` so that it stands at `to`; the others close up.
    void Move(int from, int to) {
        Check(from);
        Check(to);
        if (from == to) return;
        Entry item = std::move(items_[static_cast<size_t>(from)]);
        items_.erase(items_.begin() + from);
        items_.insert(items_.begin() + to, std::move(item));
    }
    // Removes and frees every item.
    void Clear() { items_.clear(); }

private:
    void Check(int index) const {
        if (index < 0 || index >= Count()) zuvo::RaiseListIndexError(index);
    }
    struct Entry {
        std::unique_ptr<T> item;
        int origin = -1;
    };
    std::vector<Entry> items_;
};

class TCGIList : public TOwnedList<TCGI> {};
class TISAPIList : public TOwnedList<TISAPI> {};
class TDirerctoriesList : public TOwnedList<THTTPDirectory> {};
class TShellExecList : public TOwnedList<TShellExec> {};

}  // namespace editor
