/*
 * Builds and throws the two errors of the item lists: an index out of range and a null item.
 */
#include "server/config/uZuvoLists.h"

#include "platform/Exceptions.h"
#include "platform/Format.h"

namespace zuvo {

void RaiseListIndexError(int index) {
    throw plat::Exception(plat::Format("List index out of bounds (%d)", {index}));
}

void RaiseNilItemError() { throw plat::Exception("A list item cannot be nil"); }

}  // namespace zuvo
